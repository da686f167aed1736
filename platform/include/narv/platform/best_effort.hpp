#pragma once
// Work whose failure is dropped on purpose, and dropped by name: the caller says why losing it is
// fine, and what was dropped is logged at debug (target "narv_platform::best_effort") with that
// reason, so that no failure vanishes without a trace.
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace narv::platform {

// Catches every exception, also those that are no std::exception.
struct AnyFailure {};

namespace detail {
// Only running out of memory makes it throw.
void log_dropped(std::string_view why, std::string_view what);
}  // namespace detail

// Runs `work`. A `Failure` it throws (std::exception and its kin by default) is logged and
// dropped; anything else goes on up. Gives whether the work ran through, or for work with a
// result the result, none when it failed. `why` says why the failure may be dropped, as in
// best_effort("an old log file stays for the next start", ...).
template <class Failure = std::exception, class Work>
auto best_effort(std::string_view why, Work&& work) {
  using Result = std::invoke_result_t<Work&>;
  using Out = std::conditional_t<std::is_void_v<Result>, bool, std::optional<std::decay_t<Result>>>;
  auto run = [&]() -> Out {
    if constexpr (std::is_void_v<Result>) {
      work();
      return true;
    } else {
      return Out(work());
    }
  };
  if constexpr (std::is_same_v<Failure, AnyFailure>) {
    try {
      return run();
    } catch (const std::exception& e) {
      detail::log_dropped(why, e.what());
    } catch (...) {
      detail::log_dropped(why, "a failure that is no std::exception");
    }
  } else {
    static_assert(std::is_base_of_v<std::exception, Failure>, "a dropped failure says what it was");
    try {
      return run();
    } catch (const Failure& e) {
      detail::log_dropped(why, e.what());
    }
  }
  return Out{};
}

}  // namespace narv::platform
