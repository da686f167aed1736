/*
 * Pins down the word lists and the date and amount patterns against fixed expectations. Lists are
 * checked by size and by sample words, and the reader of embedded lists is run on a small text of
 * its own. For the patterns, a helper collects the text of every match in a sample, and the whole
 * list is compared with the wanted one, so a missing, extra, shorter or longer match fails alike.
 */
#include <gtest/gtest.h>

#include "narv/ingest/word_sets.hpp"
#include "narv/platform/utf8.hpp"

using namespace narv::ingest;
namespace utf8 = narv::platform::utf8;

namespace {

// The whole text of each match, left to right.
std::vector<std::string> matches(const narv::platform::Regex& regex, std::string_view text) {
  std::vector<std::string> out;
  for (auto m : regex.find_all(text)) out.emplace_back(text.substr(m.begin, m.end - m.begin));
  return out;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(WordSets, HoldTheirMembers) {
  // Exact sizes make a word lost from a list or added to it fail here; a deliberate change to a
  // list has to change its number too.
  EXPECT_EQ(rules::given_names().size(), 427u);
  EXPECT_EQ(rules::stop_topics().size(), 64u);
  EXPECT_EQ(rules::common().size(), 156u);
  EXPECT_EQ(rules::places().size(), 159u);
  EXPECT_EQ(rules::generic().size(), 27u);

  struct Case {
    const rules::WordSet& set;
    const char* word;
    bool member;
  } cases[] = {
      {rules::given_names(), "zoë", true},     {rules::given_names(), "aaron", true},
      {rules::given_names(), "John", false},   {rules::given_names(), "#", false},
      {rules::places(), "new zealand", true},  {rules::places(), "united states", true},
      {rules::places(), "hong kong", true},    {rules::places(), "cape town", true},
      {rules::places(), "new", false},         {rules::stop_topics(), "new", true},
      {rules::common(), "march", true},        {rules::common(), "monday", true},
      {rules::common(), "hereby", true},       {rules::generic(), "regards", true},
      {rules::places(), "buenos aires", true}, {rules::places(), "sao paulo", true},
  };
  // Lookups take the whole entry as spelled: "new zealand" is a place while "new" alone is not,
  // and "John" with its capital is not found.
  for (const auto& c : cases) EXPECT_EQ(rules::contains(c.set, c.word), c.member) << c.word;
}

TEST(WordSets, AnEmbeddedListSkipsCommentsAndSplitsAtWhiteSpace) {
  // Three lines start with # and give nothing, nor does the blank one. Runs of spaces, the tab and
  // the no-break space between "dee" and "eve" all separate words.
  auto set = rules::read_word_list("# names\n#  more\nann  bob\tcy\n\n  dee\u00a0eve \n#x y\n");
  EXPECT_EQ(set, (rules::WordSet{"ann", "bob", "cy", "dee", "eve"}));
}

TEST(Patterns, AreWrittenCharacterForCharacter) {
  EXPECT_EQ(utf8::length(rules::date_pattern()), 423u);
  EXPECT_EQ(utf8::length(rules::amount_pattern()), 133u);
  EXPECT_EQ(rules::date().pattern(), rules::date_pattern());
}

TEST(Patterns, DateMatchesAndNonMatches) {
  struct Case {
    const char* text;
    Texts want;
  } cases[] = {
      {"on 3 March 2024 we", {"3 March 2024"}},
      {"21st of Sept. 2023", {"21st of Sept. 2023"}},
      {"March 3, 2024", {"March 3, 2024"}},
      {"2024-03-03", {"2024-03-03"}},
      {"3/3/24 and 03.03.2024", {"3/3/24", "03.03.2024"}},
      {"3 MARCH 2024", {"3 MARCH 2024"}},
      {"1st   of\tjan  1999", {"1st   of\tjan  1999"}},
      {"dec. 25th 2020", {"dec. 25th 2020"}},
      {"12 june, 2001", {"12 june, 2001"}},
      {"March 2024", {}},
      {"2024/03/03", {}},
      {"33 March 20245", {}},
      {"x2024-03-03", {}},
      {"3 Marchy 2024", {}},
  };
  // An empty list means no match anywhere in the text: "33 March 20245" must not yield the "3
  // March 2024" inside it.
  for (const auto& c : cases) EXPECT_EQ(matches(rules::date(), c.text), c.want) << c.text;
}

TEST(Patterns, AmountMatchesAndNonMatches) {
  struct Case {
    const char* text;
    Texts want;
  } cases[] = {
      {"paid £1,200.", {"£1,200"}},
      {"$ 3.5m", {"$ 3.5m"}},
      {"£3.5bn", {"£3.5bn"}},
      {"€2 million", {"€2 million"}},
      {"¥300", {"¥300"}},
      {"1,200 GBP", {"1,200 GBP"}},
      {"300 dollars and 12 euros", {"300 dollars", "12 euros"}},
      {"40 usd", {"40 usd"}},
      {"£5 k", {"£5 k"}},
      {"£5 kilos", {"£5"}},
      {"1,200", {}},
      {"GBP 1,200", {}},
      {"300 dollarsworth", {}},
      {"£ ", {}},
  };
  // A unit must end at a word's end. "£5 kilos" still gives "£5", as the sign is enough, but "300
  // dollarsworth" has no sign to fall back on and gives nothing.
  for (const auto& c : cases) EXPECT_EQ(matches(rules::amount(), c.text), c.want) << c.text;
}
