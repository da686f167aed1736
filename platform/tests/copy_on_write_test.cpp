#include "narv/platform/copy_on_write.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "narv/testing/wait_limit.hpp"

namespace narv::platform {
namespace {

TEST(CopyOnWrite, CopiesShareTheValueUntilOneChangesItsOwn) {
  CopyOnWrite<std::string> first(std::string("pond"));
  CopyOnWrite<std::string> second = first;
  EXPECT_EQ(&first.get(), &second.get());

  second.writable() += "s";
  EXPECT_EQ(*first, "pond");
  EXPECT_EQ(*second, "ponds");
  EXPECT_NE(&first.get(), &second.get());

  // Each alone now: a change is made in place.
  const std::string* held = &second.get();
  second.writable() += "!";
  EXPECT_EQ(&second.get(), held);
  first = std::move(second);
  EXPECT_EQ(*first, "ponds!");
  EXPECT_EQ(&first.get(), held);
}

TEST(CopyOnWrite, AnEmptyCopyReadsAsTheDefaultUntilChanged) {
  CopyOnWrite<std::vector<int>> empty;
  CopyOnWrite<std::vector<int>> other = empty;
  EXPECT_TRUE(empty->empty());
  other.writable().push_back(1);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(*other, std::vector<int>{1});
}

// A copy read and dropped on another thread, then the value changed in place here: the thread
// sanitizer build reports the write as a race unless the count of holders orders the reader's
// reads before it. The flag is relaxed so that it orders nothing itself.
TEST(CopyOnWrite, AValueChangedOnceItsOtherReadersLetGoIsChangedAfterTheirReads) {
  for (int round = 0; round < 20; ++round) {
    CopyOnWrite<std::vector<int>> value(std::vector<int>(1000, 1));
    std::atomic<bool> dropped{false};
    std::atomic<int> sum{0};
    std::jthread reader([copy = value, &dropped, &sum]() mutable {
      sum.store(std::accumulate(copy->begin(), copy->end(), 0), std::memory_order_relaxed);
      copy = {};
      dropped.store(true, std::memory_order_relaxed);
    });
    ASSERT_TRUE(narv::testing::eventually([&] { return dropped.load(std::memory_order_relaxed); }));
    const std::vector<int>* held = &value.get();
    std::vector<int>& mine = value.writable();
    EXPECT_EQ(&mine, held);
    std::fill(mine.begin(), mine.end(), 2);
    reader.join();
    EXPECT_EQ(sum.load(), 1000);
  }
}

}  // namespace
}  // namespace narv::platform
