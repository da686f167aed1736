/*
 * Reduces names to a comparable form: combining marks are dropped, letters lowered, punctuation
 * turned into single spaces, and titles and legal forms trimmed from the ends. A name of kind Date
 * that iso_day can read bypasses those steps and becomes the text iso_day returns. The two
 * comparison functions do not normalise here; each hands its arguments to a NameCache that lives
 * for that one call.
 */
#include "narv/graph/names.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "narv/graph/dates.hpp"
#include "narv/platform/utf8.hpp"
#include "similarity.hpp"
#include "unicode.hpp"

namespace narv::graph {
namespace {

constexpr std::array<std::string_view, 9> title_words{"mr", "ms", "dr", "mrs", "sir", "the", "miss", "prof", "dame"};
// Compared with words already lowered and split at punctuation, so entries must be lower case
// letters only: "Ltd." arrives here as "ltd".
constexpr std::array<std::string_view, 16> legal_forms{
    "co",  "sa",  "ag",   "bv",   "ltd",     "inc",     "llc",         "llp",
    "plc", "pty", "corp", "gmbh", "limited", "company", "corporation", "incorporated"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// The views returned point into text, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    // Reading a code point moves `at` past it, so its first byte is remembered here and slices
    // fall between whole characters.
    const std::size_t here = at;
    const bool keeps = unicode::is_alphanumeric(platform::utf8::next_code_point(text, at));
    if (keeps && !in_word) start = here;
    if (!keeps && in_word) words.push_back(text.substr(start, here - start));
    in_word = keeps;
  }
  // A word that runs to the end has no separator after it to close it.
  if (in_word) words.push_back(text.substr(start));
  return words;
}

}  // namespace

// Decomposition splits "é" into "e" and a combining mark, and the mark is then dropped; case is
// left alone. If the normaliser fails, the undecomposed text goes through the same filter.
std::string folded(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const auto* nfkd = icu::Normalizer2::getNFKDInstance(status);
  auto wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfkd->normalize(wide, status) : wide;
  if (U_FAILURE(status)) decomposed = wide;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if ((U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) kept.append(c);
    // A character outside the basic plane takes two UTF-16 units, so the step is one or two.
    i += U16_LENGTH(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

std::string normalised(std::string_view name, std::string_view kind) {
  if (kind == "Date")
    if (auto day = iso_day(name)) return *day;
  const std::string lowered = platform::utf8::lower(folded(name));
  auto words = words_of(lowered);
  std::size_t first = 0;
  // Both trims stop at one remaining word. As an Organization, "The Acme Co., Ltd." loses "the",
  // "ltd" and "co" and gives "acme", while a bare "The" stays "the".
  std::size_t last = words.size();
  while (last - first >= 2 && is_one_of(title_words, words[first])) ++first;
  if (kind == "Organization")
    while (last - first >= 2 && is_one_of(legal_forms, words[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (!out.empty()) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

double jaro_winkler(std::string_view a, std::string_view b) {
  similarity::NameCache names;
  return names.jaro_winkler(a, b);
}

bool might_be_same(std::string_view a, std::string_view b, std::string_view kind) {
  similarity::NameCache names;
  return names.might_be_same(a, b, kind);
}

}  // namespace narv::graph
