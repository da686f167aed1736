#pragma once
// Unicode character tests on UTF-8 text, by ICU's tables.
#include <string_view>

namespace narv::graph::unicode {

// The text without leading and trailing White_Space characters. Invalid bytes are not space.
std::string_view trim_white_space(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Letters (the Alphabetic property) and numbers (general category N).
bool is_alphanumeric(char32_t c);

// Calls `visit(code_point, begin, end)` for each character; an ill-formed sequence is visited
// as U+FFFD.
template <class F>
void for_each_code_point(std::string_view text, F&& visit);

// The character at `at`, moving `at` past it.
char32_t next_code_point(std::string_view text, std::size_t& at);

template <class F>
void for_each_code_point(std::string_view text, F&& visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t begin = at;
    char32_t c = next_code_point(text, at);
    visit(c, begin, at);
  }
}

}  // namespace narv::graph::unicode
