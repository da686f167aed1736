#pragma once
// The whole application driven headless: an AppState on private XDG folders, its service base
// URL at a FakeService, a recording window handle, and `call`, which sends a command exactly as a
// page does and waits for its one answer.
//
//   AppHarness app;
//   app.service.on("GET", "/api/v1/jobs", Reply::json("[]"));
//   auto answer = app.call("jobs_refresh");
//   EXPECT_TRUE(answer.ok);
//   EXPECT_EQ(app.handle->event_names(), (std::vector<std::string>{"jobs"}));
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "narv/app/app_handle.hpp"
#include "narv/app/app_state.hpp"
#include "narv/app/router.hpp"
#include "narv/core/paths.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/testing/fake_service.hpp"
#include "narv/testing/temp_dir.hpp"

namespace narv::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;  // JSON text
};

// Everything the application asked of the window layer, in order.
class RecordingHandle : public app::AppHandle {
 public:
  void emit(std::string_view event, std::string payload) override;
  // Recorded with the whole payload, as `emit` records, at once.
  void emit_latest(std::string_view event, LatestPayload payload) override;
  bool has_window(std::string_view label) override;
  std::optional<bool> is_focused(std::string_view label) override;
  void show_main() override;
  void toggle_drop() override;
  void notify(std::string_view title, std::string_view body) override;
  void refresh_tray(const app::TrayStatus& status) override;
  std::optional<std::string> open_url(const std::string& url) override;
  std::optional<std::string> reveal(const std::filesystem::path& path) override;
  std::optional<std::string> open_path(const std::filesystem::path& path) override;
  std::optional<std::string> set_clipboard_text(const std::string& text) override;
  std::optional<std::string> clipboard_text() override;
  bool chosen_for_saving(const std::filesystem::path& path) override;

  // What was recorded.
  std::vector<RecordedEvent> events() const;
  std::vector<std::string> event_names() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> notifications() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::filesystem::path> revealed() const;
  std::vector<std::filesystem::path> opened_paths() const;
  std::vector<app::TrayStatus> tray() const;
  int main_shown() const;
  int drop_toggled() const;
  void clear();  // what was recorded, the counts included

  // Waits for an event of that name whose payload `matches` (any, when not given), counting
  // those already recorded. After the wait limit it fails the test, saying which events did
  // come, and gives none.
  std::optional<RecordedEvent> wait_for(std::string_view name,
                                        std::function<bool(const std::string&)> matches = {}) const;

  // Waits for a notification with that title; fails as above, listing the notifications shown.
  std::optional<std::pair<std::string, std::string>> wait_for_notification(std::string_view title) const;

  // How the fake desktop behaves.
  void set_window(std::string label, std::optional<bool> focused);
  void grant_save(const std::filesystem::path& path);
  void set_clipboard(std::optional<std::string> text);
  std::optional<std::string> clipboard() const;
  void fail_opener(std::optional<std::string> sentence);
  // Also hands every event on, as it is recorded (to a real window); `latest` takes the events
  // sent with `emit_latest` as they came (else `to` gets their whole payloads).
  void forward_events(std::function<void(std::string_view, const std::string&)> to,
                      std::function<void(std::string_view, LatestPayload)> latest = {});
  // Off: events are recorded by name alone, with empty payloads (long runs of big events).
  void keep_payloads(bool on);
  // On: each payload kept is held to the declaration of the pages' records, and one that differs
  // fails the running test.
  void check_records(bool on);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<std::string> urls_;
  std::vector<std::filesystem::path> revealed_;
  std::vector<std::filesystem::path> opened_;
  std::vector<app::TrayStatus> tray_;
  std::map<std::string, std::optional<bool>> windows_;
  std::set<std::filesystem::path> granted_;
  std::optional<std::string> clipboard_;
  std::optional<std::string> opener_failure_;
  int main_shown_ = 0;
  int drop_toggled_ = 0;
  bool keep_payloads_ = true;
  bool check_records_ = false;
  std::function<void(std::string_view, const std::string&)> forward_;
  std::function<void(std::string_view, LatestPayload)> forward_latest_;
  void record(std::string_view event, const std::string& payload);
};

// The messages a command streamed into a channel argument.
class RecordingChannel : public app::Channel {
 public:
  bool send(std::string json) override;
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

class AppHarness {
 public:
  struct Options {
    std::shared_ptr<runtime::Sleeper> sleeper;       // none: a RecordingSleeper
    std::optional<std::string> device_key;           // stored before the state is built
    std::function<void(app::AppConfig&)> configure;  // last changes to the configuration
    // Every reply, event and stream message held to the declaration of the pages' records, a
    // difference failing the running test: off only where no test runs (benchmarks, tools).
    bool check_records = true;
  };

  AppHarness();
  explicit AppHarness(Options options);
  ~AppHarness();

  // Sends the command as a page of `window` does and waits for its answer.
  app::Outcome call(std::string_view name, std::string_view arguments = "{}",
                    std::shared_ptr<app::Channel> channel = nullptr, std::string_view window = "main") const;

  // A file of `content` in a private folder outside the application's own.
  std::filesystem::path file(const std::string& name, std::string_view content = "text") const;

  // Ends the run and starts a new one on the same folders and configuration, as the next start
  // of the program would: what the new state holds is what was stored. The events recorded so far
  // stay recorded.
  void restart();

  // From here on the calls go through the pages' commands with these given other bodies (one
  // that fails as no real command may); where each runs stays as the pages' table says, and a
  // name the table lacks is refused (std::logic_error). A restart routes the pages' own again.
  void replace_bodies(const std::vector<app::Command>& bodies);

  FakeService service;
  TempDir dir;
  core::Paths paths;
  std::shared_ptr<runtime::RecordingSleeper> sleeper;  // when none was given
  std::shared_ptr<RecordingHandle> handle;
  std::shared_ptr<app::AppState> state;
  std::unique_ptr<app::Router> router;

 private:
  void start();
  Options options_;
};

// The folders of a run under `root`: data, config and state beside a home folder.
core::Paths private_paths(const std::filesystem::path& root);

}  // namespace narv::testing
