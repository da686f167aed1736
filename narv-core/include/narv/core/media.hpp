#pragma once
// The media duration probe: the length of a video or audio file, read by ffprobe.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

namespace narv::core::media {

// The media length in seconds: ffprobe's format duration when it is a finite number above 0,
// else none (no ffprobe, no number, or a file it cannot read). Blocks until ffprobe ends; a stop
// request ends it early with none.
std::optional<double> measure(const std::filesystem::path& path, std::stop_token stop = {});

// How the batch is given the probe, so that tests can answer without a child program.
using Probe = std::function<std::optional<double>(const std::filesystem::path&, std::stop_token)>;

// The probe above as a Probe.
Probe ffprobe();

}  // namespace narv::core::media
