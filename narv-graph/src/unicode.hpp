#pragma once
// Unicode services on UTF-8 text, by ICU's tables: character classes, full lower-case mapping,
// trimming and extended grapheme clusters. Ill-formed sequences read as U+FFFD.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/brkiter.h>

namespace narv::graph::unicode {

// The text without leading and trailing White_Space characters. Invalid bytes are not space.
std::string_view trim_white_space(std::string_view text);

bool is_valid_utf8(std::string_view text);

bool is_white_space(char32_t c);  // the White_Space property
bool is_alphabetic(char32_t c);   // the Alphabetic property
bool is_numeric(char32_t c);      // general category Nd, Nl or No
// Letters (the Alphabetic property) and numbers (general category N).
bool is_alphanumeric(char32_t c);

// Calls `visit(code_point, begin, end)` for each character; an ill-formed sequence is visited
// as U+FFFD.
template <class F>
void for_each_code_point(std::string_view text, F&& visit);

// The character at `at`, moving `at` past it.
char32_t next_code_point(std::string_view text, std::size_t& at);
// The character that ends at `at`, moving `at` to its start.
char32_t previous_code_point(std::string_view text, std::size_t& at);
std::size_t length(std::string_view text);  // in Unicode scalar values

std::string lower(std::string_view text);  // the full mapping, without locale rules

// Splits text into extended grapheme clusters. Holds one break iterator, so keep an instance
// around where many texts are split; not for use by two threads at once.
class GraphemeSplitter {
 public:
  GraphemeSplitter();
  ~GraphemeSplitter();
  GraphemeSplitter(const GraphemeSplitter&) = delete;
  GraphemeSplitter& operator=(const GraphemeSplitter&) = delete;

  std::vector<std::string> split(std::string_view text);

 private:
  std::unique_ptr<icu::BreakIterator> breaks_;
};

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
