#pragma once
// Text helpers of the pond library that need Unicode data.
#include <string>
#include <string_view>

namespace narv::graph::text {

// The text as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Full Unicode lower-case mapping (language-neutral).
std::string lower(std::string_view utf8);

}  // namespace narv::graph::text
