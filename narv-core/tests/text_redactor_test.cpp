/*
 * Redacts sample texts and compares both the rewritten text and the number of replacements with
 * what each row expects. Findings mark spans by position, include words add spans of their own,
 * and keep words drop findings. The spans that remain are merged where they overlap and replaced
 * by a bracketed label. Most tests hand a table of rows to one shared checker, while the last
 * calls the redactor directly.
 */
#include <gtest/gtest.h>

#include "narv/core/text_redactor.hpp"

using namespace narv;
using namespace narv::core;

namespace {

// Offset and length count characters, not bytes. The filler text occurs in no sample, so output
// that depended on it would not match.
api::PiiEntity finding(std::int64_t offset, std::int64_t length, std::string category = "PERSON") {
  api::PiiEntity e;
  e.text = "(not consulted)";
  e.category = std::move(category);
  e.offset = offset;
  e.length = length;
  return e;
}

// Rows are filled by position: findings, then include words, then keep words. The count is of
// labels written after merging, not of findings passed in.
struct Case {
  std::string name;
  std::string text;
  std::vector<api::PiiEntity> entities;
  std::vector<std::string> include, keep;
  std::string want;
  std::size_t count;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = text_redactor::redact(c.text, c.entities, c.include, c.keep);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.count, c.count) << c.name;
  }
}

}  // namespace

// Spans are cut to the text: offset -3 with length 5 ends at 2, so "Al" goes and "ice" stays.
// INT64_MAX added to offset 2 would overflow, so the end must be limited without that plain sum.
TEST(TextRedactor, FindingsAreClippedToTheTextAndCountedInCharacters) {
  check({
      {"nothing to do", "Alice met Bob", {}, {}, {}, "Alice met Bob", 0},
      {"a finding", "Alice met Bob", {finding(0, 5)}, {}, {}, "[PERSON] met Bob", 1},
      {"an emoji counts one", "😀 Ann went", {finding(2, 3)}, {}, {}, "😀 [PERSON] went", 1},
      {"an accent counts one", "Dé Ann", {finding(3, 3)}, {}, {}, "Dé [PERSON]", 1},
      {"past the end", "call 555 1234", {finding(5, 100, "PHONE")}, {}, {}, "call [PHONE]", 1},
      {"negative offset", "Alice", {finding(-3, 5)}, {}, {}, "[PERSON]ice", 1},
      {"wholly outside", "Alice", {finding(5, 3), finding(40, 2), finding(-9, 4)}, {}, {}, "Alice", 0},
      {"empty", "Alice", {finding(1, 0), finding(2, -1)}, {}, {}, "Alice", 0},
      {"overflowing end", "Alice", {finding(2, INT64_MAX)}, {}, {}, "Al[PERSON]", 1},
      {"the entity's own text is not read", "Bob", {finding(0, 3)}, {}, {}, "[PERSON]", 1},
  });
}

// Keep words match inside longer words, include words do not. Keeping "acme" spares the finding on
// Acmeville, while including it redacts only the two standalone words.
TEST(TextRedactor, KeepWordsSpareFindingsButNotIncludeWords) {
  const std::string text = "ACME Corp sued Acmeville; acme";
  check({
      {"keep in any case", text, {finding(0, 9, "ORG"), finding(15, 9, "LOC")}, {}, {"acme"}, text, 0},
      {"include still applies",
       text,
       {finding(0, 9, "ORG"), finding(15, 9, "LOC")},
       {"acme"},
       {"ACME"},
       "[Redacted] Corp sued Acmeville; [Redacted]",
       2},
      {"empty keep word keeps nothing", "Bob", {finding(0, 3)}, {}, {""}, "[PERSON]", 1},
      {"keep word inside a finding", "Ms Kate Acme", {finding(0, 12)}, {}, {"kate"}, "Ms Kate Acme", 0},
  });
}

// A match needs a word boundary at both ends. After the plus of "A+" that means a word character
// must follow, so "A+B" matches and "A+ B" does not.
TEST(TextRedactor, IncludeWordsMatchWholeUnicodeWordsAnyCase) {
  check({
      {"ann against Annual", "Ann, ANN and Annual", {}, {"ann"}, {}, "[Redacted], [Redacted] and Annual", 2},
      {"a letter with an accent is a word character", "annécy ann", {}, {"ann"}, {}, "annécy [Redacted]", 1},
      {"case of non-ASCII letters", "L'ÉCOLE et l'école", {}, {"école"}, {}, "L'[Redacted] et l'[Redacted]", 2},
      {"metacharacters are literal", "a.b axb a.b.", {}, {"a.b"}, {}, "[Redacted] axb [Redacted].", 2},
      {"non-word end needs a word character beside it", "A+ B", {}, {"A+"}, {}, "A+ B", 0},
      {"non-word end beside a word character", "A+B", {}, {"A+"}, {}, "[Redacted]B", 1},
      {"empty and unusable words are skipped", "Bob", {}, {"", "\xff"}, {}, "Bob", 0},
      {"matches do not overlap", "aa aa aa", {}, {"aa aa"}, {}, "[Redacted] aa", 1},
      {"offsets after emoji", "😀😀 zoë, 😀 Zoë", {}, {"zoë"}, {}, "😀😀 [Redacted], 😀 [Redacted]", 2},
  });
}

// A merged span grows as it absorbs others. C starts at 4, past A's own end at 3, but B has
// already stretched the span to 5, so all three become one [A] ending at 7.
TEST(TextRedactor, OverlapsMergeAndTouchingSpansStaySeparate) {
  check({
      {"finding then include overlapping",
       "😀😀 aaaa bbbbbbbbb cc",
       {finding(3, 10, "NAME")},
       {"bbbbbbbbb"},
       {},
       "😀😀 [NAME] cc",
       1},
      {"include first, finding inside it",
       "say hello world now",
       {finding(10, 5, "X")},
       {"hello world"},
       {},
       "say [Redacted] now",
       1},
      {"same start: the longer's label",
       "JaneSmith x",
       {finding(0, 4, "FIRST"), finding(0, 9, "FULL")},
       {},
       {},
       "[FULL] x",
       1},
      {"touching", "JaneSmith", {finding(0, 4, "FIRST"), finding(4, 5, "LAST")}, {}, {}, "[FIRST][LAST]", 2},
      {"chained overlaps fold into the first",
       "abcdefghij",
       {finding(0, 3, "A"), finding(2, 3, "B"), finding(4, 3, "C")},
       {},
       {},
       "[A]hij",
       1},
  });
}

// The input literal is split after its first byte because a hex escape takes every hex digit that
// follows, and the B of Bob is one.
TEST(TextRedactor, TextThatIsNotUtf8IsHandledByteForByte) {
  // Invalid bytes count as one character each and never match a word.
  auto got = text_redactor::redact(
      "\xff"
      "Bob ann",
      {finding(1, 3)}, {"ann"}, {});
  EXPECT_EQ(got.text, "\xff[PERSON] [Redacted]");
  EXPECT_EQ(got.count, 2u);
}
