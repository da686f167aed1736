#pragma once
// The one application state of a run: the long-lived services (service client, device-key store,
// video job runner, the main window's batch, the quick runner, hot folders, pond manager) and
// every value the pages see. Each value sits behind its own short lock (`Published`); every
// setter publishes the whole new value as an event after releasing it. Built once, shared by
// every command and background task, alive until the process ends.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "narv/api/account.hpp"
#include "narv/api/client.hpp"
#include "narv/api/key_store.hpp"
#include "narv/api/video_job.hpp"
#include "narv/app/account_tasks.hpp"
#include "narv/app/answer_stops.hpp"
#include "narv/app/app_handle.hpp"
#include "narv/app/chat_session.hpp"
#include "narv/app/chats.hpp"
#include "narv/app/pond_manager.hpp"
#include "narv/app/published.hpp"
#include "narv/app/session.hpp"
#include "narv/app/shell_services.hpp"
#include "narv/core/batch.hpp"
#include "narv/core/history.hpp"
#include "narv/core/hot_folders.hpp"
#include "narv/core/media.hpp"
#include "narv/core/paths.hpp"
#include "narv/core/quick_run.hpp"
#include "narv/core/settings.hpp"
#include "narv/core/video_jobs.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/url.hpp"
#include "narv/platform/uuid.hpp"

namespace narv::app {

class BatchText;

// What a run is built from. The program fills it from the environment (`from_environment`);
// tests give their own folders, key store, sleeper and probe.
struct AppConfig {
  core::Paths paths;
  std::optional<std::string> base_url;        // the text of NARV_BASE_URL; none: unset
  std::shared_ptr<api::KeyStore> key_store;   // none: the Secret Service, else the key file
  std::shared_ptr<runtime::Sleeper> sleeper;  // sign-in polls and video-job waits; none: real
  std::optional<core::media::Probe> probe;    // none: ffprobe
  std::shared_ptr<PondManager> ponds;         // none: made by `make_ponds`
  // Builds the pond manager over the service; none: the real one over the paths' ponds and
  // models folders.
  std::function<std::shared_ptr<PondManager>(std::shared_ptr<core::NarvService>)> make_ponds;
  std::chrono::milliseconds hot_folder_interval{3000};
  std::shared_ptr<runtime::Sleeper> hot_folder_sleeper;  // the pollers' waits between scans; none: real
  // How often the lists are looked at for what another program over the same home changed
  // (their files' identities), and the waits between; none: real.
  std::chrono::milliseconds follow_interval{1000};
  std::shared_ptr<runtime::Sleeper> follow_sleeper;
  ShellServices shell;

  static AppConfig from_environment(core::Paths paths);
};

// The page state at one moment; every value a copy.
struct Snapshot {
  Session session;
  std::optional<api::Account> account;
  core::BatchState batch;
  std::vector<core::HistoryEntry> history;
  std::vector<api::VideoJob> jobs;
  std::string base_url;
  core::Settings settings;
  std::optional<std::string> activity;
  std::optional<core::QuickResult> last_quick_result;
  std::shared_ptr<const json::Json> ponds;
  std::shared_ptr<const json::Json> model;
  std::optional<std::string> ponds_notice;
};
// Keys: session, account, batch, history, jobs, baseUrl, settings, activity, lastQuickResult,
// ponds, model, pondsNotice.
json::Json to_json(const Snapshot& snapshot);

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  static std::shared_ptr<AppState> create(AppConfig config);
  ~AppState();  // shutdown()
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Set once, at set-up; until then events, notifications and the tray go nowhere.
  void set_handle(std::shared_ptr<AppHandle> handle);
  std::shared_ptr<AppHandle> handle() const;
  // Serialises `payload` and sends it to every page; never holds a lock of the state.
  void publish(std::string_view event, const json::Json& payload) const;
  void publish_text(std::string_view event, std::string payload) const;

  const core::Paths& paths() const { return paths_; }
  const platform::Url& base_url() const { return base_url_; }
  const std::shared_ptr<const api::NarvClient>& client() const { return client_; }
  const std::shared_ptr<core::NarvService>& service() const { return service_; }
  const std::shared_ptr<runtime::Sleeper>& sleeper() const { return sleeper_; }
  const std::shared_ptr<const core::VideoJobRunner>& job_runner() const { return job_runner_; }
  core::Batch& batch() const { return *batch_; }
  const std::shared_ptr<const core::QuickRunner>& quick_runner() const { return quick_runner_; }
  core::HotFolders& hot_folders() const { return *hot_folders_; }
  PondManager& ponds() const { return *ponds_; }
  const std::shared_ptr<PondManager>& shared_ponds() const { return ponds_; }
  const ShellServices& shell() const { return shell_; }

  // The device key.
  std::optional<std::string> store_key(const std::string& key);  // none, or the key store's text
  void forget_key();
  bool has_key() const;

  // Setters: replace one value, then publish it.
  void set_session(Session session);
  void set_account(std::optional<api::Account> account);
  void set_activity(std::optional<std::string> text);  // then refreshes the tray
  // Keeps the newest `kKeptJobs` jobs, newest first, their names cut to `kJobNameCharacters`.
  void set_video_jobs(std::vector<api::VideoJob> jobs);
  static constexpr std::size_t kKeptJobs = 200;
  static constexpr std::size_t kJobNameCharacters = 255;
  void set_last_quick_result(core::QuickResult result);
  // Makes the change from the settings held now to `wanted` to the settings file as it is on
  // disk (another program's changes since are kept), then holds what was saved, updates the
  // sharing switch and publishes; none or "Couldn't save the settings: …".
  std::optional<std::string> set_settings(core::Settings wanted);

  Session session() const;
  std::optional<api::Account> account() const;
  std::vector<api::VideoJob> video_jobs() const;
  std::vector<core::HistoryEntry> history() const;
  core::Settings settings() const;
  std::optional<std::string> activity() const;

  std::optional<std::string> set_clipboard(const std::string& text);
  std::optional<std::string> clipboard_text();
  // Puts `text` on the clipboard only while it still holds `expected`, read and written under the
  // clipboard's lock: what the user copied since `expected` was read is never written over.
  struct ClipboardReplacement {
    bool changed = false;              // the clipboard holds something else now: left as it is
    std::optional<std::string> error;  // the clipboard's sentence when it could not be written
  };
  ClipboardReplacement replace_clipboard(const std::string& expected, const std::string& text);

  // An activity text is set, or the main batch runs.
  bool busy() const;
  // What the tray shows, read from the activity, the account and the busy flag only.
  TrayStatus tray_status() const;
  void refresh_tray() const;

  // A batch run of the main window ended: history, "history", and a notification when files are
  // ready and the main window is not in front.
  void finished(const std::vector<core::BatchItem>& items);
  // A hot folder's automatic run ended: "hot-folders", and a notification of its first failure.
  void hot_folder_ran(const core::HotFolderRule& rule, const core::QuickResult& result);
  // What another program over the same home changed in the lists of ponds, the settings, the
  // history and the hot folders since `seen` (the identities of the last three files) is taken
  // and shown to the pages with the events of this program's own changes. Done every
  // `follow_interval` from the set-up to the end of the run.
  using ListIdentities = std::array<std::optional<platform::files::Identity>, 3>;
  ListIdentities list_identities() const;
  void show_other_programs_changes(ListIdentities& seen);
  // One change of the history under its lock, then "history". A change that can't be saved is
  // not made and nothing is published: none or "Couldn't save the history: …".
  std::optional<std::string> change_history(const std::function<void(core::History&)>& change);
  // The history entry to mark for a revoked share: the newest whose link has both ids.
  std::optional<platform::Uuid> find_share(const std::string& document_id, const std::string& share_id) const;

  Snapshot snapshot() const;
  // The snapshot as the pages get it (the JSON of `Snapshot`), built from the texts that the
  // batch and history events were last sent with, each written once however many pages ask.
  std::string snapshot_json() const;

  // The service refreshes (`account::`). They never fail towards their caller; the end of the
  // run stops them.
  void refresh_account(std::stop_token stop = {});
  void refresh_video_jobs(std::stop_token stop = {});
  void signed_in(std::stop_token stop = {});

  // Sign-in (`SignIn`): at most one task at a time. start aborts the running one first.
  void start_sign_in();
  void cancel_sign_in();  // aborts the running one; the session is set by the caller

  // The run's background work. `spawn` runs `job` on the task pool as a task of this run; false
  // (the job dropped unrun) once the run is ending. `ending` is requested when it ends.
  bool spawn(std::function<void(std::stop_token)> job);
  std::stop_token ending() const;
  // The end of the run: every task of it (commands, batch runs, questions, the sign-in, hot
  // folders, the pond manager's passes and download) is asked to stop, and this returns once
  // all have ended, so nothing they use goes away under them. Nothing starts afterwards.
  void shutdown();

  // Batch chats (`Chats`) and the stop tokens of answers being written (`AnswerStops`: batch
  // chats and pond questions).
  platform::Uuid open_chat(std::shared_ptr<ChatSession> session);
  std::shared_ptr<ChatSession> chat(const platform::Uuid& id) const;
  void close_chat(const platform::Uuid& id);
  void clear_chats();
  // Registers a fresh token under `id`, replacing what stood there; the source is the key to
  // `release_stop`.
  std::stop_source register_stop(const platform::Uuid& id);
  // Removes the entry only while it is still `source`'s, so a later answer stays stoppable.
  void release_stop(const platform::Uuid& id, const std::stop_source& source);
  void trigger_stop(const platform::Uuid& id);

 private:
  explicit AppState(AppConfig config);

  const core::Paths paths_;
  const platform::Url base_url_;
  const std::shared_ptr<api::KeyStore> key_store_;
  const std::shared_ptr<std::shared_mutex> key_mutex_;
  const std::shared_ptr<std::optional<std::string>> device_key_;
  const std::shared_ptr<runtime::Sleeper> sleeper_;
  std::shared_ptr<const api::NarvClient> client_;
  std::shared_ptr<core::NarvService> service_;
  std::shared_ptr<const core::VideoJobRunner> job_runner_;
  core::media::Probe probe_;
  std::unique_ptr<core::Batch> batch_;
  std::shared_ptr<const core::QuickRunner> quick_runner_;
  std::unique_ptr<core::HotFolders> hot_folders_;
  std::shared_ptr<PondManager> ponds_;
  const ShellServices shell_;
  const std::chrono::milliseconds follow_interval_;
  const std::shared_ptr<runtime::Sleeper> follow_sleeper_;

  mutable std::mutex handle_mutex_;
  std::shared_ptr<AppHandle> handle_;

  Published<core::Settings> settings_;
  mutable std::mutex history_mutex_;
  core::History history_;
  Published<std::optional<std::string>> activity_;
  Published<std::optional<core::QuickResult>> last_quick_result_;
  std::mutex clipboard_mutex_;
  Published<Session> session_;
  Published<std::optional<api::Account>> account_;
  Published<std::vector<api::VideoJob>> jobs_;
  SignIn sign_in_;
  Chats chats_;
  AnswerStops answer_stops_;
  runtime::TaskGroup work_;
  // The batch last published and the history's last text, for `snapshot_json`.
  mutable std::mutex texts_mutex_;
  std::shared_ptr<const BatchText> batch_text_;
  // The items of the batch last sent in pieces, which the next publish's unchanged items reuse.
  const std::shared_ptr<core::ItemPieces> batch_pieces_ = std::make_shared<core::ItemPieces>();
  mutable std::shared_ptr<const std::string> history_text_;
  mutable std::uint64_t history_text_version_ = 0;
  std::uint64_t history_version_ = 0;  // under history_mutex_
  // The entries last sent in pieces, which the next publish's unchanged entries reuse, and the
  // version last sent.
  json::KeptPieces history_pieces_;
  std::mutex history_sent_mutex_;
  std::uint64_t history_sent_version_ = 0;
  std::shared_ptr<const std::string> history_text() const;
  void keep_history_text(std::uint64_t version, std::shared_ptr<const std::string> text) const;
  // Sends "history" with these entries, of this change's version.
  void publish_history(const std::vector<core::HistoryEntry>& entries, std::uint64_t version);
  // Lets the quick runner's history recorder reach the state once the window layer is up.
  std::shared_ptr<std::weak_ptr<AppState>> recorder_self_;
};

}  // namespace narv::app
