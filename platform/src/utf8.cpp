/*
 * Checks, decodes, encodes, trims and lowercases UTF-8 held in plain byte strings. Validation is
 * strict and written by hand, while the walking functions go through ICU and read ill-formed bytes
 * as U+FFFD instead of failing. Walkers share one convention: a byte index is passed by reference
 * and moved past the code point just read, forwards or backwards, so lengths and cuts count code
 * points, not bytes.
 */
#include "narv/platform/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace narv::platform::utf8 {

// Gives the byte length of the well-formed sequence starting at `at`, or 0 if there is none. `at`
// must lie inside the text, as the first byte is read unchecked.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  unsigned char c = byte(0);
  if (c < 0x80) return 1;
  // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and 0xF5
  // upwards would pass U+10FFFF, so none of them may lead.
  std::size_t len = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  // Must come before the loop, which reads up to len - 1 bytes further on.
  if (len == 0 || at + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k)
    if ((byte(k) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
  if (c == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && byte(1) < 0x90) return 0;   // overlong
  if (c == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
  return len;
}

bool is_valid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t len = sequence_length(text, at);
    if (len == 0) return false;
    at += len;
  }
  return true;
}

// Valid text comes back byte for byte; otherwise the trip through UTF-16 puts U+FFFD in place of
// ill-formed sequences.
std::string lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
  return out;
}

// Expects a Unicode scalar value, as surrogates and larger values are not filtered out. U+20AC
// takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<int32_t>(text.size()), c);
  at = static_cast<std::size_t>(i);
  // ICU reports an ill-formed sequence as a negative value, yet the index has still moved, so
  // loops over bad input end.
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

char32_t previous_code_point(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(bytes, 0, i, c);
  at = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) next_code_point(text, at);
  return count;
}

// The ellipsis comes on top of the limit: cutting "abcd" to 3 gives "abc…", four characters, while
// "abc" stays as it is.
std::string cut(std::string_view text, std::size_t characters) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < characters && at < text.size(); ++count) next_code_point(text, at);
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "\u2026";
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_white_space(std::string_view text) {
  // From both ends inwards, so that a long text costs only its white-space margins.
  std::size_t first = 0;
  while (first < text.size()) {
    // Decodes on a trial index, so the character that ends the margin stays in the result.
    std::size_t at = first;
    if (!is_white_space(next_code_point(text, at))) break;
    first = at;
  }
  std::size_t last = text.size();
  // Stopping at `first` keeps the passes from crossing; text of white space alone gives an empty
  // view.
  while (last > first) {
    std::size_t at = last;
    if (!is_white_space(previous_code_point(text, at))) break;
    last = at;
  }
  return text.substr(first, last - first);
}

std::string lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char b : text) ascii = ascii && b < 0x80;
  std::string out;
  if (ascii) {  // the common case, without a round trip through UTF-16
    out.reserve(text.size());
    for (char b : text) out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    return out;
  }
  auto wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same on every machine; under a Turkish locale "I" would
  // become a dotless "ı".
  wide.toLower(icu::Locale::getRoot());
  wide.toUTF8String(out);
  return out;
}

}  // namespace narv::platform::utf8
