/*
 * Picks runs of capitalised words out of a passage and sorts a single run into person, place or
 * organisation by word lists. capitalised_runs feeds the words between white space one by one into
 * an open run, which closes at a plain word or at closing punctuation. classify takes one such
 * run, drops its title or leading common words, then tries its rules in a fixed order where the
 * first match wins. List lookups use lower-cased words, while the name handed back keeps the run's
 * own case.
 */
#include <algorithm>
#include <array>

#include "find/characters.hpp"
#include "narv/ingest/rules.hpp"

namespace narv::ingest::rules {
namespace {

constexpr std::array<std::string_view, 10> kTitles = {"mr",  "ms",   "mx",   "dr",   "mrs",
                                                      "sir", "miss", "prof", "dame", "professor"};
constexpr std::array<std::string_view, 16> kLegalForms = {
    "co",      "ltd",         "inc",          "llc",     "llp", "plc", "corp", "gmbh",
    "limited", "corporation", "incorporated", "company", "sa",  "ag",  "bv",   "pty"};
constexpr std::array<std::string_view, 9> kFormsOfAddress = {"mr",   "mrs", "ms",   "miss", "dr",
                                                             "prof", "sir", "dame", "the"};
constexpr std::array<std::string_view, 20> kPlaceEndings = {
    "st",    "ave",   "way",   "row",   "road",   "lane",   "quay",   "park",    "hill",    "close",
    "drive", "court", "place", "wharf", "street", "avenue", "square", "terrace", "gardens", "crescent"};
constexpr std::array<std::string_view, 34> kOrganisationEndings = {
    "co",         "sa",         "ag",         "bv",         "ltd",         "inc",         "llc",
    "llp",        "plc",        "pty",        "corp",       "gmbh",        "bank",        "group",
    "trust",      "agency",     "school",     "estates",    "council",     "college",     "society",
    "limited",    "company",    "holdings",   "partners",   "ministry",    "hospital",    "authority",
    "university", "associates", "foundation", "department", "corporation", "incorporated"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_connector(std::string_view word) { return word == "and" || word == "of" || word == "&"; }

// Needs the raw word, punctuation included. "Ltd." and "Co." keep the run open, matched by case,
// but "Ltd.," ends in a comma and so closes it.
bool ends_run(std::string_view word) {
  if (word.empty()) return false;
  // clang-format off
  switch (word.back()) {
    case ',': case '.': case ':': case ';': case '!': case '?': case ')':
      return !word.ends_with("Ltd.") && !word.ends_with("Co.");
    default:
      return false;
  }
  // clang-format on
}

bool name_character(char32_t c) { return chars::is_letter_or_digit(c) || c == U'-' || c == U'&' || c == U'\''; }

bool is_capitalised(std::string_view word) { return !word.empty() && chars::is_upper(chars::first_character(word)); }

std::string_view without_trailing_stops(std::string_view word) {
  while (word.ends_with('.')) word.remove_suffix(1);
  return word;
}

bool is_filler(std::string_view lowered) {
  return contains(generic(), lowered) || contains(common(), lowered) || in(kLegalForms, lowered) ||
         in(kFormsOfAddress, lowered);
}

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The references stay valid for the life of the program. Topic also answers for a value outside
// the listed classes.
const std::vector<std::string_view>& candidate_kinds(EntityClass c) {
  static const std::vector<std::string_view> person{"Person"}, place{"Place", "Location"},
      organisation{"Organization", "Company"}, date{"Date"}, amount{"Amount", "Money"},
      topic{"Topic", "Concept", "Subject", "Theme"};
  switch (c) {
    case EntityClass::person: return person;
    case EntityClass::place: return place;
    case EntityClass::organisation: return organisation;
    case EntityClass::date: return date;
    case EntityClass::amount: return amount;
    case EntityClass::topic: break;
  }
  return topic;
}

std::vector<std::string> capitalised_runs(std::string_view text) {
  std::vector<std::string> runs;
  std::vector<std::string_view> run;
  // Connectors join names but can't end one: "Bank of" followed by a plain word gives "Bank".
  auto close = [&] {
    while (!run.empty() && is_connector(run.back())) run.pop_back();
    if (!run.empty()) runs.push_back(chars::join(run));
    run.clear();
  };
  // A lower-case connector only continues an open run, never starts one. The empty word between
  // two blanks closes the run, as a plain word does.
  auto take = [&](std::string_view word) {
    const bool ends = ends_run(word);
    auto t = chars::trim_unless(word, name_character);
    const bool capitalised = is_capitalised(t);
    if (run.empty()) {
      if (capitalised) run.push_back(t);
    } else if (capitalised || is_connector(t)) {
      run.push_back(t);
    } else {
      close();
    }
    // Closing comes after the word is taken, so "Paris, London" gives "Paris" and "London" as two
    // runs.
    if (ends) close();
  };
  std::size_t word_start = 0;
  chars::for_each(text, [&](char32_t c, std::size_t begin, std::size_t after) {
    if (!chars::is_space(c)) return;
    take(text.substr(word_start, begin - word_start));
    word_start = after;
  });
  // The last word has no white space after it to trigger take.
  take(text.substr(word_start));
  close();
  return runs;
}

// Needs a run of at least one word, since the first is read before any check.
std::optional<Classification> classify(std::string_view run) {
  auto words = chars::split_blanks(run);
  std::size_t first = 0;
  // A title is dropped even when it stands alone; common words are stripped only while another
  // word follows.
  const bool titled = in(kTitles, chars::lower(without_trailing_stops(words[0])));
  if (titled) {
    first = 1;
  } else {
    while (words.size() - first >= 2 && contains(common(), chars::lower(without_trailing_stops(words[first])))) ++first;
  }
  std::vector<std::string_view> kept(words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
  std::vector<std::string> lowered;
  lowered.reserve(kept.size());
  for (auto w : kept) lowered.push_back(chars::lower(without_trailing_stops(w)));

  std::string name = chars::join(kept);
  // A lone title leaves nothing and stops here, which keeps front() and back() below valid.
  // "Company Limited" is all filler, so it is no name.
  if (lowered.empty() || chars::length(name) < 2 || all_ascii_digits(name) ||
      std::all_of(lowered.begin(), lowered.end(), [](const std::string& w) { return is_filler(w); }))
    return std::nullopt;
  // Tested before the endings: "Sir John Smith Street" gives the person "John Smith Street". With
  // four or more words after the title, the later rules decide.
  if (titled && kept.size() < 4) return Classification{std::move(name), EntityClass::person};
  // An ending needs a word before it: "Hyde Park" is a place by this rule, "Park" alone is not.
  if (kept.size() >= 2) {
    if (in(kPlaceEndings, lowered.back())) return Classification{std::move(name), EntityClass::place};
    if (in(kOrganisationEndings, lowered.back())) return Classification{std::move(name), EntityClass::organisation};
  }
  // The whole run must match an entry; a place name inside a longer run doesn't count.
  if (contains(places(), chars::join(lowered))) return Classification{std::move(name), EntityClass::place};
  if (kept.size() <= 3 && contains(given_names(), lowered.front()) &&
      std::none_of(lowered.begin(), lowered.end(), [](const std::string& w) { return contains(common(), w); }))
    return Classification{std::move(name), EntityClass::person};
  return std::nullopt;
}

}  // namespace narv::ingest::rules
