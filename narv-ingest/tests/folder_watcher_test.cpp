#include "narv/ingest/folder_watcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "narv/testing/temp_dir.hpp"
#include "narv/testing/wait_limit.hpp"

namespace narv::ingest {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts callbacks and lets a test wait for the n-th.
class Calls {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool wait_for(int n, std::chrono::milliseconds limit = narv::testing::kWaitLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// A sleep that lasts until the test lets it end (or the watcher stops), recording what was asked.
class HeldSleeper : public runtime::Sleeper {
 public:
  bool sleep_for(runtime::Duration d, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    waits_.push_back(d);
    changed_.notify_all();
    auto ticket = waits_.size();
    return changed_.wait(lock, stop, [&] { return released_ >= ticket; });
  }
  // Waits until the n-th sleep has been asked for.
  bool wait_for_sleeps(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, narv::testing::kWaitLimit, [&] { return waits_.size() >= n; });
  }
  void release_one() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  std::vector<runtime::Duration> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<runtime::Duration> waits_;
  std::size_t released_ = 0;
};

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A look for a callback that must never come, where nothing the watcher does could show that it
// will not: no event reaches it at all. It can only fail on a fault, never on a slow machine (a
// slow one merely looks less long).
constexpr auto kNeverLook = 400ms;

TEST(FolderWatcher, ReadingFilesNeverCallsBack) {
  testing::TempDir dir;
  auto file = dir.write("notes.txt", "hello");
  Calls calls;
  auto watcher = FolderWatcher::start({dir.path()}, 20ms, calls.callback());
  ASSERT_TRUE(watcher->watching());
  for (int i = 0; i < 5; ++i) {
    std::ifstream in(file);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "hello");
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) (void)entry.file_size();
  EXPECT_FALSE(calls.wait_for(1, kNeverLook));
}

TEST(FolderWatcher, ABurstOfWritesGivesOneCallbackAfterTheQuietTime) {
  testing::TempDir dir;
  Calls calls;
  auto sleeper = std::make_shared<HeldSleeper>();
  const auto debounce = 300ms;
  auto watcher = FolderWatcher::start({dir.path()}, debounce, calls.callback(), {.sleeper = sleeper});
  write_file(dir.path() / "file 0.txt", "text");
  // The first write starts the quiet time, which lasts until the test ends it: the rest of the
  // burst falls inside it however slow the machine is.
  ASSERT_TRUE(sleeper->wait_for_sleeps(1));
  for (int i = 1; i < 10; ++i) write_file(dir.path() / ("file " + std::to_string(i) + ".txt"), "text");
  EXPECT_EQ(sleeper->waits(), std::vector<runtime::Duration>{debounce});
  EXPECT_EQ(calls.count(), 0);
  sleeper->release_one();
  ASSERT_TRUE(calls.wait_for(1));

  // A change after the burst was taken gives the next callback, after its own quiet time.
  fs::remove(dir.path() / "file 3.txt");
  ASSERT_TRUE(sleeper->wait_for_sleeps(2));
  sleeper->release_one();
  EXPECT_TRUE(calls.wait_for(2));
}

TEST(FolderWatcher, EveryKindOfChangeIsSeen) {
  testing::TempDir dir;
  auto file = dir.write("a.txt", "a");
  fs::create_directory(dir.path() / "sub");
  Calls calls;
  auto watcher = FolderWatcher::start({dir.path()}, 10ms, calls.callback());
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"modified", [&] { write_file(file, "longer text"); }},
      {"renamed", [&] { fs::rename(file, dir.path() / "b.txt"); }},
      {"attributes", [&] { fs::permissions(dir.path() / "b.txt", fs::perms::owner_read); }},
      {"removed", [&] { fs::remove(dir.path() / "b.txt"); }},
      {"created below", [&] { write_file(dir.path() / "sub" / "c.txt", "c"); }},
      {"moved below", [&] { fs::rename(dir.path() / "sub" / "c.txt", dir.path() / "sub" / "d.txt"); }},
  };
  for (const auto& [name, change] : changes) {
    int before = calls.count();
    change();
    EXPECT_TRUE(calls.wait_for(before + 1)) << name;
  }
}

TEST(FolderWatcher, FoldersMadeLaterAreWatchedToo) {
  testing::TempDir dir;
  Calls calls;
  auto watcher = FolderWatcher::start({dir.path()}, 10ms, calls.callback());
  fs::create_directories(dir.path() / "new" / "deeper");
  ASSERT_TRUE(calls.wait_for(1));
  int before = calls.count();
  write_file(dir.path() / "new" / "deeper" / "x.txt", "x");
  EXPECT_TRUE(calls.wait_for(before + 1));
  EXPECT_TRUE(watcher->watching());
}

TEST(FolderWatcher, LinksAreNotFollowedSoALoopEndsTheWalk) {
  testing::TempDir dir;
  testing::TempDir outside;
  fs::create_directory(dir.path() / "sub");
  fs::create_directory_symlink(dir.path(), dir.path() / "sub" / "up");
  fs::create_directory_symlink(outside.path(), dir.path() / "elsewhere");
  Calls calls;
  auto watcher = FolderWatcher::start({dir.path()}, 10ms, calls.callback());
  EXPECT_TRUE(watcher->watching());
  write_file(outside.path() / "far.txt", "far");
  EXPECT_FALSE(calls.wait_for(1, kNeverLook));
}

TEST(FolderWatcher, AMissingFolderFallsBackToThePeriodWhateverTheOthersDo) {
  testing::TempDir dir;
  auto sleeper = std::make_shared<HeldSleeper>();
  Calls calls;
  auto watcher = FolderWatcher::start({dir.path(), dir.path() / "missing"}, 2s, calls.callback(),
                                      {.period = 300s, .sleeper = sleeper});
  EXPECT_FALSE(watcher->watching());
  ASSERT_TRUE(sleeper->wait_for_sleeps(1));
  // Changes in watched folders do not bring the callback forward: the period is the only road
  // to it, as the waits below, in their order, show.
  write_file(dir.path() / "new.txt", "a change");
  EXPECT_EQ(calls.count(), 0);

  sleeper->release_one();  // the period
  ASSERT_TRUE(sleeper->wait_for_sleeps(2));
  sleeper->release_one();  // the quiet time
  ASSERT_TRUE(calls.wait_for(1));
  ASSERT_TRUE(sleeper->wait_for_sleeps(3));
  EXPECT_EQ(sleeper->waits(), (std::vector<runtime::Duration>{300s, 2s, 300s}));
  EXPECT_EQ(calls.count(), 1);
}

TEST(FolderWatcher, WithEverythingWatchedNothingHappensWithoutChanges) {
  testing::TempDir dir;
  auto sleeper = std::make_shared<HeldSleeper>();
  Calls calls;
  auto watcher = FolderWatcher::start({dir.path()}, 2s, calls.callback(), {.sleeper = sleeper});
  EXPECT_TRUE(watcher->watching());
  // No period: the first wait the task asks for is the quiet time of the first change.
  write_file(dir.path() / "a.txt", "a");
  ASSERT_TRUE(sleeper->wait_for_sleeps(1));
  EXPECT_EQ(sleeper->waits(), std::vector<runtime::Duration>{2s});
  EXPECT_EQ(calls.count(), 0);
}

TEST(FolderWatcher, NoFoldersCountsAsWatching) {
  Calls calls;
  auto watcher = FolderWatcher::start({}, 10ms, calls.callback());
  EXPECT_TRUE(watcher->watching());
}

TEST(FolderWatcher, NothingCallsBackOnceDestroyed) {
  testing::TempDir dir;
  Calls calls;
  auto sleeper = std::make_shared<HeldSleeper>();
  auto watcher = FolderWatcher::start({dir.path()}, 2s, calls.callback(), {.sleeper = sleeper});
  write_file(dir.path() / "a.txt", "a");
  ASSERT_TRUE(sleeper->wait_for_sleeps(1));  // in the quiet time of a pending change
  watcher.reset();                           // ends the held quiet time: the sleeper sees the stop, nothing else does
  // Once destroyed, its threads are gone: no callback can come, whatever happens after.
  sleeper->release_one();
  write_file(dir.path() / "b.txt", "b");
  EXPECT_EQ(calls.count(), 0);
}

}  // namespace
}  // namespace narv::ingest
