/*
 * Makes a short test-pattern video with ffmpeg and returns its absolute path, or throws when
 * ffmpeg is absent or fails.
 */
#include "narv/testing/media_files.hpp"

#include <chrono>
#include <stdexcept>

#include "narv/platform/process.hpp"
#include "narv/testing/wait_limit.hpp"

namespace narv::testing {

std::filesystem::path make_test_clip(const std::filesystem::path& folder, const std::string& name, int seconds) {
  auto ffmpeg = process::find_program("ffmpeg");
  if (!ffmpeg) throw std::runtime_error("ffmpeg is not installed");
  auto path = std::filesystem::absolute(folder / name);
  process::Options options;
  options.time_limit = kWaitLimit;
  // -y replaces an existing file of that name, and -nostdin keeps ffmpeg from reading the
  // terminal. With seconds at 3 the arguments end in "-t 3" and the path, whose extension decides
  // the container.
  auto out = process::run(*ffmpeg,
                          {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc", "-t",
                           std::to_string(seconds), path.string()},
                          options);
  if (out.exit_status != 0) throw std::runtime_error("ffmpeg failed: " + out.err);
  return path;
}

}  // namespace narv::testing
