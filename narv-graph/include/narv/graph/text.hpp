#pragma once
// Text as the pond library stores it.
#include <string>
#include <string_view>

namespace narv::graph::text {

// The text as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace narv::graph::text
