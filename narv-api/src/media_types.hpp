#pragma once
#include <optional>
#include <string_view>

namespace narv::api::media_types {

// The first media type of an extension (without the dot, any letter case), or none.
std::optional<std::string_view> for_extension(std::string_view extension);

// True for "type/subtype" made of HTTP token characters.
bool is_media_type(std::string_view text);

}  // namespace narv::api::media_types
