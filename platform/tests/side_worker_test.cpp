#include "narv/platform/side_worker.hpp"

#include <sched.h>
#include <sys/utsname.h>

#include <cstdio>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace narv::runtime;

namespace {

cpu_set_t this_threads_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return set;
}

// This thread's slice in nanoseconds, where the kernel reports it.
std::optional<long long> this_threads_slice() {
  std::ifstream sched("/proc/thread-self/sched");
  for (std::string line; std::getline(sched, line);)
    if (line.rfind("se.slice", 0) == 0) return std::stoll(line.substr(line.find(':') + 1));
  return std::nullopt;
}

// A job outlasting the scheduler's default slice would yield its processor, at the slice's end,
// to idle-policy work queued there.
TEST(SideWorker, JobsRunInSlicesLongerThanTheDefault) {
  utsname system{};
  uname(&system);
  int major = 0, minor = 0;
  std::sscanf(system.release, "%d.%d", &major, &minor);
  if (major * 1000 + minor < 6012) GTEST_SKIP() << "kernels before 6.12 give every thread the same slice";
  SideWorker worker;
  const auto job = worker.spawn([] { return this_threads_slice(); }).get();
  if (!job) GTEST_SKIP() << "the kernel doesn't tell a thread's slice";
  EXPECT_EQ(*job, 20'000'000);
}

// The caller keeps its processor, busy beside the job until the job has seen where it runs: a
// job started on it would wait there behind the caller. Once running, the job has all of its
// caller's processors, and so have the threads it makes.
TEST(SideWorker, AJobStartsOffItsCallersProcessorAndThenHasAllOfTheCallers) {
  const cpu_set_t allowed = this_threads_processors();
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "this process may run on one processor only";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two), ++taken;

  struct Seen {
    int processor = -1;
    cpu_set_t own, made;
  };
  // On a thread of its own, so that narrowing the caller's processors leaves the test's alone.
  std::thread caller([&] {
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    SideWorker worker;
    for (int job = 0, compared = 0; job < 200 && compared < 10; ++job) {
      std::atomic<bool> seen{false};
      const int before = sched_getcpu();
      auto task = worker.spawn([&] {
        Seen s;
        s.processor = sched_getcpu();
        seen = true;
        s.own = this_threads_processors();
        std::thread([&] { s.made = this_threads_processors(); }).join();
        return s;
      });
      const int after = sched_getcpu();
      while (!seen) {
      }
      const Seen s = task.get();
      if (before != after) continue;  // the caller moved while it started the job
      ++compared;
      EXPECT_NE(s.processor, before);
      EXPECT_TRUE(CPU_EQUAL(&s.own, &two));
      EXPECT_TRUE(CPU_EQUAL(&s.made, &two));
    }
  });
  caller.join();
}

// A caller that waits for its job at once leaves the worker all of its processors, also while
// an earlier job holds the worker: the one the caller frees by waiting is the job's best.
TEST(SideWorker, AJobItsCallerAwaitsKeepsAllOfTheCallersProcessors) {
  const cpu_set_t allowed = this_threads_processors();
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "this process may run on one processor only";
  SideWorker worker;
  std::atomic<pid_t> thread{0};
  std::atomic<bool> release{false};
  auto held = worker.spawn_awaited([&] {
    thread = gettid();
    while (!release) std::this_thread::yield();
    return 0;
  });
  while (thread == 0) std::this_thread::yield();
  auto awaited = worker.spawn_awaited([] { return this_threads_processors(); });
  cpu_set_t queued;
  CPU_ZERO(&queued);
  const int read = sched_getaffinity(thread, sizeof queued, &queued);
  release = true;
  held.get();
  const cpu_set_t own = awaited.get();
  ASSERT_EQ(read, 0);
  EXPECT_TRUE(CPU_EQUAL(&queued, &allowed));
  EXPECT_TRUE(CPU_EQUAL(&own, &allowed));
}

}  // namespace
