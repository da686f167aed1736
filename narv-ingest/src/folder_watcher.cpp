/*
 * Gathers changes in folder trees that come close together into one call of on_change. start sets
 * inotify watches on the trees and starts two threads: the reader turns events into signals and
 * watches new subfolders, and the task waits for a signal, lets the debounce time pass and runs
 * the callback. When a folder can't be watched, working is false and the task goes by a timer
 * instead. Both threads use State through a raw pointer, so its destructor joins them before it
 * closes the descriptors.
 */
#include "narv/ingest/folder_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "narv/platform/log.hpp"

namespace narv::ingest {
namespace fs = std::filesystem;

namespace {

// Pure reads (open, read, close) are not subscribed, so they never wake the watcher.
constexpr std::uint32_t kChanges = IN_CREATE | IN_MODIFY | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_MOVE_SELF | IN_ATTRIB;

std::shared_ptr<spdlog::logger> logger() {
  static auto log = narv::log::get("narv_ingest::watcher");
  return log;
}

}  // namespace

struct FolderWatcher::State {
  runtime::Duration debounce;
  std::function<void()> on_change;
  Options options;

  int inotify = -1;
  int wake = -1;  // an eventfd that ends the reader's poll
  std::atomic<bool> working{true};
  runtime::Channel<std::monostate> changes;

  std::mutex watches_lock;  // the reader adds watches for new subfolders while start adds the first
  struct Watch {
    fs::path folder;
    std::pair<dev_t, ino_t> identity;
  };
  // Both change under watches_lock and hold the same folders while it is free: watches finds the
  // folder for an event's descriptor, and watched tells by device and inode whether a folder
  // already has a watch.
  std::map<int, Watch> watches;
  std::set<std::pair<dev_t, ino_t>> watched;

  std::jthread task;
  std::jthread reader;

  ~State() {
    // The task first, so that no callback can run once the watch is gone.
    if (task.joinable()) {
      task.request_stop();
      task.join();
    }
    // The reader sleeps in poll without a timeout, where a stop request alone would not reach it,
    // so the eventfd wakes it. The descriptors are closed after the join because the reader uses
    // them until then.
    if (reader.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
      reader.join();
    }
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }

  void signal() { changes.send(std::monostate{}); }

  enum class Added { Yes, Before, Failed };

  // Watches `folder` and every folder below it; false when any of them could not be watched.
  // `follow_top` lets a pond's own folder be a link the user chose; nothing below it is followed,
  // and a folder reached a second time (a bind mount of its own parent) is not walked again.
  bool watch_tree(const fs::path& folder, bool follow_top) {
    // The watch is set before the folder is listed, so a subfolder made in between shows up in the
    // listing or as an event; if it is both, the second attempt gets Before.
    auto top = watch_one(folder, follow_top);
    if (top == Added::Failed) return false;
    if (top == Added::Before) return true;
    bool all = true;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
      if (ec) return false;
      std::error_code type_ec;
      if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) {
        it.disable_recursion_pending();
        continue;
      }
      auto added = watch_one(it->path(), false);
      if (added == Added::Failed) all = false;
      if (added != Added::Yes) it.disable_recursion_pending();
    }
    // A failed increment moves the iterator to the end, so the loop stops without its own check
    // and the error is seen here.
    return all && !ec;
  }

  Added watch_one(const fs::path& folder, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st)) != 0) return Added::Failed;
    std::uint32_t mask = kChanges | IN_ONLYDIR | IN_EXCL_UNLINK | (follow ? 0u : IN_DONT_FOLLOW);
    std::lock_guard lock(watches_lock);
    std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};
    // inotify returns the same descriptor for an inode it already watches, so a second path would
    // overwrite the first in watches. The identity is claimed before the call and given back if
    // that fails.
    if (!watched.insert(identity).second) return Added::Before;
    int wd = ::inotify_add_watch(inotify, folder.c_str(), mask);
    if (wd < 0) {
      watched.erase(identity);
      logger()->debug("cannot watch a folder (errno {})", errno);
      return Added::Failed;
    }
    watches[wd] = {folder, identity};
    return Added::Yes;
  }

  void read_events(std::stop_token stop) {
    alignas(inotify_event) char buffer[16 * 1024];
    pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
    while (!stop.stop_requested()) {
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t n = ::read(inotify, buffer, sizeof buffer);
      if (n <= 0) continue;  // errors of the watch are dropped
      for (char* at = buffer; at < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        handle(*event);
      }
    }
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_IGNORED) {
      // The folder is gone; one made again at the same place gets a new watch.
      std::lock_guard lock(watches_lock);
      auto found = watches.find(event.wd);
      if (found != watches.end()) {
        watched.erase(found->second.identity);
        watches.erase(found);
      }
    }
    bool new_folder = (event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) && event.len > 0;
    if (new_folder) {
      fs::path parent;
      {
        std::lock_guard lock(watches_lock);
        auto found = watches.find(event.wd);
        if (found != watches.end()) parent = found->second.folder;
      }
      // What was put into the folder before its watch existed raises no event: watch_tree finds
      // the subfolders, and the signal below covers the files. If a watch fails, working is
      // cleared before that signal, which wakes a task waiting in recv so that its next round uses
      // the timer.
      if (!parent.empty() && !watch_tree(parent / event.name, false)) working = false;
    }
    signal();
  }

  void run(std::stop_token stop) {
    for (;;) {
      if (working) {
        if (!changes.recv(stop)) return;
      } else if (!options.sleeper->sleep_for(options.period, stop)) {
        return;
      }
      // Signals that arrive during this wait are drained below and share one callback. The drain
      // comes before the callback, so a change made while it runs stays queued and leads to
      // another call.
      if (!options.sleeper->sleep_for(debounce, stop)) return;
      while (changes.try_recv()) {
      }
      try {
        on_change();
      } catch (const std::exception& e) {
        logger()->warn("a folder change callback failed: {}", e.what());
      } catch (...) {
        logger()->warn("a folder change callback failed");
      }
    }
  }
};

FolderWatcher::FolderWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
FolderWatcher::~FolderWatcher() = default;

bool FolderWatcher::watching() const { return state_->working; }

std::unique_ptr<FolderWatcher> FolderWatcher::start(const std::vector<fs::path>& folders, runtime::Duration debounce,
                                                    std::function<void()> on_change, Options options) {
  auto state = std::make_unique<State>();
  state->debounce = debounce;
  state->on_change = std::move(on_change);
  state->options = std::move(options);
  if (!state->options.sleeper) state->options.sleeper = runtime::real_sleeper();

  state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool working = state->inotify >= 0 && state->wake >= 0;
  if (working) {
    for (const auto& folder : folders) {
      // One failed tree doesn't end the loop: the other folders still get their watches, though
      // the task then goes by the timer.
      if (!state->watch_tree(folder, true)) working = false;
    }
    // State keeps its heap address when the unique_ptr moves into the FolderWatcher, so this
    // pointer stays valid for the threads.
    auto* raw = state.get();
    state->reader = std::jthread([raw](std::stop_token stop) { raw->read_events(stop); });
  } else {
    logger()->warn("folders cannot be watched (errno {}); they are read again every {} s", errno,
                   std::chrono::duration_cast<std::chrono::seconds>(state->options.period).count());
  }
  state->working = working;
  auto* raw = state.get();
  state->task = std::jthread([raw](std::stop_token stop) { raw->run(stop); });
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(state)));
}

}  // namespace narv::ingest
