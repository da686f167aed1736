// `call`: one page command through the application's router, against a private state folder.
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "narv/api/key_store.hpp"
#include "narv/app/app_state.hpp"
#include "narv/app/router.hpp"
#include "narv/platform/end_signals.hpp"
#include "narv/testing/app_harness.hpp"
#include "narv/testing/temp_dir.hpp"
#include "verbs.hpp"

namespace narv::dev {
namespace {
namespace fs = std::filesystem;

// The window layer as a shell sees it: events, notifications and the opener on standard error.
class PrintingHandle : public app::AppHandle {
 public:
  explicit PrintingHandle(std::set<fs::path> savable) : savable_(std::move(savable)) {}

  void emit(std::string_view event, std::string payload) override {
    {
      std::lock_guard lock(mutex_);
      std::cerr << "event " << event << " " << payload << "\n";
      seen_.insert(std::string(event));
    }
    changed_.notify_all();
  }
  bool has_window(std::string_view) override { return false; }
  std::optional<bool> is_focused(std::string_view) override { return std::nullopt; }
  void show_main() override { say("show main window"); }
  void toggle_drop() override { say("toggle drop window"); }
  void notify(std::string_view title, std::string_view body) override {
    say(fmt::format("notify {}: {}", title, body));
  }
  void refresh_tray(const app::TrayStatus&) override {}
  std::optional<std::string> open_url(const std::string& url) override {
    say("open " + url);
    return std::nullopt;
  }
  std::optional<std::string> reveal(const fs::path& path) override {
    say("reveal " + path.string());
    return std::nullopt;
  }
  std::optional<std::string> open_path(const fs::path& path) override {
    say("open " + path.string());
    return std::nullopt;
  }
  std::optional<std::string> set_clipboard_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    clipboard_ = text;
    return std::nullopt;
  }
  std::optional<std::string> clipboard_text() override {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  bool chosen_for_saving(const fs::path& path) override { return savable_.count(path) != 0; }

  bool wait_for(const std::string& event, std::chrono::seconds timeout, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, stop, timeout, [&] { return seen_.count(event) != 0; });
  }

 private:
  void say(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::cerr << line << "\n";
  }
  std::set<fs::path> savable_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::set<std::string> seen_;
  std::optional<std::string> clipboard_;
};

int call(const Args& args) {
  // A signal ends the verb as its end does: the command's work stopped, the ponds closed.
  platform::EndSignals signals;
  Options options(args, {{"--state", Takes::One}, {"--save", Takes::Many}, {"--wait-event", Takes::One}});
  options.expect_positional(1, 2);
  const std::string name = options.positional()[0];
  const std::string arguments = options.positional().size() > 1 ? options.positional()[1] : "{}";

  std::optional<testing::TempDir> temporary;
  fs::path root;
  if (auto state = options.value("--state")) {
    root = *state;
  } else {
    temporary.emplace();
    root = temporary->path();
  }
  app::AppConfig config = app::AppConfig::from_environment(testing::private_paths(root));
  // Never the desktop keyring: the key of this folder stays in this folder.
  config.key_store = std::make_shared<api::FileKeyStore>(config.paths.key_file());
  std::set<fs::path> savable;
  for (const auto& p : options.values("--save")) savable.insert(fs::absolute(p));
  auto handle = std::make_shared<PrintingHandle>(savable);
  auto state = app::AppState::create(std::move(config));
  // However the verb ends, the work the command started stops and ends before the state folder,
  // the loggers and the other statics of the process go.
  struct Shutdown {
    app::AppState& state;
    ~Shutdown() { state.shutdown(); }
  } shutdown{*state};
  state->set_handle(handle);
  app::Router router(state);

  // Shared with the command's answer, which may come after a signal ended the wait for it.
  struct Answer {
    std::mutex mutex;
    std::condition_variable_any answered;
    std::optional<app::Outcome> outcome;
  };
  auto answer = std::make_shared<Answer>();
  router.call("main", name, arguments, nullptr, [answer](app::Outcome o) {
    {
      std::lock_guard lock(answer->mutex);
      answer->outcome = std::move(o);
    }
    answer->answered.notify_all();
  });
  const auto stop = signals.token();
  std::optional<app::Outcome> outcome;
  {
    std::unique_lock lock(answer->mutex);
    if (answer->answered.wait(lock, stop, [&] { return answer->outcome.has_value(); })) outcome = answer->outcome;
  }
  if (!outcome) return signals.exit_status(0);
  if (auto event = options.value("--wait-event")) {
    if (!handle->wait_for(*event, std::chrono::seconds(900), stop)) {
      if (stop.stop_requested()) return signals.exit_status(0);
      return fail("no event " + *event + " came");
    }
  }
  if (!outcome->ok) return fail(outcome->value);
  std::cout << outcome->value << "\n";
  return 0;
}

const Registrar call_verb{{"call", "NAME [JSON] [--state DIR] [--save PATH]... [--wait-event EVENT]", call}};

}  // namespace
}  // namespace narv::dev
