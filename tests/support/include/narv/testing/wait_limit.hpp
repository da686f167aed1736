#pragma once
// How long a test waits for something that must come before it calls the wait a hang. It is no
// guess at how long the work takes: every wait ends the moment its event, request, file or state
// is there, so the limit can be generous enough for a loaded two-core machine and still end a test
// that truly hangs well before ctest's limit for a whole test. Every wait of the C++ tests takes
// it from here.
#include <chrono>
#include <thread>

namespace narv::testing {

inline constexpr std::chrono::seconds kWaitLimit{120};

// Polls `ready` until it holds; false when the limit passed first. Only for a state that no
// event announces (another process's file, a reference count): anything that signals is waited
// for through its signal.
template <class Ready>
bool eventually(Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace narv::testing
