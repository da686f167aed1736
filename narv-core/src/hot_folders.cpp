#include "narv/core/hot_folders.hpp"

#include <time.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "narv/platform/log.hpp"
#include "narv/platform/stored_file.hpp"

namespace narv::core {
namespace fs = std::filesystem;

struct HotFolders::Poller {
  HotFolderRule rule;
  std::stop_source stop;
};

struct HotFolders::LastScan {
  fs::path watch;
  hot_folders::Scan scan;
};

struct HotFolders::Shared {
  fs::path path;
  std::shared_ptr<const QuickRunner> runner;
  std::chrono::milliseconds interval;
  std::shared_ptr<runtime::Sleeper> sleeper;

  mutable std::mutex mutex;  // everything below but the on-run callback
  std::vector<HotFolderRule> rules;
  std::map<platform::Uuid, std::string> activity;
  std::map<platform::Uuid, hot_folders::DoneSet> done;
  // Each running poller with the rule it polls by, to tell whether a start must restart it.
  std::map<platform::Uuid, Poller> tasks;
  // The latest scan of each rule's folder: a poller that starts again takes up from there.
  std::map<platform::Uuid, LastScan> scans;
  // Every poller, also one asked to stop and not ended yet, so that `shutdown` can wait for it.
  runtime::TaskGroup pollers;

  void stop_all() {
    for (auto& [id, task] : tasks) task.stop.request_stop();
    tasks.clear();
  }

  std::mutex on_run_mutex;
  OnRun on_run;

  void set_activity(const platform::Uuid& id, std::string text) {
    std::lock_guard lock(mutex);
    activity[id] = std::move(text);
  }
};

namespace {

auto logger() { return log::get("narv_core::hot_folders"); }

constexpr std::string_view kSubject = "the hot folders";

// Every operation of the item came to its end: done, or skipped as not for this file.
bool finished(const BatchItem& item) {
  return std::all_of(item.ops.begin(), item.ops.end(), [](const auto& op) {
    return op.second.status == batch::Status::Done || op.second.status == batch::Status::Skipped;
  });
}

std::string local_hours_minutes() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

}  // namespace

HotFolders::HotFolders(fs::path path, std::shared_ptr<const QuickRunner> runner, std::chrono::milliseconds interval,
                       std::shared_ptr<runtime::Sleeper> sleeper)
    : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  shared_->runner = std::move(runner);
  shared_->interval = interval;
  shared_->sleeper = std::move(sleeper);
  shared_->rules = hot_folder_rules::load(shared_->path);
}

HotFolders::~HotFolders() { shutdown(); }

void HotFolders::shutdown() {
  shared_->pollers.request_stop();  // from now on no poller starts
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop_all();
  }
  // No callback may come after the service is gone.
  shared_->pollers.stop_and_join();
}

void HotFolders::change_locked(const std::function<void(std::vector<HotFolderRule>&)>& edit) {
  // The rules another program over the same folder saved meanwhile are kept: the change is made
  // to what the file holds now.
  shared_->rules = platform::stored_file::change<std::vector<HotFolderRule>>(
                       shared_->path, kSubject, [&] { return hot_folder_rules::load(shared_->path); }, edit,
                       hot_folder_rules::text)
                       .value;
  follow_running_locked();
}

void HotFolders::follow_running_locked() {
  // A rule another program removed or changed meanwhile is no longer polled as it was.
  std::vector<platform::Uuid> running;
  for (const auto& [id, task] : shared_->tasks) running.push_back(id);
  for (const auto& id : running) follow_locked(id);
}

namespace {

// The rule in place of the one with its id, or last when the list has none.
void put(std::vector<HotFolderRule>& rules, const HotFolderRule& rule) {
  auto same = std::find_if(rules.begin(), rules.end(), [&](const HotFolderRule& r) { return r.id == rule.id; });
  if (same != rules.end()) {
    *same = rule;
  } else {
    rules.push_back(rule);
  }
}

}  // namespace

std::vector<HotFolderRule> HotFolders::rules() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->rules;
}

void HotFolders::add(HotFolderRule rule) {
  {
    std::lock_guard lock(shared_->mutex);
    change_locked([&](std::vector<HotFolderRule>& rules) { put(rules, rule); });
  }
  restart(rule);
}

void HotFolders::update(const HotFolderRule& rule) {
  {
    std::lock_guard lock(shared_->mutex);
    auto same = [&](const HotFolderRule& r) { return r.id == rule.id; };
    if (std::none_of(shared_->rules.begin(), shared_->rules.end(), same)) return;
    change_locked([&](std::vector<HotFolderRule>& rules) { put(rules, rule); });
  }
  restart(rule);
}

void HotFolders::restart(const HotFolderRule& rule) {
  // Only this rule's poller may restart: runs under way on the other rules go on.
  std::lock_guard lock(shared_->mutex);
  follow_locked(rule.id);
}

void HotFolders::remove(const platform::Uuid& id) {
  std::lock_guard lock(shared_->mutex);
  change_locked([&](std::vector<HotFolderRule>& rules) {
    std::erase_if(rules, [&](const HotFolderRule& r) { return r.id == id; });
  });
  stop_locked(id);
  shared_->scans.erase(id);
}

bool HotFolders::reload() {
  auto now = hot_folder_rules::load(shared_->path);
  std::lock_guard lock(shared_->mutex);
  if (now == shared_->rules) return false;
  shared_->rules = std::move(now);
  follow_running_locked();
  return true;
}

bool HotFolders::is_active(const platform::Uuid& id) const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& rule : shared_->rules)
    if (rule.id == id) return rule.enabled;
  return false;
}

std::map<platform::Uuid, std::string> HotFolders::last_activity() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->activity;
}

void HotFolders::set_on_run(OnRun on_run) {
  std::lock_guard lock(shared_->on_run_mutex);
  shared_->on_run = std::move(on_run);
}

void HotFolders::start() {
  // Called after every account refresh: a poller whose rule is the same goes on as it was, so
  // that nothing it was about to run or was running is lost to a restart.
  std::lock_guard lock(shared_->mutex);
  std::set<platform::Uuid> ids;
  for (const auto& rule : shared_->rules) ids.insert(rule.id);
  for (const auto& [id, task] : shared_->tasks) ids.insert(id);
  for (const auto& id : ids) follow_locked(id);
}

void HotFolders::stop() {
  std::lock_guard lock(shared_->mutex);
  shared_->stop_all();
}

void HotFolders::stop_locked(const platform::Uuid& id) {
  auto it = shared_->tasks.find(id);
  if (it == shared_->tasks.end()) return;
  it->second.stop.request_stop();
  shared_->tasks.erase(it);
}

void HotFolders::follow_locked(const platform::Uuid& id) {
  // Only the first rule with an id counts, as in is_active.
  auto first = std::find_if(shared_->rules.begin(), shared_->rules.end(), [&](const auto& r) { return r.id == id; });
  const bool active = first != shared_->rules.end() && first->enabled;
  auto running = shared_->tasks.find(id);
  if (running != shared_->tasks.end()) {
    if (active && running->second.rule == *first) return;
    stop_locked(id);
  }
  if (active) start_locked(*first);
}

void HotFolders::start_locked(const HotFolderRule& rule) {
  // The shared runtime takes tasks from any thread, so a start from the main thread polls too.
  std::stop_source own;
  bool started = shared_->pollers.post(
      runtime::Runtime::shared().tasks(), [shared = shared_, rule, own](std::stop_token ending) {
        runtime::AnyStop stop{own.get_token(), ending};
        try {
          watch(shared, rule, stop.token());
        } catch (const std::exception& e) {
          logger()->error("the poller of hot folder {} failed: {}", rule.id.hyphenated(), e.what());
        }
        // A poller that ended by itself (its folder is gone) is started again by the next start.
        std::lock_guard lock(shared->mutex);
        auto it = shared->tasks.find(rule.id);
        if (it != shared->tasks.end() && it->second.stop == own) shared->tasks.erase(it);
      });
  if (started) shared_->tasks[rule.id] = Poller{rule, own};
}

void HotFolders::watch(const std::shared_ptr<Shared>& shared, const HotFolderRule& rule, std::stop_token stop) {
  std::error_code ec;
  if (!fs::is_directory(rule.watch, ec)) {
    shared->set_activity(rule.id, kWatchGone);
    return;
  }
  std::optional<hot_folders::Scan> last;
  {
    std::lock_guard lock(shared->mutex);
    auto kept = shared->scans.find(rule.id);
    if (kept != shared->scans.end() && kept->second.watch == rule.watch) last = kept->second.scan;
  }
  hot_folders::Scan previous;
  if (last) {
    previous = std::move(*last);
  } else {
    // The rule's first look at this folder: what is already there is not the rule's to run.
    previous = hot_folders::fingerprints(rule.watch);
    std::lock_guard lock(shared->mutex);
    auto& done = shared->done[rule.id];
    for (const auto& [path, print] : previous) done.insert(print);
    keep_scan_locked(*shared, rule, previous, stop);
  }
  while (shared->sleeper->sleep_for(shared->interval, stop)) {
    auto current = hot_folders::fingerprints(rule.watch);
    hot_folders::DoneSet done;
    {
      std::lock_guard lock(shared->mutex);
      if (auto it = shared->done.find(rule.id); it != shared->done.end()) done = it->second;
      keep_scan_locked(*shared, rule, current, stop);
    }
    auto ready = hot_folders::ready(previous, current, done);
    if (!ready.empty()) process(shared, rule, ready, current, stop);
    previous = std::move(current);
  }
}

void HotFolders::keep_scan_locked(Shared& shared, const HotFolderRule& rule, const hot_folders::Scan& scan,
                                  std::stop_token stop) {
  // A poller that was asked to stop (under this lock) may already have a successor.
  if (!stop.stop_requested()) shared.scans[rule.id] = LastScan{rule.watch, scan};
}

void HotFolders::process(const std::shared_ptr<Shared>& shared, const HotFolderRule& rule,
                         const std::vector<fs::path>& ready, const hot_folders::Scan& current, std::stop_token stop) {
  {
    std::lock_guard lock(shared->mutex);
    auto& done = shared->done[rule.id];
    for (const auto& path : ready) done.insert(current.at(path));
  }
  std::error_code ec;
  fs::create_directories(rule.output, ec);
  if (ec || !fs::is_directory(rule.output, ec)) {
    shared->set_activity(rule.id, kOutputGone);
    return;
  }
  auto result = shared->runner->run(ready, rule.operations, rule.options, rule.output, stop);
  {
    // An output folder that is the watched folder must not feed the rule its own results.
    std::lock_guard lock(shared->mutex);
    auto& done = shared->done[rule.id];
    // A run cut short (its rule changed, the computer was signed out) hands back the files it
    // did not finish: the rule's next poller runs them.
    if (stop.stop_requested())
      for (const auto& item : result.items)
        if (!finished(item))
          if (auto it = current.find(item.file.path); it != current.end()) done.erase(it->second);
    for (const auto& path : result.written) {
      if (!fs::equivalent(path.parent_path(), rule.watch, ec)) continue;
      if (auto print = hot_folders::fingerprint(path)) done.insert(*print);
    }
  }
  if (stop.stop_requested()) return;
  shared->set_activity(rule.id, fmt::format("{}: {} file{}, {}", local_hours_minutes(), ready.size(),
                                            ready.size() == 1 ? "" : "s", quick_run::summary(result)));
  std::lock_guard lock(shared->on_run_mutex);
  if (!shared->on_run) return;
  try {
    shared->on_run(rule, result);
  } catch (const std::exception& e) {
    // The rule goes on being polled whatever its owner did with one run.
    logger()->error("the on-run callback of hot folder {} failed: {}", rule.id.hyphenated(), e.what());
  }
}

}  // namespace narv::core
