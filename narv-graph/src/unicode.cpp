#include "unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace narv::graph::unicode {

char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<int32_t>(text.size()), c);
  at = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t at = 0, size = static_cast<int32_t>(text.size());
  while (at < size) {
    UChar32 c;
    U8_NEXT(bytes, at, size, c);
    if (c < 0) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t first = text.size(), last = 0;
  for_each_code_point(text, [&](char32_t c, std::size_t begin, std::size_t end) {
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) return;
    if (first == text.size()) first = begin;
    last = end;
  });
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

bool is_alphanumeric(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace narv::graph::unicode
