/*
 * Lower-cases UTF-8 text through ICU, with the root locale so that the result doesn't depend on
 * the user's language.
 */
#include "unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace narv::core::unicode {

std::string lower_case(std::string_view utf8) {
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::string out;
  text.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace narv::core::unicode
