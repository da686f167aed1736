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

// How far below the work of normal priority a background thread goes. No level needs
// privilege, and none can be left: lowering a priority needs none, raising it again does.
enum class Background {
  // The normal policy at niceness 10: a thread of normal priority that wakes takes the processor
  // from it, and beside such threads it still keeps about a tenth of a processor (their weights
  // are 1,024 to its 110), so work that must finish some day goes on beside ordinary load.
  Gentle,
  // The batch policy at niceness 19: any thread of normal priority wanting the processor gets
  // it, at the latest when this thread's slice ends.
  Low,
  // The idle policy: the processor goes at once to any other thread that wakes on it, and the
  // scheduler places a waking thread on a processor running only such threads as on an idle
  // one. For work that only processors nobody else wants should serve, and that holds nothing
  // other threads wait for: under other load it may get no processor for long.
  Idle,
};

// Gives the calling thread the priority of `level` for the rest of its life, so only threads
// made for background work may call this.
void make_this_thread_background(Background level = Background::Low);

// Runs `body` on a new thread of background priority (above) and waits for it; whatever it
// throws is thrown again here. Throws std::system_error when the thread cannot be made.
void run_in_background(const std::function<void()>& body, Background level = Background::Low);

}  // namespace narv::runtime
