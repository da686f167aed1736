#pragma once
// Base64 in the standard alphabet with "=" padding (RFC 4648 section 4).
#include <optional>
#include <string>
#include <string_view>

namespace narv::platform {

// Always padded to a multiple of four characters.
std::string encode_base64(std::string_view bytes);

// Only the canonical encoding decodes: length a multiple of four, "=" only as the final one or
// two characters, nothing outside the alphabet (no line breaks, spaces or "-" and "_"), and the
// unused low bits of the last symbol zero. None otherwise. The empty text gives zero bytes.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace narv::platform
