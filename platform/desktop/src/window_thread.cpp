/*
 * With NARV_CHECKS defined, ends the program when window-layer code breaks a rule, printing the
 * caller's place and the rule to stderr first. The checks share one stored thread id, so
 * record_window_thread must run on the window thread before any assert_window_thread.
 */
#include "narv/desktop/window_thread.hpp"

#ifdef NARV_CHECKS
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace narv::desktop {

namespace {

// What the checks compare with; a release build keeps nothing.
std::atomic<std::thread::id>& window_thread() {
  static std::atomic<std::thread::id> id;
  return id;
}

[[noreturn]] void stop(const char* what, const std::source_location& where) {
  std::fprintf(stderr, "%s:%u: %s: %s\n", where.file_name(), unsigned(where.line()), where.function_name(), what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void record_window_thread() { window_thread().store(std::this_thread::get_id()); }

void assert_window_thread(std::source_location caller) {
  const std::thread::id recorded = window_thread().load();
  // A default id names no thread, so it marks that nothing was recorded yet.
  if (recorded == std::thread::id()) stop("called before the window layer was made", caller);
  if (recorded != std::this_thread::get_id()) stop("called off the window thread", caller);
}

void assert_rule(bool kept, const char* rule, std::source_location where) {
  if (!kept) stop(rule, where);
}

}  // namespace narv::desktop
#endif
