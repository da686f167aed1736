#pragma once
// Character classes of the finding rules, by the Unicode properties (ICU), never the C locale;
// and the small text steps they share.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>

#include "narv/platform/utf8.hpp"

namespace narv::ingest::chars {

namespace utf8 = platform::utf8;

inline bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isalpha(static_cast<UChar32>(c));
}
inline bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_isupper(static_cast<UChar32>(c));
}
inline bool is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_islower(static_cast<UChar32>(c));
}
inline bool is_digit(char32_t c) {  // any decimal digit
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_isdigit(static_cast<UChar32>(c));
}
inline bool is_letter_or_digit(char32_t c) { return is_letter(c) || is_digit(c); }
inline bool is_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return utf8::is_white_space(c);
}

// Calls visit(code_point, begin, end) for each character; ASCII without a call out of line.
template <class F>
void for_each(std::string_view text, F&& visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t begin = at;
    auto byte = static_cast<unsigned char>(text[at]);
    char32_t c = byte < 0x80 ? (++at, char32_t(byte)) : utf8::next_code_point(text, at);
    visit(c, begin, at);
  }
}

// The text without the characters at either end for which keep(c) is false.
template <class Keep>
std::string_view trim_unless(std::string_view text, Keep keep) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t at = begin;
    auto byte = static_cast<unsigned char>(text[at]);
    char32_t c = byte < 0x80 ? (++at, char32_t(byte)) : utf8::next_code_point(text, at);
    if (keep(c)) break;
    begin = at;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t at = end;
    auto byte = static_cast<unsigned char>(text[at - 1]);
    char32_t c = byte < 0x80 ? (--at, char32_t(byte)) : utf8::previous_code_point(text, at);
    if (keep(c)) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

inline char32_t first_character(std::string_view text) {
  if (text.empty()) return U'\0';
  if (static_cast<unsigned char>(text[0]) < 0x80) return static_cast<unsigned char>(text[0]);
  std::size_t at = 0;
  return utf8::next_code_point(text, at);
}

// In characters, for the well-formed texts the rules work on.
inline std::size_t length(std::string_view text) {
  std::size_t n = 0;
  for (char b : text) n += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
  return n;
}

inline std::string lower(std::string_view text) {
  for (char b : text)
    if (static_cast<unsigned char>(b) >= 0x80) return utf8::lower(text);
  std::string out(text);
  for (char& b : out)
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
  return out;
}

// The pieces between single blanks; two blanks in a row leave an empty piece.
inline std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto blank = text.find(' ', start);
    out.push_back(text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) return out;
    start = blank + 1;
  }
}

template <class Words>
std::string join(const Words& words, std::string_view separator = " ") {
  std::string out;
  bool first = true;
  for (const auto& w : words) {
    if (!first) out += separator;
    out += w;
    first = false;
  }
  return out;
}

// The text itself when it is well-formed UTF-8, else its lossy reading (U+FFFD for each
// ill-formed stretch), as documents are read.
inline std::string_view well_formed(std::string_view text, std::string& storage) {
  if (utf8::is_valid(text)) return text;
  storage = utf8::lossy(text);
  return storage;
}

}  // namespace narv::ingest::chars
