#include "narv/platform/runtime.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "narv/testing/wait_limit.hpp"

#include "narv/testing/wait_limit.hpp"

using namespace narv::runtime;
using namespace std::chrono_literals;

TEST(Runtime, SpawnedTaskGivesItsResultAndRethrowsItsFailure) {
  Pool pool(Pool::Kind::Elastic, 1);
  auto ok = pool.spawn([] { return 41 + 1; });
  auto bad = pool.spawn([]() -> int { throw std::runtime_error("no"); });
  EXPECT_EQ(ok.get(), 42);
  EXPECT_THROW(bad.get(), std::runtime_error);
}

TEST(Runtime, ElasticPoolRunsWaitingTasksSideBySide) {
  // Two tasks that wait for each other finish only when both run at once.
  Pool pool(Pool::Kind::Elastic, 1);
  Channel<int> a, b;
  auto first = pool.spawn([&] {
    a.send(1);
    return b.recv();
  });
  auto second = pool.spawn([&] {
    b.send(2);
    return a.recv();
  });
  EXPECT_EQ(first.get(), 2);
  EXPECT_EQ(second.get(), 1);
}

TEST(Runtime, StopEndsASleepAndAReceiveEarly) {
  Pool pool(Pool::Kind::Elastic, 1);
  Channel<int> never;
  auto sleeping = pool.spawn([](std::stop_token stop) { return real_sleeper()->sleep_for(1h, stop); });
  auto receiving = pool.spawn([&](std::stop_token stop) { return never.recv(stop).has_value(); });
  std::this_thread::sleep_for(20ms);
  sleeping.request_stop();
  receiving.request_stop();
  ASSERT_TRUE(sleeping.wait_for(narv::testing::kWaitLimit));
  ASSERT_TRUE(receiving.wait_for(narv::testing::kWaitLimit));
  EXPECT_FALSE(sleeping.get());
  EXPECT_FALSE(receiving.get());
}

TEST(Runtime, RecordingSleeperRemembersWaitsWithoutWaiting) {
  RecordingSleeper sleeper;
  int hooked = 0;
  sleeper.on_sleep([&](Duration) { ++hooked; });
  EXPECT_TRUE(sleeper.sleep_for(5s));
  EXPECT_TRUE(sleeper.sleep_for(2s));
  EXPECT_EQ(sleeper.waits(), (std::vector<Duration>{5s, 2s}));
  EXPECT_EQ(hooked, 2);
}

TEST(Runtime, ClosedChannelDrainsThenEnds) {
  Channel<int> channel;
  channel.send(1);
  channel.close();
  EXPECT_FALSE(channel.send(2));
  EXPECT_EQ(channel.recv(), 1);
  EXPECT_EQ(channel.recv(), std::nullopt);
}

TEST(Runtime, AnyStopIsRequestedByEachOfItsTokens) {
  for (int which = 0; which < 3; ++which) {
    std::stop_source sources[3];
    AnyStop any{sources[0].get_token(), sources[1].get_token(), sources[2].get_token()};
    EXPECT_FALSE(any.token().stop_requested());
    sources[which].request_stop();
    EXPECT_TRUE(any.token().stop_requested()) << which;
  }
  std::stop_source early;
  early.request_stop();
  AnyStop already{std::stop_token(), early.get_token()};
  EXPECT_TRUE(already.token().stop_requested());
}

// The owner's end: every job is stopped, waited for and gone with what it held, and nothing
// starts afterwards.
TEST(Runtime, AGroupStopsAndJoinsItsJobsAndTheirCaptures) {
  Pool pool(Pool::Kind::Elastic, 1);
  TaskGroup group;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  Channel<int> started;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.post(pool, [held, &started, &ended](std::stop_token stop) {
      started.send(1);
      real_sleeper()->sleep_for(1h, stop);
      ++ended;
    }));
  }
  held.reset();
  for (int i = 0; i < 3; ++i) started.recv();
  group.stop_and_join();
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(watch.expired());  // the captures went before the join returned
  EXPECT_TRUE(group.stopping());

  auto refused = std::make_shared<int>(0);
  std::weak_ptr<int> dropped = refused;
  EXPECT_FALSE(group.post(pool, [refused](std::stop_token) { ADD_FAILURE() << "ran after the end"; }));
  refused.reset();
  EXPECT_TRUE(dropped.expired());
}

// An owner whose last reference goes inside one of its own jobs ends there: the join waits for
// the other jobs, not for itself.
TEST(Runtime, AJoinFromInsideTheGroupWaitsForTheOthersOnly) {
  Pool pool(Pool::Kind::Elastic, 1);
  TaskGroup group;
  Channel<int> other_started;
  std::atomic<bool> other_ended{false};
  group.post(pool, [&](std::stop_token stop) {
    other_started.send(1);
    real_sleeper()->sleep_for(1h, stop);
    other_ended = true;
  });
  other_started.recv();
  std::promise<bool> joined;
  auto result = joined.get_future();
  group.post(pool, [&, group](std::stop_token) {
    group.stop_and_join();
    joined.set_value(other_ended);
  });
  ASSERT_EQ(result.wait_for(narv::testing::kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(result.get());
  group.stop_and_join();
}

TEST(Runtime, PartsRunOnceEachAndEndWhileThePoolIsBusy) {
  // The pool's only worker is held until the parts have ended: the caller runs them all.
  Pool pool(Pool::Kind::Fixed, 1);
  Channel<int> release;
  auto held = pool.spawn([&] { return release.recv(); });
  std::vector<std::atomic<int>> runs(7);
  run_parts(pool, runs.size(), [&](std::size_t part) { ++runs[part]; });
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  // A failing part ends the call with its exception, once every other part has run.
  for (auto& r : runs) r = 0;
  EXPECT_THROW(run_parts(pool, runs.size(),
                         [&](std::size_t part) {
                           ++runs[part];
                           if (part == 2) throw std::runtime_error("part 2");
                         }),
               std::runtime_error);
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  release.send(1);
  EXPECT_EQ(held.get(), 1);
  // With the worker free the parts are shared, and each still runs once.
  for (auto& r : runs) r = 0;
  run_parts(pool, runs.size(), [&](std::size_t part) { ++runs[part]; });
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}
