#pragma once
// UTF-8 text: which bytes are well formed, code points one at a time, the lossy reading that
// replaces what is ill-formed by U+FFFD, white space and lower case by ICU's tables.
#include <cstddef>
#include <string>
#include <string_view>

namespace narv::platform::utf8 {

// Length of the well-formed sequence that starts at `at` (1 to 4), or 0 when none starts there
// (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, a cut sequence).
std::size_t sequence_length(std::string_view text, std::size_t at);

bool is_valid(std::string_view text);

// The bytes read as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD; valid text
// comes back as it is.
std::string lossy(std::string_view bytes);

// Appends the encoding of a Unicode scalar value.
void append(std::string& out, char32_t code_point);

// The character at `at`, moving `at` past it; an ill-formed sequence reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& at);
// The character that ends at `at`, moving `at` to its start.
char32_t previous_code_point(std::string_view text, std::size_t& at);
std::size_t length(std::string_view text);  // in characters, as next_code_point reads them
// The text's first `characters` characters and "…" when it has more; a shorter text as it is.
std::string cut(std::string_view text, std::size_t characters);

// Calls `visit(code_point, begin, end)` for each character, as next_code_point reads them.
template <class F>
void for_each_code_point(std::string_view text, F&& visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t begin = at;
    char32_t c = next_code_point(text, at);
    visit(c, begin, at);
  }
}

bool is_white_space(char32_t c);  // the Unicode White_Space property
// The text without leading and trailing White_Space characters. Invalid bytes are not space.
std::string_view trim_white_space(std::string_view text);

// The full Unicode lower-case mapping, without locale rules; ill-formed bytes become U+FFFD.
std::string lower(std::string_view text);

}  // namespace narv::platform::utf8
