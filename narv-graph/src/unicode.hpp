#pragma once
// Unicode services on UTF-8 text, by ICU's tables: character classes and extended grapheme
// clusters; ill-formed sequences read as U+FFFD. Encoding, white space and lower case are in
// narv/platform/utf8.hpp.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/brkiter.h>

namespace narv::graph::unicode {

bool is_alphabetic(char32_t c);  // the Alphabetic property
bool is_numeric(char32_t c);     // general category Nd, Nl or No
// Letters (the Alphabetic property) and numbers (general category N).
bool is_alphanumeric(char32_t c);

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
