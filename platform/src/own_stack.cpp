#include "narv/platform/own_stack.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

namespace narv::runtime {

namespace {
struct Job {
  const std::function<void()>* body;
  std::exception_ptr failure;
};
}  // namespace

void run_on_own_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  Job job{&body, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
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

}  // namespace narv::runtime
