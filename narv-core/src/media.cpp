#include "narv/core/media.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "narv/platform/files.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/process.hpp"

namespace narv::core::media {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<double> read_seconds(std::string text) {
  auto begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos) return std::nullopt;
  auto end = text.size();
  while (end > begin && is_space(text[end - 1])) --end;
  const char* first = text.data() + begin;
  const char* last = text.data() + end;
  if (first != last && *first == '+') ++first;
  double value = 0;
  // from_chars ignores the locale: ffprobe always writes a "." before the fraction.
  auto [stop, error] = std::from_chars(first, last, value);
  if (error != std::errc() || stop != last) return std::nullopt;
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> measure(const std::filesystem::path& path, std::stop_token stop) {
  auto program = process::find_program("ffprobe");
  if (!program) return std::nullopt;
  // An absolute path keeps a name that begins with "-" from reading as an option, and one
  // holding ":" from reading as a protocol.
  std::error_code ec;
  auto file = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  // ffprobe would wait for ever on a FIFO nobody writes to: only regular files are measured.
  if (!platform::files::open_regular(file)) return std::nullopt;
  try {
    auto output = process::run(
        *program,
        {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", file.string()},
        {}, stop);
    if (stop.stop_requested()) return std::nullopt;
    return read_seconds(std::move(output.out));
  } catch (const std::exception& e) {
    log::get("narv_core::media")->warn("ffprobe could not be run: {}", e.what());
    return std::nullopt;
  }
}

Probe ffprobe() {
  return [](const std::filesystem::path& path, std::stop_token stop) { return measure(path, std::move(stop)); };
}

}  // namespace narv::core::media
