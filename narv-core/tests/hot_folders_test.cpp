#include "narv/core/hot_folders.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <set>
#include <thread>

#include "batch_testing.hpp"
#include "narv/testing/wait_limit.hpp"

using namespace narv;
using namespace narv::core;
using namespace narv::core::testing;
namespace fs = std::filesystem;

namespace {

// A sleep that lasts until the test lets the poller scan once more; or, free running, the
// real time asked, counted.
class StepSleeper : public runtime::Sleeper {
 public:
  explicit StepSleeper(bool free_running = false) : free_running_(free_running) {}

  bool sleep_for(runtime::Duration d, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++asleep_;
    sleepers_.insert(std::this_thread::get_id());
    changed_.notify_all();
    if (free_running_) return !changed_.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
    changed_.wait(lock, stop, [&] { return released_ > taken_; });
    if (stop.stop_requested()) return false;
    ++taken_;
    return true;
  }
  // Waits until the poller has gone to sleep `count` times in all.
  bool wait_asleep(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, narv::testing::kWaitLimit, [&] { return asleep_ >= count; });
  }
  // Waits until `pollers` pollers have each gone to sleep, their first look taken: one poller
  // sleeping twice while another has not yet begun counts once.
  bool wait_each_asleep(std::size_t pollers) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, narv::testing::kWaitLimit, [&] { return sleepers_.size() >= pollers; });
  }
  // One scan: wakes the poller and waits until it sleeps again, its scan and run done.
  bool scan() {
    int target;
    {
      std::lock_guard lock(mutex_);
      target = asleep_ + 1;
      ++released_;
    }
    changed_.notify_all();
    return wait_asleep(target);
  }

 private:
  bool free_running_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int asleep_ = 0, released_ = 0, taken_ = 0;
  std::set<std::thread::id> sleepers_;
};

// Holds the service's extraction of one file until the test opens it; a call stopped meanwhile
// fails, as a request cut short does.
class Gate {
 public:
  Gate(FakeNarvService& service, std::string file) {
    service.on_call([this, file](const narv::testing::Call& call, std::stop_token stop) {
      if (call.op != Op::extract || call.args.find(file) == std::string::npos) return;
      std::unique_lock lock(mutex_);
      if (changed_.wait(lock, stop, [&] { return open_; })) return;
      ++cut_;
      changed_.notify_all();
      throw api::NarvError::offline();
    });
  }
  // Waits until a held call was cut short.
  bool wait_cut() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, narv::testing::kWaitLimit, [&] { return cut_ > 0; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool open_ = false;
  int cut_ = 0;
};

class HotFolderTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeNarvService> service = std::make_shared<FakeNarvService>();
  TempFolder folder;
  fs::path watch = folder / "watch";
  fs::path output = folder / "output";
  std::shared_ptr<QuickRunner> runner = std::make_shared<QuickRunner>(
      service, folder / "working",
      std::make_shared<VideoJobRunner>(service, std::make_shared<runtime::RecordingSleeper>()),
      [](const fs::path&, std::stop_token) { return std::optional<double>(); });

  struct Run {
    std::string rule;
    std::vector<std::string> files;
  };
  std::mutex runs_mutex;
  std::condition_variable runs_changed;
  std::vector<Run> runs;

  HotFolderTest() {
    fs::create_directories(watch);
    service->answer_default<Op::extract>(std::vector<api::DocumentResult>(3, text_result({"text"})));
  }

  HotFolderRule rule(std::string name, const fs::path& from, const fs::path& to) {
    return HotFolderRule{platform::Uuid::random(), std::move(name), from, to, {Operation::Extract}, {}, true};
  }

  std::unique_ptr<HotFolders> open(std::shared_ptr<runtime::Sleeper> sleeper,
                                   std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    auto hot = std::make_unique<HotFolders>(folder / "config" / "hot-folders.json", runner, interval,
                                            std::move(sleeper));
    hot->set_on_run([this](const HotFolderRule& r, const QuickResult& result) {
      Run run{r.name, {}};
      for (const auto& item : result.items) run.files.push_back(item.file.filename);
      std::lock_guard lock(runs_mutex);
      runs.push_back(std::move(run));
      runs_changed.notify_all();
    });
    return hot;
  }

  std::vector<Run> runs_so_far() {
    std::lock_guard lock(runs_mutex);
    return runs;
  }
  bool wait_for_runs(std::size_t count) {
    std::unique_lock lock(runs_mutex);
    return runs_changed.wait_for(lock, narv::testing::kWaitLimit, [&] { return runs.size() >= count; });
  }
};

TEST(HotFolderScan, CountsSettledRegularFilesOnly) {
  TempFolder folder;
  for (auto name : {"report.pdf", "a.PART", "b.crdownload", "c.Download", ".hidden", "empty.txt"})
    write_text(folder / name, std::string(name) == "empty.txt" ? "" : "bytes");
  fs::create_directory(folder / "sub");
  write_text(folder / "sub" / "inner.pdf", "bytes");
  fs::create_symlink(folder / "report.pdf", folder / "link.pdf");
  // Reading a FIFO would wait for a writer for ever.
  ASSERT_EQ(::mkfifo((folder / "pipe.pdf").c_str(), 0600), 0);
  fs::create_symlink(folder / "pipe.pdf", folder / "pipe-link.pdf");
  auto first = hot_folders::fingerprints(folder.path());
  std::vector<std::string> names;
  for (const auto& [path, print] : first) names.push_back(print.name);
  EXPECT_EQ(names, (std::vector<std::string>{"empty.txt", "report.pdf"}));

  write_text(folder / "b.txt", "b");
  write_text(folder / "A.txt", "a");
  auto second = hot_folders::fingerprints(folder.path());
  EXPECT_EQ(hot_folders::ready(first, second, {}), std::vector<fs::path>{folder / "report.pdf"});
  auto third = hot_folders::fingerprints(folder.path());
  EXPECT_EQ(hot_folders::ready(second, third, {}),
            (std::vector<fs::path>{folder / "A.txt", folder / "b.txt", folder / "report.pdf"}));
  hot_folders::DoneSet done{third.at(folder / "report.pdf")};
  EXPECT_EQ(hot_folders::ready(second, third, done), (std::vector<fs::path>{folder / "A.txt", folder / "b.txt"}));
  EXPECT_TRUE(hot_folders::fingerprints(folder / "missing").empty());
}

TEST_F(HotFolderTest, RunsASettledFileOnceAndLeavesWhatWasThereAlone) {
  write_text(watch / "old.txt", "here before");
  auto sleeper = std::make_shared<StepSleeper>();
  auto hot = open(sleeper);
  auto r = rule("Inbox", watch, output);
  hot->add(r);
  ASSERT_TRUE(sleeper->wait_asleep(1));

  write_text(watch / "new.txt", "growing");
  ASSERT_EQ(::mkfifo((watch / "pipe.txt").c_str(), 0600), 0);
  ASSERT_TRUE(sleeper->scan());
  write_text(watch / "new.txt", "growing still");
  ASSERT_TRUE(sleeper->scan());
  EXPECT_TRUE(runs_so_far().empty());
  for (auto name : {"dl.part", "x.CRDOWNLOAD", "y.download", ".hidden"}) write_text(watch / name, "bytes");
  write_text(watch / "empty.txt", "");
  ASSERT_TRUE(sleeper->scan());  // new.txt has settled
  ASSERT_EQ(runs_so_far().size(), 1u);
  EXPECT_EQ(runs_so_far()[0].files, std::vector<std::string>{"new.txt"});
  EXPECT_TRUE(fs::exists(output / "new.md"));
  auto activity = hot->last_activity().at(r.id);
  EXPECT_TRUE(std::regex_match(activity, std::regex(R"(\d\d:\d\d: 1 file, 1 file saved)"))) << activity;

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sleeper->scan());
  EXPECT_EQ(runs_so_far().size(), 1u);

  // Two files ready together go in one run, sorted by their bytes; an edited old file runs too.
  write_text(watch / "b.txt", "b");
  write_text(watch / "A.txt", "a");
  write_text(watch / "old.txt", "edited since");
  ASSERT_TRUE(sleeper->scan());
  ASSERT_TRUE(sleeper->scan());
  ASSERT_EQ(runs_so_far().size(), 2u);
  EXPECT_EQ(runs_so_far()[1].files, (std::vector<std::string>{"A.txt", "b.txt", "old.txt"}));
  EXPECT_TRUE(std::regex_match(hot->last_activity().at(r.id), std::regex(R"(\d\d:\d\d: 3 files, 3 files saved)")));
  EXPECT_TRUE(fs::exists(watch / "new.txt"));  // sources stay where they are
}

TEST_F(HotFolderTest, ARuleWritingIntoItsWatchedFolderDoesNotFeedOnItsResults) {
  auto sleeper = std::make_shared<StepSleeper>();
  auto hot = open(sleeper);
  hot->add(rule("Same folder", watch, watch));
  ASSERT_TRUE(sleeper->wait_asleep(1));
  write_text(watch / "note.txt", "note");
  ASSERT_TRUE(sleeper->scan());
  ASSERT_TRUE(sleeper->scan());
  ASSERT_EQ(runs_so_far().size(), 1u);
  ASSERT_TRUE(fs::exists(watch / "note.md"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sleeper->scan());
  EXPECT_EQ(runs_so_far().size(), 1u);
  EXPECT_FALSE(fs::exists(watch / "note 2.md"));
}

TEST_F(HotFolderTest, AFailingOnRunCallbackDoesNotEndThePolling) {
  auto sleeper = std::make_shared<StepSleeper>();
  auto hot = open(sleeper);
  int calls = 0;
  hot->set_on_run([&](const HotFolderRule&, const QuickResult&) {
    ++calls;
    throw std::runtime_error("the pages are gone");
  });
  hot->add(rule("Inbox", watch, output));
  ASSERT_TRUE(sleeper->wait_asleep(1));
  write_text(watch / "first.txt", "first");
  ASSERT_TRUE(sleeper->scan());
  ASSERT_TRUE(sleeper->scan());
  ASSERT_TRUE(fs::exists(output / "first.md"));
  write_text(watch / "second.txt", "second");
  ASSERT_TRUE(sleeper->scan());
  ASSERT_TRUE(sleeper->scan());
  EXPECT_TRUE(fs::exists(output / "second.md"));
  EXPECT_EQ(calls, 2);
}

TEST_F(HotFolderTest, FoldersThatAreGoneAreSaidOnTheRule) {
  auto sleeper = std::make_shared<StepSleeper>();
  auto hot = open(sleeper);
  auto lost = rule("Lost", folder / "nowhere", output);
  write_text(folder / "blocker", "a file where the output folder should be");
  auto blocked = rule("Blocked", watch, folder / "blocker" / "out");
  hot->add(lost);
  hot->add(blocked);
  ASSERT_TRUE(sleeper->wait_asleep(1));
  write_text(watch / "a.txt", "a");
  ASSERT_TRUE(sleeper->scan());
  ASSERT_TRUE(sleeper->scan());
  EXPECT_TRUE(narv::testing::eventually([&] { return hot->last_activity().count(lost.id) > 0; }));
  auto activity = hot->last_activity();
  EXPECT_EQ(activity[lost.id], HotFolders::kWatchGone);
  EXPECT_EQ(activity[blocked.id], HotFolders::kOutputGone);
  EXPECT_TRUE(runs_so_far().empty());
}

TEST_F(HotFolderTest, ChangingOneRuleLeavesTheOtherRulesRunsGoing) {
  auto other_watch = folder / "other";
  fs::create_directories(other_watch);
  Gate gate(*service, "slow.txt");
  auto sleeper = std::make_shared<StepSleeper>(true);
  auto hot = open(sleeper);
  auto slow = rule("Slow", watch, output);
  auto other = rule("Other", other_watch, output);
  hot->add(slow);
  hot->add(other);
  ASSERT_TRUE(sleeper->wait_each_asleep(2));  // both pollers took their first look
  write_text(watch / "slow.txt", "slow");
  ASSERT_TRUE(service->wait_for_calls(Op::extract, 1));

  other.name = "Other, renamed";
  hot->update(other);
  gate.open();
  ASSERT_TRUE(wait_for_runs(1));
  EXPECT_EQ(runs_so_far()[0].rule, "Slow");
  EXPECT_TRUE(fs::exists(output / "slow.md"));
}

// An account refresh starts the hot folders after every run of the program's work: a poller whose
// rule did not change goes on as it was, so a file it has seen once is run at its next scan, and a
// run under way ends as it would have.
TEST_F(HotFolderTest, AStartLeavesThePollersOfUnchangedRulesAlone) {
  auto sleeper = std::make_shared<StepSleeper>();
  auto hot = open(sleeper);
  hot->add(rule("Inbox", watch, output));
  ASSERT_TRUE(sleeper->wait_asleep(1));
  write_text(watch / "dropped.txt", "dropped just before a refresh");
  ASSERT_TRUE(sleeper->scan());  // seen once
  hot->start();
  hot->start();
  ASSERT_TRUE(sleeper->scan());  // settled
  ASSERT_EQ(runs_so_far().size(), 1u);
  EXPECT_EQ(runs_so_far()[0].files, std::vector<std::string>{"dropped.txt"});
}

TEST_F(HotFolderTest, ARunUnderWayGoesOnThroughAStart) {
  Gate gate(*service, "slow.txt");
  auto sleeper = std::make_shared<StepSleeper>(true);
  auto hot = open(sleeper);
  hot->add(rule("Slow", watch, output));
  ASSERT_TRUE(sleeper->wait_asleep(1));
  write_text(watch / "slow.txt", "slow");
  ASSERT_TRUE(service->wait_for_calls(Op::extract, 1));
  hot->start();
  gate.open();
  ASSERT_TRUE(wait_for_runs(1));
  EXPECT_EQ(runs_so_far()[0].files, std::vector<std::string>{"slow.txt"});
  EXPECT_TRUE(fs::exists(output / "slow.md"));
}

// A poller that does start again (its rule changed, or the computer was signed out and in) takes up
// from its rule's last scan: the files that came while none polled, and those of the run it cut
// short, are run; what was run before is not run again.
TEST_F(HotFolderTest, ARestartedPollerRunsWhatCameMeanwhileAndWhatItsRunLeft) {
  write_text(watch / "old.txt", "here before");
  Gate gate(*service, "slow.txt");
  auto sleeper = std::make_shared<StepSleeper>(true);
  auto hot = open(sleeper);
  auto r = rule("Inbox", watch, output);
  hot->add(r);
  ASSERT_TRUE(sleeper->wait_asleep(1));
  write_text(watch / "slow.txt", "slow");
  ASSERT_TRUE(service->wait_for_calls(Op::extract, 1));
  write_text(watch / "meanwhile.txt", "came while the run was under way");
  r.name = "Inbox, renamed";
  hot->update(r);
  ASSERT_TRUE(gate.wait_cut());
  gate.open();
  EXPECT_TRUE(
      narv::testing::eventually([&] { return fs::exists(output / "slow.md") && fs::exists(output / "meanwhile.md"); }));

  hot->stop();  // a sign-out
  write_text(watch / "signed-out.txt", "came while no poller ran");
  hot->start();  // the next sign-in
  EXPECT_TRUE(narv::testing::eventually([&] { return fs::exists(output / "signed-out.md"); }));
  hot->shutdown();
  for (auto name : {"old", "slow", "meanwhile", "signed-out"})
    EXPECT_FALSE(fs::exists(output / (std::string(name) + " 2.md"))) << name;
  EXPECT_FALSE(fs::exists(output / "old.md"));
}

TEST_F(HotFolderTest, RulesAreSavedOnEveryChangeAndOnlyEnabledOnesArePolled) {
  auto path = folder / "config" / "hot-folders.json";
  auto hot = open(std::make_shared<StepSleeper>());
  auto a = rule("A", watch, output);
  auto b = rule("B", watch, output);
  b.enabled = false;
  hot->add(a);
  hot->add(b);
  EXPECT_TRUE(hot->is_active(a.id));
  EXPECT_FALSE(hot->is_active(b.id));
  EXPECT_FALSE(hot->is_active(platform::Uuid::random()));

  auto reopened = open(std::make_shared<StepSleeper>());
  EXPECT_EQ(reopened->rules(), (std::vector<HotFolderRule>{a, b}));

  b.enabled = true;
  hot->update(b);
  EXPECT_TRUE(hot->is_active(b.id));
  hot->remove(a.id);
  EXPECT_EQ(open(std::make_shared<StepSleeper>())->rules(), std::vector<HotFolderRule>{b});

  // Changes are made to the file as it is: one taken away holds no rules, and the poller of a
  // rule no longer there stops.
  fs::remove(path);
  hot->update(rule("Nobody", watch, output));  // a rule this service doesn't know: nothing saved
  EXPECT_FALSE(fs::exists(path));
  hot->remove(platform::Uuid::random());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(hot->rules().empty());
  EXPECT_FALSE(hot->is_active(b.id));
}

}  // namespace
