/*
 * Makes bytes well-formed UTF-8 by a round trip through UTF-16, where ICU puts U+FFFD for
 * ill-formed sequences.
 */
#include "narv/graph/text.hpp"

#include <unicode/unistr.h>

namespace narv::graph::text {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
  return out;
}

}  // namespace narv::graph::text
