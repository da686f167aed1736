#pragma once
// The pond manager: the one way the application reaches ponds while it runs. It owns the list
// of ponds (with its open stores) and everything that lives per pond for one run: the folder
// watchers, the cached ingestors and chats, the ponds unlocked in this run with the record of
// failed unlock attempts, the search model's download state, and the switch that shares ponds
// with AI tools through "mcp.json".
//
// A passphrase is a lock inside the application only: a locked pond is closed until it is
// unlocked in this run. Closed ponds are still watched and read; only what shows or changes
// their contents refuses them (`open`). Every map and set has a lock of its own, held for one
// lookup, insertion or removal, never two at once and never across a check, an event or a write.
//
// Operations fail by throwing PondError, whose what() is the sentence the pages show; a change
// of the list of ponds that can't be saved throws platform::SaveError before anything of it is made.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "narv/app/app_handle.hpp"
#include "narv/app/pond_manager.hpp"
#include "narv/embed/model_folder.hpp"
#include "narv/graph/export.hpp"
#include "narv/graph/ontology.hpp"
#include "narv/graph/pond_info.hpp"
#include "narv/graph/search.hpp"
#include "narv/ingest/folder_watcher.hpp"
#include "narv/mcp/policy.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/uuid.hpp"

namespace narv::core {
class NarvService;
}
namespace narv::graph {
class PondLibrary;
class PondStore;
}  // namespace narv::graph
namespace narv::embed {
class Embedder;
}
namespace narv::ingest {
class PondIngestor;
class PondChat;
}  // namespace narv::ingest

namespace narv::app {

class PondError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace ponds {
inline constexpr const char* kGone = "That pond is gone";
inline constexpr const char* kLocked = "This pond is locked";
inline constexpr const char* kWrongPassphrase = "That's not the passphrase";
inline constexpr const char* kShortPassphrase = "Use a passphrase of at least 4 characters";
inline constexpr const char* kCannotOpen = "Couldn't open the pond";
// The monotonic clock of the unlock throttle.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
// 2^min(failures, 6) - 1 seconds.
std::chrono::seconds unlock_wait(std::uint32_t failures);
// The whole seconds of a wait still to run, rounded down, at least 1.
std::uint64_t seconds_left(std::chrono::steady_clock::duration left);
// Whether a download report is sent: always when done reaches total, else only once more than
// 1,048,575 bytes came since the last one sent.
bool reports_progress(std::uint64_t last_done, std::uint64_t done, std::uint64_t total);
}  // namespace ponds

struct ModelState {
  bool ready = false;
  bool downloading = false;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;
};
// {"ready", "downloading", "done", "total", "error"}.
json::Json to_json(const ModelState& state);

// One hit of the search over every pond.
struct AllPondsHit {
  platform::Uuid pond;
  std::string pond_name;
  graph::SearchHit hit;
};
// {"pond", "pondName", then the hit's own keys at the same level}.
json::Json to_json(const AllPondsHit& hit);

// A pond's chat with the lock held for one whole question, so questions go one at a time.
struct PondConversation {
  std::mutex asking;
  std::shared_ptr<ingest::PondChat> chat;
};

struct PondsOptions {
  std::filesystem::path ponds_dir;
  std::filesystem::path models_dir;
  std::shared_ptr<core::NarvService> service;
  std::shared_ptr<embed::Embedder> embedder;  // none: the local model over the models directory
  embed::DownloadOptions download;            // where the search model comes from
  ingest::WatchOptions watch;                 // the watchers' period and sleeper
  std::chrono::milliseconds debounce{2000};
  ponds::Clock clock;  // none: std::chrono::steady_clock
  // Writes "mcp.json" into the folder; none: McpPolicy::write. Throws on failure.
  std::function<void(const mcp::McpPolicy& policy, const std::filesystem::path& folder)> write_policy;
  // The settings file whose "sharePondsWithAi" the policy follows, read afresh at every writing
  // of it (another program may have switched sharing since); none: the switch alone.
  std::optional<std::filesystem::path> settings_file;
};

class Ponds final : public PondManager, public std::enable_shared_from_this<Ponds> {
 public:
  // Reads the list of ponds and the model folder's state; starts nothing, writes nothing.
  static std::shared_ptr<Ponds> create(PondsOptions options);
  ~Ponds() override;
  Ponds(const Ponds&) = delete;
  Ponds& operator=(const Ponds&) = delete;

  // The seam of the application state.
  json::Json views() const override;
  json::Json model_state() const override;
  std::optional<std::string> notice() const override;
  bool sharing() const override;
  void set_sharing(bool on) override;
  void write_mcp_policy() override;
  void start_all() override;
  void stop_all() override;
  void shutdown() override;
  void close_files() override;
  void set_handle(std::shared_ptr<AppHandle> handle) override;
  void show_changes() override;

  graph::PondLibrary& library() const { return *library_; }
  const std::shared_ptr<embed::Embedder>& embedder() const { return embedder_; }

  // Record and views.
  graph::PondInfo open(const platform::Uuid& id) const;  // gone or closed: PondError
  bool is_closed(const graph::PondInfo& entry) const;
  json::Json view(const graph::PondInfo& entry) const;
  ModelState model() const;
  // Sends "ponds" with every view.
  void emit_views() const;

  // Running ponds.
  void start(const graph::PondInfo& entry);
  void stop(const platform::Uuid& id);
  // One reading pass: "ponds", "pond-progress" per change, "ponds". A pass of the same pond that
  // is already running makes this return at once. Besides `stop`, `stop_all` and `shutdown` end it.
  void sync(const platform::Uuid& id, std::stop_token stop = {});
  std::shared_ptr<ingest::PondIngestor> ingestor(const graph::PondInfo& entry);
  std::shared_ptr<PondConversation> chat(const platform::Uuid& id);
  void forget_chat(const platform::Uuid& id);
  // Starts the one download of the search model unless it is there or coming.
  void ensure_model();
  // Whether a watcher runs for the pond.
  bool running(const platform::Uuid& id) const;

  // Lifecycle.
  json::Json create(graph::PondInfo entry);  // the new pond's view
  void remove(const platform::Uuid& id);
  struct Imported {
    graph::PondInfo entry;             // its view is the reply
    std::vector<std::string> folders;  // recorded in the file's documents
  };
  Imported import(const std::filesystem::path& file);
  struct Exported {
    std::filesystem::path target;  // the folder joined with the pond's name made safe
    std::vector<std::filesystem::path> files;
  };
  Exported export_pond(const platform::Uuid& id, graph::PondExport format, const std::filesystem::path& folder);
  json::Json relocate(const platform::Uuid& id, std::string_view from, const std::filesystem::path& to);
  void set_ontology(const platform::Uuid& id, const graph::Ontology& ontology);

  // Locks.
  void unlock(const platform::Uuid& id, std::string_view passphrase);
  void close(const platform::Uuid& id);
  void set_passphrase(const platform::Uuid& id, std::optional<std::string_view> passphrase);

  // Searches.
  std::vector<graph::SearchHit> search(const platform::Uuid& id, std::string_view query, std::stop_token stop = {});
  std::vector<AllPondsHit> search_all(std::string_view query, std::stop_token stop = {});

 private:
  explicit Ponds(PondsOptions options);
  void emit(std::string_view event, const json::Json& payload) const;
  // Whether ponds are shared as the settings file says at this moment (the switch without one).
  bool shared_now() const;
  void spawn_sync(const platform::Uuid& id);
  void download_model(std::stop_token stop);
  std::chrono::steady_clock::time_point now() const;

  const PondsOptions options_;
  std::shared_ptr<graph::PondLibrary> library_;
  std::shared_ptr<embed::Embedder> embedder_;

  mutable std::mutex handle_mutex_;
  std::shared_ptr<AppHandle> handle_;

  mutable std::mutex runs_mutex_;
  std::map<platform::Uuid, std::unique_ptr<ingest::FolderWatcher>> runs_;
  mutable std::mutex ingestors_mutex_;
  std::map<platform::Uuid, std::shared_ptr<ingest::PondIngestor>> ingestors_;
  mutable std::mutex chats_mutex_;
  std::map<platform::Uuid, std::shared_ptr<PondConversation>> chats_;
  mutable std::mutex unlocked_mutex_;
  std::set<platform::Uuid> unlocked_;
  struct Attempts {
    std::uint32_t failures = 0;
    std::chrono::steady_clock::time_point last;
  };
  mutable std::mutex attempts_mutex_;
  std::map<platform::Uuid, Attempts> attempts_;
  mutable std::mutex model_mutex_;
  ModelState model_;
  std::atomic<bool> sharing_{false};
  std::atomic<std::uint64_t> shown_rereads_{0};  // of the list, when its views were last sent

  // Every pass, download and wake-up runs in this group, so that `shutdown` can wait for them.
  runtime::TaskGroup work_;
  // Requested by `stop_all` for the passes running then, and replaced by a fresh one.
  mutable std::mutex passes_mutex_;
  std::stop_source passes_;
};

}  // namespace narv::app
