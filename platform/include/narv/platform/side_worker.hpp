#pragma once
// A worker for jobs that their caller starts and then works beside until it needs the result (a
// question's vector made while its words are looked up). Each job starts on another processor
// than its caller's: left to the scheduler, a woken worker often lands on its waker's processor
// and waits there behind it, though another is free (a kernel told nothing of caches shared
// between processors doesn't look for an idle one on a wake-up, and a processor running only
// idle-policy work never pulls a waiting thread to itself). And its jobs run in long slices, so
// that idle-policy work sharing their processor never takes a turn in the middle of one.
#include <functional>
#include <type_traits>
#include <utility>

#include <sys/types.h>

#include "narv/platform/runtime.hpp"

namespace narv::runtime {

class SideWorker {
 public:
  SideWorker();
  ~SideWorker();  // runs what is queued, then joins the worker
  SideWorker(const SideWorker&) = delete;
  SideWorker& operator=(const SideWorker&) = delete;

  // Runs `f()` on the worker, one job at a time, in the order spawned. The job may use the
  // caller's processors, and starts off the one the caller runs on when it has others.
  template <class F>
  auto spawn(F&& f) {
    return pool_.spawn([settle = leave_callers_processor(), fn = std::forward<F>(f)]() mutable {
      settle();
      return fn();
    });
  }
  // The same for a caller that waits for the job at once: the job starts where the wake puts
  // it, mostly the processor the caller gives up by waiting. Sent elsewhere, it met the threads
  // it hands work to on the processor they had kept (a model's pool threads) and shared it with
  // them while the caller's stood idle.
  template <class F>
  auto spawn_awaited(F&& f) {
    return pool_.spawn(std::forward<F>(f));
  }

 private:
  // Keeps the worker off the calling thread's processor for the wake that follows; the
  // function returned, run by the job, gives the worker back all of the caller's processors
  // (once it runs elsewhere, so it stays there), which threads the job makes inherit.
  std::function<void()> leave_callers_processor();

  Pool pool_{Pool::Kind::Fixed, 1};
  pid_t worker_;
};

}  // namespace narv::runtime
