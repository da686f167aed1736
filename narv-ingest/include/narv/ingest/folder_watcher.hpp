#pragma once
// Watches a pond's folders through inotify and calls back once a burst of changes has gone quiet.
// When a folder cannot be watched the watcher calls back on a fixed period instead, so the pond is
// still refreshed. Symbolic links are never followed: the pond's reading ignores them too, and a
// link back up the tree would make the recursion endless.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "narv/platform/runtime.hpp"

namespace narv::ingest {

struct WatchOptions {
  // Between callbacks while watching does not work.
  runtime::Duration period = std::chrono::seconds(300);
  // Serves the period and the debounce (tests hold them instead of waiting).
  std::shared_ptr<runtime::Sleeper> sleeper = runtime::real_sleeper();
};

class FolderWatcher {
 public:
  using Options = WatchOptions;

  // Starts watching; never fails. `on_change` runs on the watcher's own thread and must return
  // at once (start the work it asks for elsewhere).
  static std::unique_ptr<FolderWatcher> start(const std::vector<std::filesystem::path>& folders,
                                              runtime::Duration debounce, std::function<void()> on_change,
                                              Options options = {});

  // Stops the task, then removes the watch; no callback runs once this returns.
  ~FolderWatcher();

  // Whether inotify watches every folder (otherwise the period drives the callbacks).
  bool watching() const;

  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

 private:
  struct State;
  explicit FolderWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace narv::ingest
