/*
 * Maps the option enums to the words the service uses and back, with one list of words per enum.
 * Both directions treat an enumerator's number as its index in the list, so each enum must count
 * from 0 without gaps and in the order of its list.
 */
#include "narv/api/options.hpp"

#include <array>
#include <vector>

namespace narv::api {
namespace {

// Index 1 is "medium": to_string of the enumerator numbered 1 gives that word, and reading the
// word gives that enumerator. Reordering a list silently changes meanings.
const std::vector<std::string_view> kSummaryLengths{"short", "medium", "long"};
const std::vector<std::string_view> kPiiGroups{"common_pii", "personal_identifiers", "financial", "government_ids",
                                               "online_identifiers"};
const std::vector<std::string_view> kAudioModes{"bleep", "mute"};
const std::vector<std::string_view> kImageStyles{"solid", "pixelate"};

}  // namespace

// at() throws std::out_of_range for an enumerator that has no word in the list.
std::string_view to_string(SummaryLength v) { return kSummaryLengths.at(static_cast<std::size_t>(v)); }
std::string_view to_string(PiiGroup v) { return kPiiGroups.at(static_cast<std::size_t>(v)); }
std::string_view to_string(AudioMode v) { return kAudioModes.at(static_cast<std::size_t>(v)); }
std::string_view to_string(ImageStyle v) { return kImageStyles.at(static_cast<std::size_t>(v)); }

SummaryLength read_summary_length(const json::Node& n) {
  return static_cast<SummaryLength>(json::read_variant(n, kSummaryLengths));
}
PiiGroup read_pii_group(const json::Node& n) { return static_cast<PiiGroup>(json::read_variant(n, kPiiGroups)); }
AudioMode read_audio_mode(const json::Node& n) { return static_cast<AudioMode>(json::read_variant(n, kAudioModes)); }
ImageStyle read_image_style(const json::Node& n) {
  return static_cast<ImageStyle>(json::read_variant(n, kImageStyles));
}

}  // namespace narv::api
