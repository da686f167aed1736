#pragma once
// The option kinds shared by service requests, settings, run options, batch options, hot-folder
// rules and page payloads. Each travels as one fixed string everywhere.
#include <string_view>

#include "narv/platform/json.hpp"

namespace narv::api {

enum class SummaryLength { Short, Medium, Long };
enum class PiiGroup { CommonPii, PersonalIdentifiers, Financial, GovernmentIds, OnlineIdentifiers };
enum class AudioMode { Bleep, Mute };
enum class ImageStyle { Solid, Pixelate };

// The written form: "medium", "common_pii", "bleep", "solid", ...
std::string_view to_string(SummaryLength v);
std::string_view to_string(PiiGroup v);
std::string_view to_string(AudioMode v);
std::string_view to_string(ImageStyle v);

// Readers: the string must be one of the kind's values exactly; anything else fails with
// "unknown variant `x`, expected one of `short`, `medium`, `long`" (positioned).
SummaryLength read_summary_length(const json::Node& n);
PiiGroup read_pii_group(const json::Node& n);
AudioMode read_audio_mode(const json::Node& n);
ImageStyle read_image_style(const json::Node& n);

}  // namespace narv::api
