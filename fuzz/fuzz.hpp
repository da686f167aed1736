#pragma once
// Every target defines LLVMFuzzerTestOneInput. A reader's thrown errors are answers, not faults:
// only a crash, a sanitizer report or a broken invariant (FUZZ_CHECK) is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

inline std::string_view fuzz_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Runs a reader and swallows the errors it reports by throwing.
template <class F>
void fuzz_quietly(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}
