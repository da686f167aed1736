#pragma once
// The few Unicode services the graph needs, over UTF-8 text: character classes, full lower-case
// mapping, trimming and extended grapheme clusters. Invalid UTF-8 reads as U+FFFD.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/brkiter.h>

namespace narv::graph::unicode {

// Decodes the code point at `at` and moves `at` past it; a bad sequence gives U+FFFD.
char32_t next(std::string_view text, std::size_t& at);
// Decodes the code point that ends at `at` and moves `at` to its start.
char32_t previous(std::string_view text, std::size_t& at);
std::size_t length(std::string_view text);  // in Unicode scalar values

bool is_white_space(char32_t c);    // the White_Space property
bool is_alphabetic(char32_t c);     // the Alphabetic property
bool is_numeric(char32_t c);        // general category Nd, Nl or No
bool is_alphanumeric(char32_t c);

std::string lower(std::string_view text);          // full mapping, no locale rules
std::string_view trim(std::string_view text);      // White_Space at both ends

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

}  // namespace narv::graph::unicode
