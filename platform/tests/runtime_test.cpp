#include "narv/platform/runtime.hpp"

#include <atomic>

#include <gtest/gtest.h>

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
  auto first = pool.spawn([&] { a.send(1); return b.recv(); });
  auto second = pool.spawn([&] { b.send(2); return a.recv(); });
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
