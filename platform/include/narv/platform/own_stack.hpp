#pragma once
// Running one piece of work on a thread of its own: with a stack of a chosen size, for code whose
// recursion goes deeper than a pool thread's stack allows, or at background priority, for work
// that must give way to whatever the user is waiting for.
#include <cstddef>
#include <functional>

namespace narv::runtime {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it; whatever it throws
// is thrown again here. Throws std::system_error when the thread cannot be made.
void run_on_own_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Gives the calling thread the lowest priority a thread may take without privilege (the batch
// policy at niceness 19), so that any thread of normal priority wanting its processor gets it.
// It lasts for the thread's life: lowering a priority needs no privilege, raising it again does,
// so only threads made for background work may call this.
void make_this_thread_background();

// Runs `body` on a new thread of background priority (above) and waits for it; whatever it
// throws is thrown again here. Throws std::system_error when the thread cannot be made.
void run_in_background(const std::function<void()>& body);

}  // namespace narv::runtime
