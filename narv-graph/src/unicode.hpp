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

bool is_white_space(char32_t c);  // the White_Space property
bool is_alphabetic(char32_t c);   // the Alphabetic property
bool is_numeric(char32_t c);      // general category Nd, Nl or No
// Letters (the Alphabetic property) and numbers (general category N).
bool is_alphanumeric(char32_t c);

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

}  // namespace narv::graph::unicode
