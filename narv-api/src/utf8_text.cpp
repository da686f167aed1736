/*
 * Copies valid UTF-8 unchanged and sends other bytes through ICU's UTF-16 and back, which puts in
 * the replacement characters.
 */
#include "utf8_text.hpp"

#include <unicode/unistr.h>

#include "narv/platform/json.hpp"

namespace narv::api {

std::string lossy_utf8(std::string_view bytes) {
  if (json::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
  return out;
}

}  // namespace narv::api
