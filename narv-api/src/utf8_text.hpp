#pragma once
#include <string>
#include <string_view>

namespace narv::api {

// The bytes read as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace narv::api
