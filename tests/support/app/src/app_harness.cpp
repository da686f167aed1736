/*
 * Runs the application inside a test against a fake service, with its folders under the test's own
 * directory, and records what it asks of the desktop. AppHarness builds config, state and router
 * in start(), gives the state a RecordingHandle, and sends commands through the router in call().
 * The handle keeps events, notifications and opened paths under one mutex, and recording an event
 * or a notification wakes the tests waiting for one. Event payloads, stream messages and replies
 * can be held to the pages' declarations on their way. restart() rebuilds state and router on the
 * same folders and the same handle.
 */
#include "narv/testing/app_harness.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "narv/api/key_store.hpp"
#include "narv/app/command.hpp"
#include "narv/testing/page_records.hpp"
#include "narv/testing/wait_limit.hpp"

namespace narv::testing {
namespace fs = std::filesystem;

// Stores the event under the lock, then wakes the waiters and checks the payload with the lock
// released. The event is already stored when the check runs, so a payload that breaks its
// declaration is still recorded.
void RecordingHandle::record(std::string_view event, const std::string& payload) {
  bool check = false;
  {
    std::lock_guard lock(mutex_);
    // With payloads off the event is kept with an empty string, so a matcher given to wait_for()
    // then sees only empty text.
    events_.push_back({std::string(event), keep_payloads_ ? payload : std::string()});
    // A payload is checked only while payloads are kept; check_records_ alone is not enough. Both
    // flags are read here under the lock, for use after it is released.
    check = keep_payloads_ && check_records_;
  }
  changed_.notify_all();
  if (check) expect_declared(fmt::format("events/{}", event), payload);
}

// Records first and forwards second, so whoever receives the forwarded event can already find it
// among events().
void RecordingHandle::emit(std::string_view event, std::string payload) {
  record(event, payload);
  std::function<void(std::string_view, const std::string&)> forward;
  {
    std::lock_guard lock(mutex_);
    // The function is copied under the lock and called after it, so the receiver may call back
    // into this handle without meeting a mutex its own thread holds.
    forward = forward_;
  }
  if (forward) forward(event, payload);
}

// Hands on a payload that is produced on demand. The receiver for latest payloads is preferred and
// gets the payload unexpanded; the plain receiver gets the joined text and is used only when the
// other is not set.
void RecordingHandle::emit_latest(std::string_view event, LatestPayload payload) {
  std::function<void(std::string_view, const std::string&)> forward;
  std::function<void(std::string_view, LatestPayload)> latest;
  bool keep = false;
  {
    std::lock_guard lock(mutex_);
    forward = forward_;
    latest = forward_latest_;
    keep = keep_payloads_;
  }
  // Written only when someone reads it: a run of big events costs nothing when kept by name.
  std::string whole = keep || (forward && !latest) ? payload()->joined() : std::string();
  // When the text was not needed, `whole` is empty here. That happens only with payloads off, so
  // record() neither stores nor checks the empty text.
  record(event, whole);
  if (latest) latest(event, std::move(payload));
  else if (forward) forward(event, whole);
}

void RecordingHandle::keep_payloads(bool on) {
  std::lock_guard lock(mutex_);
  keep_payloads_ = on;
}

void RecordingHandle::check_records(bool on) {
  std::lock_guard lock(mutex_);
  check_records_ = on;
}

// Replaces both receivers together under one lock, so an emit on another thread sees either the
// old pair or the new one. Empty functions turn forwarding off.
void RecordingHandle::forward_events(std::function<void(std::string_view, const std::string&)> to,
                                     std::function<void(std::string_view, LatestPayload)> latest) {
  std::lock_guard lock(mutex_);
  forward_ = std::move(to);
  forward_latest_ = std::move(latest);
}

bool RecordingHandle::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.count(std::string(label)) != 0;
}

std::optional<bool> RecordingHandle::is_focused(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(std::string(label));
  // An unknown label and a window whose focus was set to nullopt give the same answer;
  // has_window() tells them apart.
  return it == windows_.end() ? std::nullopt : it->second;
}

void RecordingHandle::show_main() {
  std::lock_guard lock(mutex_);
  ++main_shown_;
}

void RecordingHandle::toggle_drop() {
  std::lock_guard lock(mutex_);
  ++drop_toggled_;
}

void RecordingHandle::notify(std::string_view title, std::string_view body) {
  {
    std::lock_guard lock(mutex_);
    notifications_.emplace_back(title, body);
  }
  changed_.notify_all();
}

void RecordingHandle::refresh_tray(const app::TrayStatus& status) {
  std::lock_guard lock(mutex_);
  tray_.push_back(status);
}

std::optional<std::string> RecordingHandle::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  // While fail_opener() has set a sentence, the call returns it and records nothing, so
  // opened_urls() lists only the calls that were answered as successes. reveal() and open_path()
  // keep the same rule.
  if (opener_failure_) return opener_failure_;
  urls_.push_back(url);
  return std::nullopt;
}

std::optional<std::string> RecordingHandle::reveal(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (opener_failure_) return opener_failure_;
  revealed_.push_back(path);
  return std::nullopt;
}

std::optional<std::string> RecordingHandle::open_path(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (opener_failure_) return opener_failure_;
  opened_.push_back(path);
  return std::nullopt;
}

// Reports success whatever fail_opener() has set, since that failure concerns only opening and
// revealing.
std::optional<std::string> RecordingHandle::set_clipboard_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  clipboard_ = text;
  return std::nullopt;
}

std::optional<std::string> RecordingHandle::clipboard_text() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

bool RecordingHandle::chosen_for_saving(const fs::path& path) {
  std::lock_guard lock(mutex_);
  // Grants are compared as whole paths: granting a folder does not grant the files in it, and
  // another spelling of the same file does not match.
  return granted_.count(path) != 0;
}

// Returns a copy taken under the lock, so a test can walk it while the application goes on
// emitting.
std::vector<RecordedEvent> RecordingHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingHandle::event_names() const {
  std::vector<std::string> out;
  for (const auto& e : events()) out.push_back(e.name);
  return out;
}

std::vector<RecordedEvent> RecordingHandle::events_named(std::string_view name) const {
  std::vector<RecordedEvent> out;
  for (auto& e : events()) {
    // Moving out of the element is allowed because events() returned a copy; the stored list keeps
    // its payloads.
    if (e.name == name) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> RecordingHandle::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::string> RecordingHandle::opened_urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

std::vector<fs::path> RecordingHandle::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

std::vector<fs::path> RecordingHandle::opened_paths() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<app::TrayStatus> RecordingHandle::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

int RecordingHandle::main_shown() const {
  std::lock_guard lock(mutex_);
  return main_shown_;
}

int RecordingHandle::drop_toggled() const {
  std::lock_guard lock(mutex_);
  return drop_toggled_;
}

// Empties only what was recorded. Windows, save grants, the clipboard, the opener's failure, the
// receivers and the payload flags stay as the test set them.
void RecordingHandle::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  notifications_.clear();
  urls_.clear();
  revealed_.clear();
  opened_.clear();
  tray_.clear();
  main_shown_ = 0;
  drop_toggled_ = 0;
}

namespace {

// What a failed wait saw instead: every event of the awaited name with its payload (the last
// ones, cut short), then how many of each other name came.
std::string events_seen(const std::vector<RecordedEvent>& events, std::string_view name) {
  constexpr std::size_t kShown = 8, kPayload = 400;
  // The pointers refer into `events`, so the list must not change until the text is built;
  // wait_for() calls this with its lock held.
  std::vector<const RecordedEvent*> named;
  std::map<std::string, int> others;
  for (const auto& e : events) {
    if (e.name == name) named.push_back(&e);
    else ++others[e.name];
  }
  std::string out = fmt::format("{} event(s) {} came", named.size(), name);
  if (named.size() > kShown) out += fmt::format(", the last {}", kShown);
  out += named.empty() ? "" : ":";
  // Skips the oldest when more than kShown came: with 10 named events the loop starts at 2 and
  // prints the last 8.
  for (std::size_t i = named.size() > kShown ? named.size() - kShown : 0; i < named.size(); ++i) {
    const auto& payload = named[i]->payload;
    out += "\n  " + (payload.size() > kPayload ? payload.substr(0, kPayload) + "…" : payload);
  }
  out += "\nother events:";
  if (others.empty()) out += " none";
  for (const auto& [other, count] : others) out += fmt::format(" {} ×{},", other, count);
  // Each counted name ends in a comma, so the last one is dropped.
  if (out.back() == ',') out.pop_back();
  return out;
}

}  // namespace

// Looks through the events already recorded before it blocks, so an event that came before the
// call counts too. To wait for a fresh one, call clear() before the action that causes it. The
// earliest match is returned; on a timeout the test gets a non-fatal failure and the caller
// nullopt.
std::optional<RecordedEvent> RecordingHandle::wait_for(std::string_view name,
                                                       std::function<bool(const std::string&)> matches) const {
  std::unique_lock lock(mutex_);
  std::optional<RecordedEvent> found;
  bool ok = changed_.wait_for(lock, kWaitLimit, [&] {
    for (const auto& e : events_) {
      // `matches` runs with the handle's mutex held, so it should look only at the payload and not
      // call the handle. An empty function accepts the first event of that name.
      if (e.name == name && (!matches || matches(e.payload))) {
        found = e;
        return true;
      }
    }
    return false;
  });
  if (!ok)
    ADD_FAILURE() << "waited " << kWaitLimit.count() << " s for an event " << name << (matches ? " that matches" : "")
                  << "; " << events_seen(events_, name);
  return found;
}

// Works as wait_for() does, on titles alone: the first notification with exactly this title is
// returned with its body, even when it was shown before the call.
std::optional<std::pair<std::string, std::string>> RecordingHandle::wait_for_notification(
    std::string_view title) const {
  std::unique_lock lock(mutex_);
  std::optional<std::pair<std::string, std::string>> found;
  bool ok = changed_.wait_for(lock, kWaitLimit, [&] {
    for (const auto& n : notifications_) {
      if (n.first == title) {
        found = n;
        return true;
      }
    }
    return false;
  });
  if (!ok) {
    std::string shown;
    for (const auto& [t, body] : notifications_) shown += fmt::format("\n  {}: {}", t, body);
    ADD_FAILURE() << "waited " << kWaitLimit.count() << " s for a notification " << title << "; "
                  << notifications_.size() << " came" << shown;
  }
  return found;
}

void RecordingHandle::set_window(std::string label, std::optional<bool> focused) {
  std::lock_guard lock(mutex_);
  windows_[std::move(label)] = focused;
}

void RecordingHandle::grant_save(const fs::path& path) {
  std::lock_guard lock(mutex_);
  granted_.insert(path);
}

void RecordingHandle::set_clipboard(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
}

std::optional<std::string> RecordingHandle::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

// A sentence makes the opening and revealing calls fail with it until nullopt is set again.
void RecordingHandle::fail_opener(std::optional<std::string> sentence) {
  std::lock_guard lock(mutex_);
  opener_failure_ = std::move(sentence);
}

namespace {

// A command's channel as the harness hands it on: each message is held to the declaration of the
// command's stream on its way.
class CheckedChannel : public app::Channel {
 public:
  CheckedChannel(std::string command, std::shared_ptr<app::Channel> to)
      : what_("streams/" + command), to_(std::move(to)) {}
  bool send(std::string json) override {
    // Checked before the text is moved into the next channel. A mismatch only marks the test as
    // failed; the message is still delivered.
    expect_declared(what_, json);
    return to_->send(std::move(json));
  }

 private:
  std::string what_;
  std::shared_ptr<app::Channel> to_;
};

}  // namespace

bool RecordingChannel::send(std::string json) {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(json));
  return true;
}

std::vector<std::string> RecordingChannel::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

// Answers the environment lookups from `root`, so the resolved folders do not depend on the
// variables of whoever runs the tests. A name outside these four counts as unset. The lambdas hold
// their own copy of `root` and so do not depend on the caller's.
core::Paths private_paths(const fs::path& root) {
  core::Paths::Environment env;
  env.variable = [root](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return (root / "data").string();
    if (name == "XDG_CONFIG_HOME") return (root / "config").string();
    if (name == "XDG_STATE_HOME") return (root / "state").string();
    if (name == "HOME") return (root / "home").string();
    return std::nullopt;
  };
  env.account_home = [root]() -> std::optional<std::string> { return (root / "home").string(); };
  return core::Paths::resolve(env);
}

AppHarness::AppHarness() : AppHarness(Options{}) {}

// `paths` is computed from `dir`, so `dir` has to be declared before it in the class. The key
// file, the handle and its "main" window are set up before start(), because the application may
// use them as soon as it runs.
AppHarness::AppHarness(Options options) : paths(private_paths(dir.path())), options_(std::move(options)) {
  if (options_.device_key) {
    fs::create_directories(paths.key_file().parent_path());
    api::FileKeyStore(paths.key_file()).write(*options_.device_key);
  }
  // Made only when the options bring no sleeper, and kept across restart(), which passes the same
  // object on again.
  if (!options_.sleeper) sleeper = std::make_shared<runtime::RecordingSleeper>();
  handle = std::make_shared<RecordingHandle>();
  handle->set_window("main", false);
  handle->check_records(options_.check_records);
  start();
}

void AppHarness::start() {
  ::setenv("NARV_BASE_URL", (service.url() + "/").c_str(), 1);
  app::AppConfig config = app::AppConfig::from_environment(paths);
  config.key_store = std::make_shared<api::FileKeyStore>(paths.key_file());
  config.sleeper = options_.sleeper ? options_.sleeper : sleeper;
  config.probe = [](const fs::path&, std::stop_token) -> std::optional<double> { return std::nullopt; };
  // Runs after the harness has filled in its own values, so a test can override them, and runs
  // again at each restart().
  if (options_.configure) options_.configure(config);
  state = app::AppState::create(std::move(config));
  state->set_handle(handle);
  router = std::make_unique<app::Router>(state);
}

// Takes the application down in the reverse of the order start() built it, then builds it anew.
// Files, handle and recorded events survive; bodies set by replace_bodies() do not, because
// start() makes a plain router.
void AppHarness::restart() {
  router.reset();
  state->shutdown();
  state.reset();
  start();
}

// Starts from page_commands() each time, so a second call drops the replacements of the first. An
// unknown name throws before the router is exchanged, which leaves the old router in place.
void AppHarness::replace_bodies(const std::vector<app::Command>& bodies) {
  auto commands = app::page_commands();
  for (const auto& replacement : bodies) {
    auto it = std::find_if(commands.begin(), commands.end(),
                           [&](const app::Command& command) { return command.name == replacement.name; });
    if (it == commands.end()) throw std::logic_error("not a command of the pages: " + replacement.name);
    it->body = replacement.body;
    it->text_body = replacement.text_body;
  }
  router = std::make_unique<app::Router>(state, std::move(commands));
}

AppHarness::~AppHarness() {
  service.release();
  // No task of the run may outlive the folders and the fake service it uses.
  if (state) state->shutdown();
}

// Turns the router's callback into a blocking call. On a timeout the test is marked as failed and
// the caller gets a failure outcome instead of hanging.
app::Outcome AppHarness::call(std::string_view name, std::string_view arguments, std::shared_ptr<app::Channel> channel,
                              std::string_view window) const {
  // Promise and counter are shared with the callback because an answer may come after the timeout,
  // when this function has already returned.
  auto answer = std::make_shared<std::promise<app::Outcome>>();
  auto future = answer->get_future();
  auto count = std::make_shared<std::atomic<int>>(0);
  if (channel && options_.check_records)
    channel = std::make_shared<CheckedChannel>(std::string(name), std::move(channel));
  router->call(window, name, arguments, std::move(channel), [answer, count](app::Outcome outcome) {
    // Only the first answer is taken: fetch_add gives 0 for it and 1 for the second. Setting the
    // promise twice would throw inside the router's callback.
    if (count->fetch_add(1) == 0) answer->set_value(std::move(outcome));
  });
  if (future.wait_for(kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "waited " << kWaitLimit.count() << " s for the answer to " << name << " " << arguments;
    return app::Outcome::failure("no answer");
  }
  app::Outcome outcome = future.get();
  // Only successful replies of commands the router knows are checked, since the declarations
  // describe values and not failures.
  if (outcome.ok && options_.check_records && router->knows(name))
    expect_declared(fmt::format("replies/{}", name), outcome.value);
  return outcome;
}

fs::path AppHarness::file(const std::string& name, std::string_view content) const {
  fs::create_directories(dir.path() / "files");
  return dir.write(fs::path("files") / name, content);
}

}  // namespace narv::testing
