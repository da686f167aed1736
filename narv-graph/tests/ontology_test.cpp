/*
 * Pins down the built-in ontology templates, the choice of an entity kind from candidate names,
 * and the JSON form of an ontology. Everything is built in memory, with the general template
 * serving both as the fallback and as the round-trip sample. Template names, kinds and their order
 * are matched exactly, so a change to a template needs the same change in the table here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "narv/graph/ontology.hpp"

namespace narv::graph {
namespace {

std::vector<std::string> names(const std::vector<Kind>& kinds) {
  std::vector<std::string> out;
  for (const auto& k : kinds) out.push_back(k.name);
  return out;
}

TEST(OntologyTemplates, HoldTheFiveTemplatesInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> entities;
    std::vector<std::string> relations;
  };
  const Case cases[] = {
      {"general",
       {"Person", "Organization", "Place", "Date", "Amount", "Topic"},
       {"works_for", "located_in", "related_to", "occurred_on"}},
      {"legal",
       {"Person", "Organization", "Place", "Date", "Contract", "Clause", "Obligation", "Amount"},
       {"party_to", "contains", "obliges", "signed_on", "terminates_on", "pays", "governed_by"}},
      {"finance",
       {"Person", "Organization", "Place", "Date", "Invoice", "Amount", "Account"},
       {"issued_by", "billed_to", "totals", "due_on", "paid_on"}},
      {"research",
       {"Paper", "Person", "Organization", "Method", "Dataset", "Claim", "Date"},
       {"authored", "affiliated_with", "uses", "claims", "cites"}},
      {"hr",
       {"Person", "Organization", "Place", "Date", "Role", "Team", "Review"},
       {"holds_role", "member_of", "reports_to", "reviewed_in", "started_on"}},
  };
  const auto& table = Ontology::templates();
  // Must stop the test on a mismatch: the loop runs to the table's size and would read past the
  // end of cases if the table were longer.
  ASSERT_EQ(table.size(), std::size(cases));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].first, cases[i].name);
    EXPECT_EQ(names(table[i].second.entity_types), cases[i].entities) << cases[i].name;
    EXPECT_EQ(names(table[i].second.relation_types), cases[i].relations) << cases[i].name;
  }
  // The loop compares names only, so two descriptions are sampled here: Organization in general
  // and governed_by in legal.
  EXPECT_EQ(table[0].second.entity_types[1].description, "A company, public body, charity or other organisation");
  EXPECT_EQ(table[1].second.relation_types[6].description, "A contract is governed by the law of a place");
}

TEST(OntologyTemplates, UnknownNamesFallBackToGeneral) {
  const auto general = Ontology::from_template("general");
  EXPECT_EQ(Ontology::from_template("legal").entity_types.size(), 8u);
  // "Legal" gives general's six entity types rather than legal's eight, so case matters in
  // template names.
  for (const char* name : {"Legal", "", "medical", "general "})
    EXPECT_EQ(Ontology::from_template(name), general) << name;
}

TEST(OntologyTypeMatching, TriesCandidatesFirstAndEntityKindsOnly) {
  const auto legal = Ontology::from_template("legal");
  EXPECT_EQ(legal.type_matching({"Amount", "Money"}), "Amount");
  EXPECT_EQ(Ontology::from_template("research").type_matching({"Amount", "Money"}), std::nullopt);

  const Ontology lower{{{"money", ""}}, {}};
  // "Amount" finds nothing, then "Money" matches regardless of case; the result keeps the
  // ontology's own spelling, "money".
  EXPECT_EQ(lower.type_matching({"Amount", "Money"}), "money");

  const Ontology concepts{{{"Concept", ""}, {"Topic", ""}}, {{"Theme", ""}}};
  // Concept stands first in the ontology but Topic first among the candidates, and the candidates'
  // order decides.
  EXPECT_EQ(concepts.type_matching({"Topic", "Concept"}), "Topic");
  EXPECT_EQ(concepts.type_matching({"Theme"}), std::nullopt);
  EXPECT_EQ(concepts.type_matching({}), std::nullopt);
}

TEST(OntologyJson, RoundTripsAndRefusesBadObjects) {
  const auto general = Ontology::from_template("general");
  const auto text = json::dump(json::Json(general));
  // The first 60 characters fix the key order: entityTypes leads, and name comes before
  // description.
  EXPECT_EQ(text.substr(0, 60), R"({"entityTypes":[{"name":"Person","description":"A named pers)");
  EXPECT_EQ(read_ontology(json::parse(text)), general);

  // Unknown keys are ignored both inside a kind (x) and at the top level (y).
  EXPECT_EQ(
      read_ontology(json::parse(R"({"entityTypes":[{"name":"A","description":"d","x":1}],"relationTypes":[],"y":2})")),
      (Ontology{{{"A", "d"}}, {}}));
  // In order: a missing description, a missing relationTypes, a repeated key and a name that is a
  // number.
  const char* bad[] = {
      R"({"entityTypes":[{"name":"A"}],"relationTypes":[]})",
      R"({"entityTypes":[]})",
      R"({"entityTypes":[{"name":"A","name":"B","description":""}],"relationTypes":[]})",
      R"({"entityTypes":[{"name":1,"description":""}],"relationTypes":[]})",
  };
  // Parsing happens inside the expectation, so the error may come from either step.
  for (const char* text : bad) EXPECT_THROW(read_ontology(json::parse(text)), json::Error) << text;
}

}  // namespace
}  // namespace narv::graph
