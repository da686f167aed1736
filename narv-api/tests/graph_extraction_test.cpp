/*
 * Checks the reader for graph replies and the writer for graph requests. GraphExtraction::parse
 * accepts a record either as an object with named fields or as an array with the values in a fixed
 * order, and this holds for the whole reply as well as for single findings. The failure table
 * fixes the sentence and position for both forms. The last test goes the other way and compares
 * the request body made from KindSpec lists byte for byte.
 */
#include "narv/api/graph_extraction.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reading.hpp"

using namespace narv;
using namespace narv::api;
using narv::api::testing::failure_of_body;

namespace {

TEST(GraphExtraction, ReadsFindingsFromObjectsAndArrays) {
  // An array gives an entity as name, type, chunk and a relation as source, type, target, chunk.
  // The undeclared "score" is skipped. The reader does not compare findings with each other:
  // "Nowhere" is no listed entity, and the chunk numbers -1 and 7 pass unchanged.
  auto g = GraphExtraction::parse(
      R"({"entities":[{"name":"Ada","type":"person","chunk":0,"score":0.9},["Bletchley","place",-1]],)"
      R"("relations":[{"source":"Ada","type":"worked_at","target":"Nowhere","chunk":7},["Ada","knows","Bob",2]]})");
  // An assertion, because the checks below index into the list.
  ASSERT_EQ(g.entities.size(), 2u);
  EXPECT_EQ(g.entities[0].name, "Ada");
  EXPECT_EQ(g.entities[0].type, "person");
  EXPECT_EQ(g.entities[0].chunk, 0);
  EXPECT_EQ(g.entities[1].name, "Bletchley");
  EXPECT_EQ(g.entities[1].chunk, -1);
  ASSERT_EQ(g.relations.size(), 2u);
  EXPECT_EQ(g.relations[0].target, "Nowhere");
  EXPECT_EQ(g.relations[0].chunk, 7);
  EXPECT_EQ(g.relations[1].source, "Ada");
  EXPECT_EQ(g.relations[1].type, "knows");
  EXPECT_EQ(g.relations[1].target, "Bob");

  auto empty = GraphExtraction::parse(R"({"entities":[],"relations":[]})");
  EXPECT_TRUE(empty.entities.empty() && empty.relations.empty());
  // The whole reply in array form: entities first, relations second.
  EXPECT_TRUE(GraphExtraction::parse("[[],[]]").entities.empty());
}

TEST(GraphExtraction, UnreadableRepliesSayWhyAndWhere) {
  // Arrays fail differently on each side of the right length. Too few elements give "invalid
  // length" at the closing bracket, as in `[[]]` at column 4; too many give "trailing characters"
  // at the first extra one, as in `[[],[],[]]` at column 8. Fields are required and refuse null,
  // and a chunk written 1.0 is not taken as an integer.
  struct Case {
    std::string body, failure;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {R"({"entities":[]})", "missing field `relations` at line 1 column 15"},
      {R"({"relations":[]})", "missing field `entities` at line 1 column 16"},
      {R"({"entities":null,"relations":[]})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"entities":[],"relations":[],"entities":[]})", "duplicate field `entities` at line 1 column 40"},
      {R"([[]])", "invalid length 1, expected struct GraphExtraction with 2 elements at line 1 column 4"},
      {R"([[],[],[]])", "trailing characters at line 1 column 8"},
      {R"({"entities":[{"name":"Ada","type":"person","chunk":1.0}],"relations":[]})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 54"},
      {R"({"entities":[{"name":"Ada","chunk":1}],"relations":[]})", "missing field `type` at line 1 column 37"},
      {R"({"entities":[{"name":"Ada","type":null,"chunk":1}],"relations":[]})",
       "invalid type: null, expected a string at line 1 column 38"},
      {R"({"entities":["Ada"],"relations":[]})", "invalid type: string \"Ada\", expected struct FoundEntity at line 1 column 18"},
      {R"({"entities":[["Ada","person"]],"relations":[]})",
       "invalid length 2, expected struct FoundEntity with 3 elements at line 1 column 29"},
      {R"({"entities":[["Ada","person",0,1]],"relations":[]})", "trailing characters at line 1 column 32"},
      {R"({"entities":[],"relations":[["a","b","c"]]})",
       "invalid length 3, expected struct FoundRelation with 4 elements at line 1 column 41"},
      {R"({"entities":[],"relations":[{"source":"a","type":"b","chunk":0}]})", "missing field `target` at line 1 column 63"},
      {R"({"entities":[],"relations":[false]})",
       "invalid type: boolean `false`, expected struct FoundRelation at line 1 column 33"},
      {R"("graph")", "invalid type: string \"graph\", expected struct GraphExtraction at line 1 column 7"},
      {R"({"entities":[],"relations":[]}])", "trailing characters at line 1 column 31"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(failure_of_body(GraphExtraction::parse, c.body), c.failure) << c.body;
}

TEST(KindSpec, TheRequestBodyHasSortedKeysAndEveryKind) {
  // KindSpec takes the name first and the description second, but the JSON has the keys in
  // alphabetical order, so "description" is written before "name".
  std::vector<KindSpec> entities{{"person", "A human being"}, {"place", ""}};
  std::vector<KindSpec> relations{{"knows", "Two people who met"}};
  // An empty description is still written, not left out.
  EXPECT_EQ(json::dump(entities[1].to_json()), R"({"description":"","name":"place"})");
  EXPECT_EQ(json::dump(extract_graph_body({"Ada met Bob.", "In London."}, entities, relations)),
            R"({"chunks":["Ada met Bob.","In London."],)"
            R"("entity_types":[{"description":"A human being","name":"person"},{"description":"","name":"place"}],)"
            R"("relation_types":[{"description":"Two people who met","name":"knows"}]})");
  // Empty lists stay in the body as `[]`, so the three keys are present whatever the caller
  // passes.
  EXPECT_EQ(json::dump(extract_graph_body({}, {}, {})), R"({"chunks":[],"entity_types":[],"relation_types":[]})");
}

}  // namespace
