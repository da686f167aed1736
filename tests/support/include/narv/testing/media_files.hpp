#pragma once
// Real media files for tests, made by ffmpeg.
#include <filesystem>
#include <string>

namespace narv::testing {

// Writes a test-pattern video of `seconds` seconds (`ffmpeg -f lavfi -i testsrc -t N`) into
// `folder` and returns its path. Throws std::runtime_error when ffmpeg is missing or fails.
std::filesystem::path make_test_clip(const std::filesystem::path& folder, const std::string& name = "clip.mp4",
                                     int seconds = 2);

}  // namespace narv::testing
