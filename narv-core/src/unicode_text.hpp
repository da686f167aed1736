#pragma once
// Unicode services over UTF-8 text.
#include <string>
#include <string_view>

namespace narv::core::unicode {

// Full Unicode lower-casing; bytes that are not valid UTF-8 become U+FFFD.
std::string lower_case(std::string_view utf8);

}  // namespace narv::core::unicode
