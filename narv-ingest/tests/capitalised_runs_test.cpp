/*
 * Short texts in tables pin down how capitalised runs are cut from a text and what each run is
 * then taken to be. The first test goes through both steps, handing every run cut from the text to
 * the classifier; the other two take one step each, so a mismatch in the first can be traced to
 * its half. The printing helpers make a mismatch show names and kinds instead of raw bytes.
 */
#include <gtest/gtest.h>

#include "narv/ingest/rules.hpp"

using namespace narv::ingest;
using rules::Classification;
using rules::EntityClass;

namespace {

using Runs = std::vector<std::string>;

// The run is kept as it was cut beside what it was classified as, since the two can differ: "Dr
// John Smith" gives the name "John Smith".
struct Found {
  std::string run;
  std::optional<Classification> classification;
  bool operator==(const Found&) const = default;
};

// A run the rules can't place stays in the list without a classification, so the tables check the
// cutting even where nothing is recognised.
std::vector<Found> classified_runs(std::string_view text) {
  std::vector<Found> out;
  for (auto& run : rules::capitalised_runs(text)) out.push_back({run, rules::classify(run)});
  return out;
}

Classification person(std::string name) { return {std::move(name), EntityClass::person}; }
Classification place(std::string name) { return {std::move(name), EntityClass::place}; }
Classification organisation(std::string name) { return {std::move(name), EntityClass::organisation}; }
constexpr std::nullopt_t none = std::nullopt;

}  // namespace

namespace narv::ingest::rules {
// Declared in the namespace of Classification because GoogleTest finds PrintTo through the
// argument's namespace.
void PrintTo(const Classification& c, std::ostream* os) {
  // Indexed by the enumerator's value, so the order here must follow EntityClass.
  static const char* const names[] = {"person", "place", "organisation", "date", "amount", "topic"};
  *os << names[static_cast<int>(c.kind)] << " \"" << c.name << "\"";
}
}  // namespace narv::ingest::rules

namespace {
void PrintTo(const Found& f, std::ostream* os) {
  *os << "\"" << f.run << "\": ";
  if (f.classification) narv::ingest::rules::PrintTo(*f.classification, os);
  else *os << "none";
}

}  // namespace

// Separators decide much here. "Mr Smith" is one run and its title makes a person, but "Mr. Smith"
// is cut after the full stop, leaving "Smith" with no title and no class. "Co. Ltd" stays joined
// and loses its stop. One line feed joins two words; CR LF or two spaces part them.
TEST(CapitalisedRuns, AreClassified) {
  struct Case {
    std::string text;
    std::vector<Found> want;
  } cases[] = {
      {"Dr John Smith met us.", {{"Dr John Smith", person("John Smith")}}},
      {"Mr Smith said", {{"Mr Smith", person("Smith")}}},
      {"Mr. Smith said", {{"Mr", none}, {"Smith", none}}},
      {"Ms. Jane Smith, the", {{"Ms", none}, {"Jane Smith", person("Jane Smith")}}},
      {"The Royal Bank paid.", {{"The Royal Bank", organisation("Royal Bank")}}},
      {"Smith & Co. said", {{"Smith & Co", organisation("Smith & Co")}}},
      {"Acme Co. Ltd", {{"Acme Co Ltd", organisation("Acme Co Ltd")}}},
      {"Baker St. London", {{"Baker St", place("Baker St")}, {"London", place("London")}}},
      {"New York", {{"New York", place("New York")}}},
      {"United Kingdom", {{"United Kingdom", place("United Kingdom")}}},
      {"Harbour Place", {{"Harbour Place", place("Harbour Place")}}},
      {"Emma Stone Holdings", {{"Emma Stone Holdings", organisation("Emma Stone Holdings")}}},
      {"Emma Watson and the", {{"Emma Watson", person("Emma Watson")}}},
      {"Bank of England", {{"Bank of England", none}}},
      {"IBM", {{"IBM", none}}},
      {"Jean-Luc Picard", {{"Jean-Luc Picard", none}}},
      {"Professor Jane Doe Brown Green", {{"Professor Jane Doe Brown Green", none}}},
      {"Monday", {{"Monday", none}}},
      {"The", {{"The", none}}},
      {"Ltd", {{"Ltd", none}}},
      {"John\nSmith", {{"John Smith", person("John Smith")}}},
      {"John\r\nSmith", {{"John", person("John")}, {"Smith", none}}},
      {"John  Smith", {{"John", person("John")}, {"Smith", none}}},
      {"2024 was", {}},
      {"“Zoë Ward” wrote", {{"Zoë Ward", person("Zoë Ward")}}},
      {"Émile Zola, Paris", {{"Émile Zola", none}, {"Paris", place("Paris")}}},
      {"Zola (Paris)", {{"Zola Paris", none}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(classified_runs(c.text), c.want) << c.text;
}

// "and" is kept between two names but dropped at either end of a run, even when several connectors
// trail.
TEST(CapitalisedRuns, ConnectorsJoinButNeverEndARun) {
  struct Case {
    std::string text;
    Runs want;
  } cases[] = {
      {"Marks and Spencer of", {"Marks and Spencer"}},
      {"Smith & and of", {"Smith"}},
      {"and Smith", {"Smith"}},
      {"Ann, Bob; Cy: Di! Ed? (Flo) Gus", {"Ann", "Bob", "Cy", "Di", "Ed", "Flo", "Gus"}},
      {"Acme Co.Ltd. Bell", {"Acme Co.Ltd Bell"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::capitalised_runs(c.text), c.want) << c.text;
}

// A title wins over an ending, so "Dr Who Holdings" is a person, while an ending wins over a
// place, so "Hong Kong Ltd" is an organisation.
TEST(Classify, ChecksRunInOrderAndTheFirstThatAppliesDecides) {
  struct Case {
    std::string run;
    std::optional<Classification> want;
  } cases[] = {
      {"Dear John Smith", person("John Smith")},  // common words leave the front
      {"The", none},
      {"Mr", none},                                 // nothing remains after the title
      {"Dr Who Holdings", person("Who Holdings")},  // a title before the endings
      {"Miss. Mary Ann Lee", person("Mary Ann Lee")},
      {"Mary Ann Lee Holt", none},  // four words: too many for a given name
      {"1234", none},
      {"A", none},
      {"Sarah Today", none},      // a common word spoils a given name
      {"Draft Agreement", none},  // filler words only
      {"New Zealand", place("New Zealand")},
      {"Hong Kong Ltd", organisation("Hong Kong Ltd")},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::classify(c.run), c.want) << c.run;
}
