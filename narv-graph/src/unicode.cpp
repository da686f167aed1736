/*
 * Looks up character classes in ICU's tables and cuts text into grapheme clusters. A splitter
 * builds its break iterator once, and each split of non-empty text points it at that text.
 */
#include "unicode.hpp"

#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace narv::graph::unicode {

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

GraphemeSplitter::GraphemeSplitter() {
  UErrorCode status = U_ZERO_ERROR;
  // The root locale keeps the boundaries the same whatever the machine's default locale.
  breaks_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !breaks_) throw std::runtime_error("ICU has no grapheme cluster rules");
}

GraphemeSplitter::~GraphemeSplitter() = default;

std::vector<std::string> GraphemeSplitter::split(std::string_view text) {
  std::vector<std::string> clusters;
  if (text.empty()) return clusters;
  // The iterator keeps a reference to this string, so it has to live until the loop ends.
  auto wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  breaks_->setText(wide);
  int32_t start = breaks_->first();
  // Boundaries are UTF-16 offsets: e, U+0301, x gives 0, 2, 3, hence two clusters.
  for (int32_t end = breaks_->next(); end != icu::BreakIterator::DONE; start = end, end = breaks_->next()) {
    std::string cluster;
    wide.tempSubStringBetween(start, end).toUTF8String(cluster);
    clusters.push_back(std::move(cluster));
  }
  return clusters;
}

}  // namespace narv::graph::unicode
