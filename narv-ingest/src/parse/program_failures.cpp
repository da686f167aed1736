/*
 * Turns a child program's end into a ParseError that is returned, not thrown, so the caller
 * chooses when to throw it.
 */
#include "program_failures.hpp"

#include "narv/platform/utf8.hpp"

namespace narv::ingest::local {

std::string describe(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  auto plural = [](long long n, const char* unit) { return std::to_string(n) + " " + unit + (n == 1 ? "" : "s"); };
  // Only exact multiples take the larger unit: 90000 gives "90 seconds", 1500 stays "1500 ms", and
  // zero, which divides evenly, stays "0 ms".
  if (ms > 0 && ms % 60000 == 0) return plural(ms / 60000, "minute");
  if (ms > 0 && ms % 1000 == 0) return plural(ms / 1000, "second");
  return std::to_string(ms) + " ms";
}

ParseError stopped_or_late(const std::string& program, std::chrono::milliseconds time_limit,
                           const std::stop_token& stop) {
  // A stop request is told first, even when the time limit has passed too.
  if (stop.stop_requested()) return ParseError::failed(program + " was stopped");
  return ParseError::failed(program + " took longer than " + describe(time_limit) + " and was stopped");
}

ParseError unsuccessful(std::string_view error) {
  if (error.empty()) return ParseError::failed("it failed");
  // Without a newline, find gives npos and the whole text is kept.
  auto line = error.substr(0, error.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return ParseError::failed(platform::utf8::lossy(line));
}

}  // namespace narv::ingest::local
