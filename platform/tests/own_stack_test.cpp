#include "narv/platform/own_stack.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

using namespace narv::runtime;

namespace {

struct Priority {
  int policy;
  int nice;
  bool operator==(const Priority&) const = default;
};

Priority this_thread_priority() {
  return {sched_getscheduler(0), getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))};
}

// Background work gets the priority of its level, on its own thread only: its caller (a pool
// thread that later serves a query) keeps the priority it had.
TEST(OwnThread, BackgroundWorkRunsAtItsLevelsPriorityAndItsCallerKeepsItsOwn) {
  struct Case {
    Background level;
    Priority inside;
  };
  for (const Case& c : {Case{Background::Gentle, {SCHED_OTHER, 10}}, Case{Background::Low, {SCHED_BATCH, 19}},
                        Case{Background::Idle, {SCHED_IDLE, 19}}}) {
    SCOPED_TRACE(static_cast<int>(c.level));
    const Priority caller = this_thread_priority();
    Priority inside{};
    pid_t worker = 0;
    run_in_background(
        [&] {
          inside = this_thread_priority();
          worker = gettid();
        },
        c.level);
    EXPECT_EQ(inside, c.inside);
    EXPECT_NE(worker, gettid());
    EXPECT_EQ(this_thread_priority(), caller);
  }
}

TEST(OwnThread, WhatTheBodyThrowsIsThrownToTheCaller) {
  EXPECT_THROW(run_in_background([] { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_THROW(run_on_own_stack(1u << 20, [] { throw std::runtime_error("no"); }), std::runtime_error);
}

}  // namespace
