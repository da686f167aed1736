/*
 * Checks the finding of people, organizations, places, dates, amounts and topics by rules alone,
 * mostly against exact lists, so the order of the entities counts as well as their content. Text
 * usually goes through rules::findings with an ontology built here, whose kinds decide what may be
 * found. Topics are compared after scoring, which puts repeated phrases and headings ahead of
 * names picked from the first line. Two tests call rules::topics directly to pass names already
 * taken, and one runs the extractor over a batch.
 */
#include <gtest/gtest.h>

#include "printing.hpp"

#include "narv/ingest/graph_extractor.hpp"
#include "narv/ingest/rules.hpp"

using namespace narv;
using namespace narv::ingest;
using graph::FoundEntity;

namespace {

using Entities = std::vector<FoundEntity>;

// Keeps the order of the kinds given, and adds a relation type even when there are none, so empty
// relations in a result are not due to an ontology without relation types.
graph::Ontology ontology(std::vector<std::string> kinds) {
  graph::Ontology o;
  for (auto& k : kinds) o.entity_types.push_back({std::move(k), "described"});
  o.relation_types.push_back({"works_for", "employment"});
  return o;
}

// Built on the first call and shared by the tests after that, hence the const reference.
const graph::Ontology& full() {
  static const auto o = ontology({"Person", "Organization", "Place", "Date", "Amount", "Topic"});
  return o;
}

// The topics as the extractor gives them: repeats removed.
Entities topics_of(std::string_view text) { return rules::findings(text, ontology({"Topic"})).entities; }

// Keeps the order of the list, so a comparison of one kind still checks how its entities were
// ranked.
Entities of_kind(const Entities& all, std::string_view kind) {
  Entities out;
  for (const auto& e : all)
    if (e.type == kind) out.push_back(e);
  return out;
}

const char* const kLine1 =
    "Dr John Smith met Acme Holdings Ltd. in London on 3 March 2024 and paid £1,200 for the Riverside Solar Project.";
const char* const kLine2 = "The Riverside Solar Project needs planning approval. Planning approval was refused twice.";

}  // namespace

TEST(RulesFindings, TheExampleSentence) {
  auto got = rules::findings("Dr John Smith met Acme Holdings Ltd. in London on 3 March 2024 and paid £1,200.", full());
  // The min keeps the end iterator inside the list: with three entities found, head holds three
  // and the comparison fails, where begin() + 5 would run past the end.
  Entities head(got.entities.begin(), got.entities.begin() + std::min<std::size_t>(5, got.entities.size()));
  // The title "Dr" is not part of the person's name, and the full stop after "Ltd" is not part of
  // the organization's.
  EXPECT_EQ(head, (Entities{{"John Smith", "Person"},
                            {"Acme Holdings Ltd", "Organization"},
                            {"London", "Place"},
                            {"3 March 2024", "Date"},
                            {"£1,200", "Amount"}}));
  // Topics may repeat names found as other kinds, and here the title stays in one of them: "John
  // Smith" and "Dr John Smith" are separate entries.
  EXPECT_EQ(of_kind(got.entities, "Topic"),
            (Entities{{"Acme Holdings Ltd", "Topic"}, {"John Smith", "Topic"}, {"Dr John Smith", "Topic"}}));
  EXPECT_TRUE(got.relations.empty());
}

// Kinds match whatever their case and come back as the ontology spells them, so "LOCATION" takes
// London. Where both Company and Organization are offered, Organization wins although Company is
// listed first, and the name is given once.
TEST(RulesFindings, KindsComeFromTheOntologyAsItSpellsThem) {
  const std::string text = "Dr John Smith met Acme Holdings Ltd. in London on 3 March 2024 and paid £1,200.";
  struct Case {
    std::string name;
    std::vector<std::string> kinds;
    Entities want;
  } cases[] = {
      {"lower-case kinds", {"person", "company"}, {{"John Smith", "person"}, {"Acme Holdings Ltd", "company"}}},
      {"Organization before Company", {"Company", "Organization"}, {{"Acme Holdings Ltd", "Organization"}}},
      {"Location and Money", {"LOCATION", "Money"}, {{"London", "LOCATION"}, {"£1,200", "Money"}}},
      {"no kinds", {}, {}},
      {"dates only", {"Date"}, {{"3 March 2024", "Date"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::findings(text, ontology(c.kinds)).entities, c.want) << c.name;
}

// The text holds three dates in different forms, one amount and one capitalised phrase. Leaving a
// kind out must silence its step without disturbing the others.
TEST(RulesFindings, StepsWithoutAKindAddNothing) {
  const std::string text = "Paid £5 on 2024-01-02, 3/4/2024 and 5 May 2020 for the Solar Project.";
  auto no_dates = rules::findings(text, ontology({"Person", "Amount", "Topic"})).entities;
  auto no_amounts = rules::findings(text, ontology({"Date", "Topic"})).entities;
  auto no_topics = rules::findings(text, ontology({"Date", "Amount"})).entities;
  EXPECT_TRUE(of_kind(no_dates, "Date").empty());
  EXPECT_EQ(of_kind(no_dates, "Amount"), (Entities{{"£5", "Amount"}}));
  EXPECT_TRUE(of_kind(no_amounts, "Amount").empty());
  EXPECT_EQ(of_kind(no_amounts, "Date").size(), 3u);
  EXPECT_TRUE(of_kind(no_topics, "Topic").empty());
  // Three dates and £5 make four, so nothing else slipped in under another kind.
  EXPECT_EQ(no_topics.size(), 4u);
}

// The first two have the shape of a date but name no day: February has no 31st and there is no
// month 13. 2024 is a leap year, so the 29th stands.
TEST(RulesFindings, ADateMatchWithoutARealDateAddsNothing) {
  auto got = rules::findings("Due 31.02.2024 or 2024-13-45, else 29 Feb 2024.", ontology({"Date"}));
  EXPECT_EQ(got.entities, (Entities{{"29 Feb 2024", "Date"}}));
}

// Three mentions shrink to one entry for each kind. The same name under two kinds is not a repeat,
// so both the Organization and the Topic remain.
TEST(RulesFindings, RepeatsAreRemovedByNameAndKind) {
  auto got = rules::findings("Acme Bank paid Acme Bank. Acme Bank thanks.", full());
  EXPECT_EQ(got.entities, (Entities{{"Acme Bank", "Organization"}, {"Acme Bank", "Topic"}}));
}

// Only the ends are trimmed: the space inside "$ 3.5m" stays.
TEST(RulesFindings, AmountsAreTrimmed) {
  auto got = rules::findings("fees: $ 3.5m then 1,200 GBP", ontology({"Amount"}));
  EXPECT_EQ(got.entities, (Entities{{"$ 3.5m", "Amount"}, {"1,200 GBP", "Amount"}}));
}

// The byte ff never occurs in UTF-8 and c3 needs a byte after it. The first becomes U+FFFD inside
// the name without splitting it, and the second, at the end of the text, leaves "Acme Bank" as it
// was.
TEST(RulesFindings, IllFormedTextIsReadWithReplacementCharacters) {
  auto got = rules::findings("Dr John Sm\xffith met Acme Bank\xc3", ontology({"Person", "Organization"}));
  EXPECT_EQ(got.entities, (Entities{{"John Sm\uFFFDith", "Person"}, {"Acme Bank", "Organization"}}));
}

TEST(RulesExtractor, GivesOneFindingsPerTextInOrder) {
  RulesExtractor extractor;
  EXPECT_EQ(extractor.identifier(), "rules-v1");
  EXPECT_EQ(extractor.batch_size(), 16u);
  EXPECT_TRUE(extractor.extract({}, full()).empty());
  auto got = extractor.extract({"London calling", "", "Paris"}, full());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(of_kind(got[0].entities, "Place"), (Entities{{"London", "Place"}}));
  // The empty text keeps its place with empty findings. Were it skipped, Paris would move to index
  // 1 and be credited to the wrong text.
  EXPECT_EQ(got[1], graph::Findings{});
  EXPECT_EQ(of_kind(got[2].entities, "Place"), (Entities{{"Paris", "Place"}}));
  for (const auto& f : got) EXPECT_TRUE(f.relations.empty());
}

TEST(Topics, TheTwoLineExample) {
  const std::string text = std::string(kLine1) + "\n" + kLine2;
  auto got = rules::findings(text, full());
  // The project leads, being named in both lines. "planning approval" and "Planning approval"
  // count as one phrase under a single spelling, while longer phrases that overlap it keep entries
  // of their own.
  EXPECT_EQ(of_kind(got.entities, "Topic"), (Entities{{"Riverside Solar Project", "Topic"},
                                                      {"Acme Holdings Ltd", "Topic"},
                                                      {"John Smith", "Topic"},
                                                      {"planning approval", "Topic"},
                                                      {"needs planning approval", "Topic"},
                                                      {"Project needs planning", "Topic"},
                                                      {"Dr John Smith", "Topic"}}));
}

// Each row isolates one condition of scoring. "budget" passes with three clauses but not two,
// while "plan" fails even with four. "planning approval" passes after one mention, "planning
// approved" does not, yet "budget approved" does after two. The row starting with "-" keeps its
// capitalised "Planning" off the first line, where names are picked up separately.
TEST(Topics, ScoredPhrases) {
  struct Case {
    std::string name;
    std::string text;
    Entities want;
  } cases[] = {
      {"a heading once", "## Project Timeline\nnothing here", {{"Project Timeline", "Topic"}}},
      {"a heading trimmed", "#   **Q3 Budget!**  ", {{"Q3 Budget", "Topic"}}},
      {"a word in three clauses", "budget, budget; budget.", {{"budget", "Topic"}}},
      {"a word in two clauses", "budget, budget.", {}},
      {"four letters alone", "plan, plan, plan, plan.", {}},
      {"capitalised pair", "we saw the Solar Project", {{"Solar Project", "Topic"}}},
      {"one entry for two spellings", "-\nplanning approval. Planning approval.", {{"planning approval", "Topic"}}},
      {"a weightless pair once is not enough", "planning approved", {}},
      {"a weighted pair once is enough", "planning approval", {{"planning approval", "Topic"}}},
      {"endings in ed and ly",
       "budget approved. budget approved. quarterly timely. quarterly timely.",
       {{"quarterly timely", "Topic"}, {"budget approved", "Topic"}}},
      {"stop topics and bans", "general stuff, general stuff; sketch plans, sketch plans", {}},
      {"numbers and common words break", "the budget, approved in 2024 by the board", {}},
      {"apostrophes break", "client's contract, client's contract", {}},
      {"curly quotes cut clauses", "“solar panels” “solar panels”", {{"solar panels", "Topic"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(topics_of(c.text), c.want) << c.name;
}

// The comma parts "budget" from "approved", and "in 2024 by the" parts "approved" from "board".
// Three repeats let the single words through, yet "budget approved" must not appear, though the
// two stand side by side each time.
TEST(Topics, NoPhraseSpansAClauseANumberOrACommonWord) {
  auto got = topics_of(
      "the budget, approved in 2024 by the board. the budget, approved in 2024 by the board. "
      "the budget, approved in 2024 by the board.");
  EXPECT_EQ(got, (Entities{{"approved", "Topic"}, {"budget", "Topic"}, {"board", "Topic"}}));
}

// Seven headings compete for six scored places, filling indexes 0 to 5. The names of the first
// line follow outside that limit: "Alpha Beta" and "Gamma", but not "Delta", which is taken in
// lower case. That makes eight.
TEST(Topics, AtMostSixScoredAndThenTheFirstLine) {
  auto got = rules::topics(
      "Alpha Beta vs Gamma and Delta\n## One Heading\n## Two Heading\n## Three Heading\n## Four Heading\n"
      "## Five Heading\n## Six Heading\n## Seven Heading",
      {"delta"}, "Topic");
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[6], (FoundEntity{"Alpha Beta", "Topic"}));
  EXPECT_EQ(got[7], (FoundEntity{"Gamma", "Topic"}));
}

TEST(Topics, AFirstLineOver120CharactersAddsNoNames) {
  // "Zed " is 4 characters, and 116 more make 120, the longest first line still read for names.
  // One more letter makes 121 and "Zed" is gone.
  const std::string name_line = "Zed " + std::string(116, 'x');  // 120 characters
  EXPECT_EQ(topics_of(name_line), (Entities{{"Zed", "Topic"}}));
  const std::string long_line = name_line + "y";
  EXPECT_TRUE(topics_of(long_line).empty());
  EXPECT_TRUE(topics_of("").empty());
}

// "London" is skipped though the taken name is in lower case. "Smith" must come back without the
// carriage return that ends its line.
TEST(Topics, FirstLineNamesSkipTakenAndSetWords) {
  EXPECT_EQ(rules::topics("London, Monday, Draft, Stuff, Al, Smith\r\nbody", {"london"}, "Topic"),
            (Entities{{"Smith", "Topic"}}));
}
