#include "narv/platform/own_stack.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace narv::runtime {

namespace {
struct Job {
  const std::function<void()>* body;
  std::exception_ptr failure;
};

// 0 for the default stack.
void run_on_new_thread(std::size_t stack_bytes, const std::function<void()>& body) {
  Job job{&body, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = stack_bytes ? pthread_attr_setstacksize(&attr, stack_bytes) : 0;
  pthread_t thread{};
  if (rc == 0)
    rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
          auto* j = static_cast<Job*>(data);
          try {
            (*j->body)();
          } catch (...) {
            j->failure = std::current_exception();
          }
          return nullptr;
        },
        &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "couldn't start a thread");
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
}
}  // namespace

void run_on_own_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  run_on_new_thread(stack_bytes, body);
}

void make_this_thread_background(Background level) {
  // Each is best effort: a system refusing one still leaves the others, and the work runs
  // either way. The batch policy keeps the thread from preempting others when it wakes; it is
  // the fallback where the idle policy is refused.
  const auto id = static_cast<id_t>(gettid());
  if (level == Background::Gentle) {
    (void)setpriority(PRIO_PROCESS, id, std::max(10, getpriority(PRIO_PROCESS, id)));
    return;
  }
  sched_param param{};
  param.sched_priority = 0;
  if (level != Background::Idle || sched_setscheduler(0, SCHED_IDLE, &param) != 0)  // 0: this thread
    (void)sched_setscheduler(0, SCHED_BATCH, &param);
  (void)setpriority(PRIO_PROCESS, id, 19);
}

void run_in_background(const std::function<void()>& body, Background level) {
  run_on_new_thread(0, [&] {
    make_this_thread_background(level);
    body();
  });
}

}  // namespace narv::runtime
