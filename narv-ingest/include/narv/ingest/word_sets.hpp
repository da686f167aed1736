#pragma once
// The fixed vocabulary of the rules that find names, dates, amounts and topics in passages: five
// word sets and two patterns, built into the program, the same for every pond. Each is built the
// first time it is asked for and shared read-only by every thread afterwards.
//
// Members are lower case; callers look up lower-cased words (or lower-cased words joined by
// single blanks, for the places of two or three words), so lookups behave as case-insensitive.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "narv/platform/regex.hpp"

namespace narv::ingest::rules {

struct WordHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Looked up by exact, case-sensitive equality, with string_view keys.
using WordSet = std::unordered_set<std::string, WordHash, std::equal_to<>>;

inline bool contains(const WordSet& set, std::string_view word) { return set.find(word) != set.end(); }

const WordSet& given_names();  // common given names: a run that starts with one may be a person
const WordSet& stop_topics();  // never a topic word, never a topic
const WordSet& common();       // function words, greetings, days, months, letter formulas
const WordSet& places();       // countries, regions and cities
const WordSet& generic();      // document words that do not make a run a name

// Day-month-year, month-day-year, ISO and numeric dates, case-insensitive, between word
// boundaries: "3 March 2024", "March 3, 2024", "2024-03-03", "03.03.2024".
const platform::Regex& date();
// A sum of money: a currency sign before the number ("£1,200", "$ 3.5m") or a currency word
// after it ("1,200 GBP").
const platform::Regex& amount();

// The pattern sources, character for character.
std::string date_pattern();
std::string_view amount_pattern();

// The members of an embedded word list: one or more per line, separated by white space; lines
// that begin with "#" are comments.
WordSet read_word_list(std::string_view text);

}  // namespace narv::ingest::rules
