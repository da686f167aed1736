#pragma once
// Running one piece of work on a thread with a stack of a chosen size, for code whose recursion
// goes deeper than a pool thread's stack allows.
#include <cstddef>
#include <functional>

namespace narv::runtime {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it; whatever it throws
// is thrown again here. Throws std::system_error when the thread cannot be made.
void run_on_own_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace narv::runtime
