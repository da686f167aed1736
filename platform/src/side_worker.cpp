#include "narv/platform/side_worker.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace narv::runtime {

namespace {

// Longer than a job of this worker runs (a query's inference takes a few milliseconds). The
// scheduler's default slice is about 3 ms: a job that outlasts it beside a thread of the idle
// policy, queued on the same processor, is found ahead of its share at the slice's end and
// yields the processor to that thread until the next tick, several milliseconds. A slice is
// only how long a thread may run before the scheduler picks again; its share stays the same.
constexpr std::uint64_t kJobSliceNs = 20'000'000;

// The kernel's sched_attr, whose header can't be included beside glibc's <sched.h>.
struct SchedAttributes {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // a fair-policy thread's slice, since 6.12
  std::uint64_t deadline;
  std::uint64_t period;
};

// The thread keeps its policy and niceness (which the program's starter may have lowered).
// Best effort, and without privilege: kernels before 6.12 take the call and ignore the slice.
void run_in_long_slices() {
  SchedAttributes attributes{};
  if (syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0) return;
  attributes.size = sizeof attributes;
  attributes.flags = 0;
  attributes.runtime = kJobSliceNs;
  (void)syscall(SYS_sched_setattr, 0, &attributes, 0);
}

}  // namespace

SideWorker::SideWorker()
    : worker_(pool_
                  .spawn([] {
                    run_in_long_slices();
                    return gettid();
                  })
                  .get()) {}

SideWorker::~SideWorker() = default;

std::function<void()> SideWorker::leave_callers_processor() {
  cpu_set_t callers;
  CPU_ZERO(&callers);
  if (sched_getaffinity(0, sizeof callers, &callers) != 0) return [] {};
  const int here = sched_getcpu();
  if (here >= 0 && here < CPU_SETSIZE && CPU_ISSET(here, &callers) && CPU_COUNT(&callers) > 1) {
    cpu_set_t others = callers;
    CPU_CLR(here, &others);
    // Best effort: where the system refuses, the job runs wherever the scheduler puts it.
    (void)sched_setaffinity(worker_, sizeof others, &others);
  }
  return [callers] { (void)sched_setaffinity(0, sizeof callers, &callers); };
}

}  // namespace narv::runtime
