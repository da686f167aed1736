#include <gtest/gtest.h>

#include "narv/platform/regex.hpp"

using narv::platform::Regex;
using narv::platform::RegexError;
using narv::platform::RegexMatch;

namespace {

std::vector<std::string> texts(const Regex& regex, std::string_view subject) {
  std::vector<std::string> out;
  for (auto m : regex.find_all(subject)) out.emplace_back(subject.substr(m.begin, m.end - m.begin));
  return out;
}

}  // namespace

TEST(Regex, ClassesAreUnicodeAware) {
  struct Case {
    const char* pattern;
    const char* subject;
    std::vector<std::string> want;
  } cases[] = {
      {R"(\d+)", "٣٤ and ४२ and 12", {"٣٤", "४२", "12"}},
      {R"(\b\w+\b)", "Zoë écrit", {"Zoë", "écrit"}},
      {R"(a\sb)", "a\u00a0b a\u2003b a_b", {"a\u00a0b", "a\u2003b"}},
      {R"(\p{L}+)", "Łódź 42", {"Łódź"}},
      {R"((?i)straße)", "STRASSE Straße STRAẞE", {"Straße", "STRAẞE"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(Regex(c.pattern), c.subject), c.want) << c.pattern;
}

TEST(Regex, AlternativesAreTriedLeftToRightAndMatchesDoNotOverlap) {
  EXPECT_EQ(texts(Regex("a|ab"), "abab"), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(texts(Regex("aba"), "ababa"), (std::vector<std::string>{"aba"}));
  EXPECT_EQ(texts(Regex("x", Regex::Caseless), "xX"), (std::vector<std::string>{"x", "X"}));
  // An empty match moves the search on by one whole character.
  EXPECT_EQ(Regex("b*").find_all("aé"), (std::vector<RegexMatch>{{0, 0}, {1, 1}, {3, 3}}));
}

TEST(Regex, SearchesFromAnOffset) {
  Regex regex(R"(\d+)");
  EXPECT_EQ(regex.find("12 34", 2), (RegexMatch{3, 5}));
  EXPECT_EQ(regex.find("12 34", 5), std::nullopt);
  EXPECT_EQ(regex.find("", 0), std::nullopt);
}

TEST(Regex, APathologicalAttemptEndsWithoutAMatchAndTheSearchGoesOn) {
  // Exponential backtracking at every start before the blank; the limit ends each attempt.
  Regex regex("(a+)+$|ok");
  const std::string subject = std::string(40, 'a') + "! ok";
  EXPECT_EQ(texts(regex, subject), (std::vector<std::string>{"ok"}));
}

TEST(Regex, IllFormedSubjectsNeverFailASearch) {
  Regex regex(R"(\w+)");
  const std::string subject =
      "ab\xff\xfe"
      "cd\xc3";
  EXPECT_EQ(texts(regex, subject), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(Regex(".").find_all("\x80").size(), 0u);
}

TEST(Regex, APatternThatDoesNotCompileIsRefusedWithItsPosition) {
  try {
    Regex regex("ab(c");
    FAIL() << "compiled";
  } catch (const RegexError& e) {
    EXPECT_STREQ(e.what(), "pattern `ab(c` does not compile at 4: missing closing parenthesis");
  }
}

TEST(Regex, APatternOpeningWithAWordBoundaryFindsTheSameMatches) {
  struct Case {
    const char* pattern;
    const char* subject;
    std::vector<std::string> want;
  } cases[] = {
      {R"(\b\d{3})", "a123 4567 x89 012", {"456", "012"}},
      {R"((?i)\bab)", "cab AB ab_ Ab", {"AB", "ab", "Ab"}},
      {R"(\b(?:\d[ -]?){4}\b)", "11112222 1 2 3 4 x 5 6 7 8", {"1 2 3 4 ", "5 6 7 8"}},
      {R"(\b\w+|\d)", "éa 1", {"éa", "1"}},
      {R"(\b)", "ab", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(Regex(c.pattern), c.subject), c.want) << c.pattern;
}

// Searching a part of a text: a match that text after the part could still lengthen or undo is
// not given but tells where it begins; one the rest cannot change is given; where no match can
// begin before the part's end, neither.
TEST(Regex, SearchesInPartGiveOnlyWhatTheRestCannotChange) {
  const Regex digits(R"(\d{3,})");
  // clang-format off
  struct Case {
    const char* subject;
    std::optional<RegexMatch> match;
    std::optional<std::size_t> pending;
  } cases[] = {
      {"ab 1234 cd", RegexMatch{3, 7}, std::nullopt},
      {"ab 12", std::nullopt, 3},
      {"ab 1234", std::nullopt, 3},
      {"ab cd", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    Regex::Searcher searcher(digits, c.subject);
    const auto found = searcher.find_in_part(0);
    EXPECT_EQ(found.match, c.match) << c.subject;
    EXPECT_EQ(found.pending, c.pending) << c.subject;
  }
}
