#pragma once
#include <string>
#include <string_view>

namespace narv::platform {

// The bytes as UTF-8 text, each invalid sequence (its longest valid-looking start, or one byte)
// replaced by U+FFFD, as browsers decode.
std::string utf8_lossy(std::string_view bytes);

}  // namespace narv::platform
