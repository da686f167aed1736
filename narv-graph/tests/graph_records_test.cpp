/*
 * Pins down the text form of the graph's records: how alias lists are stored and read back, and
 * the exact JSON of the records. Comparing whole strings makes the order of keys part of the
 * check. A last test covers the equality and hashing of found entities.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "narv/graph/graph.hpp"

namespace narv::graph {
namespace {

TEST(Aliases, EncodeCompactlyAndDecodeOnlyArraysOfStrings) {
  EXPECT_EQ(encode_aliases({}), "[]");
  EXPECT_EQ(encode_aliases({"Jane Doe", "J. \"D\"", "Zo\xC3\xAB"}), "[\"Jane Doe\",\"J. \\\"D\\\"\",\"Zo\xC3\xAB\"]");
  // The byte FF cannot occur in UTF-8. A list holding it is encoded as an empty list, while valid
  // UTF-8 above is kept unescaped.
  EXPECT_EQ(encode_aliases({"bad \xFF"}), "[]");

  EXPECT_EQ(decode_aliases("[\"a\",\"b\"]"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(decode_aliases(" [ \"a\" ] "), (std::vector<std::string>{"a"}));
  // One element that is not a string spoils the whole array: ["a",1] gives nothing, not "a". Text
  // after the closing bracket spoils it too.
  for (const char* damaged : {"", "[", "[\"a\",1]", "{\"a\":1}", "\"a\"", "null", "[\"a\"] x", "[[\"a\"]]"})
    EXPECT_TRUE(decode_aliases(damaged).empty()) << damaged;
}

TEST(GraphRecordsJson, KeepTheKeysInTheirOrder) {
  const GraphEntity jane{3, "Person", "Jane Doe", {"J. Doe"}, 2};
  const GraphEntity acme{7, "Organization", "Acme", {}, 0};
  struct Case {
    json::Json value;
    const char* expected;
  };
  // An absent page or relation type is written as null and an empty list as [], so the keys stay
  // present whatever the values.
  const Case cases[] = {
      {json::Json(jane), R"({"id":3,"type":"Person","name":"Jane Doe","aliases":["J. Doe"],"mentionCount":2})"},
      {json::Json(Proposal{1, jane, acme, "Similar person names"}),
       R"({"id":1,"a":{"id":3,"type":"Person","name":"Jane Doe","aliases":["J. Doe"],"mentionCount":2},)"
       R"("b":{"id":7,"type":"Organization","name":"Acme","aliases":[],"mentionCount":0},"reason":"Similar person names"})"},
      {json::Json(Mention{5, 2, "Lease", "/d/lease.pdf", std::nullopt, "text"}),
       R"({"chunkId":5,"documentId":2,"title":"Lease","path":"/d/lease.pdf","page":null,"text":"text"})"},
      {json::Json(Mention{5, 2, "Lease", "/d/lease.pdf", 4, "text"}),
       R"({"chunkId":5,"documentId":2,"title":"Lease","path":"/d/lease.pdf","page":4,"text":"text"})"},
      {json::Json(Neighbour{acme, GraphEdge{3, 7, "works_for", 2}}),
       R"({"entity":{"id":7,"type":"Organization","name":"Acme","aliases":[],"mentionCount":0},)"
       R"("edge":{"source":3,"target":7,"type":"works_for","weight":2}})"},
      {json::Json(GraphEdge{3, 7, std::nullopt, 1}), R"({"source":3,"target":7,"type":null,"weight":1})"},
      {json::Json(TimelineEvent{"2024-03-05", "5 March 2024", 9, "Lease", "/d/lease.pdf", {}}),
       R"({"day":"2024-03-05","label":"5 March 2024","chunkId":9,"title":"Lease","path":"/d/lease.pdf","with":[]})"},
      {json::Json(std::vector<GraphEdge>{}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(c.value), c.expected);
}

TEST(FoundEntity, ComparesAndHashesAsAWhole) {
  // The repeated Acme collapses, while the same name under another kind counts as a different
  // entity, which leaves 2.
  std::unordered_set<FoundEntity> seen{{"Acme", "Organization"}, {"Acme", "Organization"}, {"Acme", "Person"}};
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_NE(FoundEntity("a", "b"), FoundEntity("b", "a"));
}

}  // namespace
}  // namespace narv::graph
