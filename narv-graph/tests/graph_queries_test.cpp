/*
 * Checks the read side of the graph store on small ponds: entity search, mentions, neighbours, the
 * timeline, the whole graph, document links, names found in a text, and the JSON payload made from
 * them. A test stores passages, attaches findings to them and reads the result back through the
 * store. Answers ranked by mention count need the documents finished first, which is why add_to
 * does both steps. Two sorts of edge run through the expectations: relations stated in the
 * findings, and co-mentions, which join entities that share passages. The tests with a seeded
 * generator compare the store's answers with plain SQL over the same tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "graph_fixture.hpp"
#include "narv/graph/names.hpp"
#include "narv/graph/payload.hpp"
#include "narv/graph/schema.hpp"

namespace narv::graph {
namespace {

using testing::found;

// Builds on the store and passage helpers of the base fixture. The helpers here take names as they
// are typed, so that a test can state its data without ids or normalised forms.
class GraphQueries : public testing::GraphTest {
 protected:
  // Adds the findings to each of the passages, then recounts.
  void add_to(const std::vector<std::int64_t>& chunks, const Findings& findings) {
    for (auto c : chunks) store->add(findings, c);
    // Mention counts stay at zero until a document is finished, and the order of entities depends
    // on them. A passage id does not tell its document, so all stored documents are finished,
    // including those this call did not touch.
    for (const auto& d : store->documents()) store->finish_graph(*d.id);
  }
  // Keeps the order of the list, so that comparing the result with a vector checks the ranking as
  // well as the members.
  std::vector<std::string> names(const std::vector<GraphEntity>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.name);
    return out;
  }
  // id_of looks up the normalised form, so the typed name is normalised for its kind first and a
  // test can pass "DOE Inc" as it stands.
  std::int64_t id(const std::string& type, const std::string& name) { return id_of(type, normalised(name, type)); }
};

// The expected order is by mention count, highest first, then by name. Jane Doe has 3 passages,
// Acme and Élan have 2, and 100 Days, Bob and Zed have 1 each. Zed is added before Bob yet listed
// after him, so insertion order does not settle a tie.
TEST_F(GraphQueries, EntitiesAreFilteredByKindAndTheTypedName) {
  const auto c = passages("A", 5);
  add_to({c[0], c[1], c[2]}, found({{"Jane Doe", "Person"}}));
  add_to({c[0], c[1]}, found({{"Acme", "Organization"}, {"DOE Inc", "Organization"}, {"Élan", "Topic"}}));
  add_to({c[3]}, found({{"100 Days", "Topic"}, {"Zed", "Person"}, {"Bob", "Person"}}));
  // The first argument is the entity that goes, the second the one that stays. Both were found in
  // the same two passages, so Acme still counts 2 mentions, and DOE Inc lives on as the alias that
  // the "doe" and "inc" searches must find.
  store->merge(id("Organization", "DOE Inc"), id("Organization", "Acme"));

  // n is the limit given to the query. A kind of nullopt means no filter, whereas an empty string
  // is a kind that no entity here has. Kinds are matched with their letter case, so "person" finds
  // nothing.
  struct Case {
    std::optional<std::string> kind;
    std::string query;
    std::size_t n;
    std::vector<std::string> expected;
  };
  // Blanks around the typed name are dropped: " \t" lists the same entities as an empty query, and
  // " DOE " the same as "doe".
  const Case cases[] = {
      {std::nullopt, "", 500, {"Jane Doe", "Acme", "Élan", "100 Days", "Bob", "Zed"}},
      {std::nullopt, " \t", 500, {"Jane Doe", "Acme", "Élan", "100 Days", "Bob", "Zed"}},
      {std::nullopt, "", 2, {"Jane Doe", "Acme"}},
      {std::nullopt, "", 0, {}},
      {std::nullopt, "doe", 500, {"Jane Doe", "Acme"}},  // Acme by its alias DOE Inc
      {std::nullopt, " DOE ", 500, {"Jane Doe", "Acme"}},
      {std::nullopt, "é", 500, {}},  // LIKE folds ASCII letters only
      // LIKE's wildcards and its escape character in the typed name match themselves.
      {std::nullopt, "100%", 500, {}},
      {std::nullopt, "%", 500, {}},
      {std::nullopt, "_", 500, {}},
      {std::nullopt, "J_ne", 500, {}},
      {std::nullopt, "\\", 500, {}},
      {"Person", "", 500, {"Jane Doe", "Bob", "Zed"}},
      {"person", "", 500, {}},
      {"", "", 500, {}},
      {"Organization", "inc", 500, {"Acme"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(store->entities(c.kind, c.query, c.n)), c.expected)
        << (c.kind ? *c.kind : "(any kind)") << " / '" << c.query << "' / " << c.n;
  // These names are added after the table has run because they contain the characters that its
  // "%", "_" and "\" rows expect to find nowhere.
  add_to({c[4]}, found({{"50% Off", "Topic"}, {"snake_case", "Topic"}, {"C:\\Temp", "Topic"}}));
  // Taken as a wildcard, the percent sign would let this query match "100 Days" too, since that
  // name also contains a 0.
  EXPECT_EQ(names(store->entities(std::nullopt, "0%", 500)), (std::vector<std::string>{"50% Off"}));
  EXPECT_EQ(names(store->entities(std::nullopt, "e_c", 500)), (std::vector<std::string>{"snake_case"}));
  // The backslash matches itself while the small t still matches the capital in "Temp", so
  // escaping does not turn off the folding of ASCII letters.
  EXPECT_EQ(names(store->entities(std::nullopt, ":\\t", 500)), (std::vector<std::string>{"C:\\Temp"}));
  EXPECT_EQ(store->entity(9999), std::nullopt);
  EXPECT_EQ(store->entity(id("Person", "Jane Doe"))->mention_count, 3);
}

// B is stored before A, and the mentions are added in the order b[1], a[1], b[0]. Neither the
// order of storing nor that of adding gives the expected list, which goes by title and then by
// place in the document.
TEST_F(GraphQueries, MentionsComeByTitleThenPassageOrder) {
  const auto b = passages("B", 2, 3);
  const auto a = passages("A", 2);
  add_to({b[1], a[1], b[0]}, found({{"Jane", "Person"}}));
  const auto mentions = store->mentions(id("Person", "Jane"), 10);
  ASSERT_EQ(mentions.size(), 3u);
  // The document id is copied from the result, so this line checks the other fields. Document A
  // was stored without a page, which must come back as nullopt and not as a number.
  EXPECT_EQ(mentions[0], (Mention{a[1], mentions[0].document_id, "A", "/docs/A.txt", std::nullopt, "A passage 1"}));
  EXPECT_EQ(mentions[1].chunk_id, b[0]);
  EXPECT_EQ(mentions[1].page, 3);
  EXPECT_EQ(mentions[2].chunk_id, b[1]);
  EXPECT_EQ(store->mentions(id("Person", "Jane"), 1).size(), 1u);
}

// Eve employs Xavier in two passages and Xavier knows Eve in one, which makes two edges and so two
// rows for the same neighbour. Yann shares two passages with Eve but has no relation. His weight
// of 2 still comes after the relation of weight 1, because relations are listed before co-mentions
// whatever the weights.
TEST_F(GraphQueries, NeighboursListRelationsFirstThenCoMentions) {
  const auto c = passages("A", 3);
  store->add(found({{"Eve", "Person"}, {"Xavier", "Person"}, {"Yann", "Person"}},
                   {{"Eve", "employs", "Xavier"}, {"Xavier", "knows", "Eve"}}),
             c[0]);
  store->add(found({{"Eve", "Person"}, {"Xavier", "Person"}, {"Yann", "Person"}}, {{"Eve", "employs", "Xavier"}}),
             c[1]);
  // Eve and Xavier now share three passages. No co-mention row may appear for them, since a
  // relation already lists Xavier; the size of 3 below checks that.
  store->add(found({{"Eve", "Person"}, {"Xavier", "Person"}}), c[2]);
  const auto eve = id("Person", "Eve");
  const auto xavier = id("Person", "Xavier");
  const auto yann = id("Person", "Yann");
  const auto list = store->neighbours(eve, 10);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].edge, (GraphEdge{eve, xavier, "employs", 2}));
  // A relation keeps its stated direction even when the entity asked about is its target.
  EXPECT_EQ(list[1].edge, (GraphEdge{xavier, eve, "knows", 1}));
  EXPECT_EQ(list[0].entity.id, xavier);
  EXPECT_EQ(list[2].entity.id, yann);
  // A co-mention has no direction of its own, so the entity asked about is given as the source and
  // the type stays empty.
  EXPECT_EQ(list[2].edge, (GraphEdge{eve, yann, std::nullopt, 2}));
}

TEST_F(GraphQueries, NeighboursAreCutToTheLimit) {
  const auto c = passages("A", 5);
  // Relations to R1..R5 in 5, 4, 3, 2 and 1 passages; Co only shares passages.
  for (int i = 0; i < 5; ++i) {
    // Co is in all five passages and so shares as many with Eve as R1x does. It must still be
    // missing from a list of three, as relations fill the places first.
    Findings f = found({{"Eve", "Person"}, {"Co", "Person"}});
    // Passage 0 names R1x to R5x and passage 4 names R1x alone, so the relation to Rr has weight 6
    // - r. Each name goes into the entities as well, because a relation whose names are not found
    // in its own passage is dropped.
    for (int r = 1; r <= 5 - i; ++r) {
      f.entities.push_back({"R" + std::to_string(r) + "x", "Person"});
      f.relations.push_back({"Eve", "knows", "R" + std::to_string(r) + "x"});
    }
    store->add(f, c[i]);
  }
  const auto list = store->neighbours(id("Person", "Eve"), 3);
  ASSERT_EQ(list.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].entity.name, "R" + std::to_string(i + 1) + "x");
    EXPECT_EQ(list[i].edge.weight, 5 - i);
  }
  EXPECT_TRUE(store->neighbours(id("Person", "Eve"), 0).empty());
}

// The two dates that name a day give five events: 1 January 2020 in a[0] and b[0], and 5 March
// 2024 in a[0], a[1] and b[0]. "Spring 2024" names no day and gives no event, so b[1] is absent
// altogether. Events go by day, then by title.
TEST_F(GraphQueries, TimelineGivesOneEventPerDatedPassage) {
  const auto b = passages("B", 2);
  const auto a = passages("A", 2);
  add_to({b[0], a[0]}, found({{"5 March 2024", "Date"},
                              {"Zoe", "Person"},
                              {"Acme", "Organization"},
                              {"1 January 2020", "Date"},
                              {"Zoe", "Person"}}));
  add_to({a[1]}, found({{"5 March 2024", "Date"}, {"Spring 2024", "Date"}}));
  add_to({b[1]}, found({{"Spring 2024", "Date"}, {"Bob", "Person"}}));
  const auto events = store->timeline(100);
  ASSERT_EQ(events.size(), 5u);
  // Zoe was found twice in this passage but is listed once. The names are in alphabetical order,
  // and the passage's other date is not among them.
  EXPECT_EQ(events[0], (TimelineEvent{"2020-01-01", "1 January 2020", a[0], "A", "/docs/A.txt", {"Acme", "Zoe"}}));
  EXPECT_EQ(events[1].chunk_id, b[0]);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(events[i].day, "2024-03-05");
  EXPECT_EQ(events[2].title, "A");
  EXPECT_EQ(events[4].title, "B");
  // The passage a[1] names nothing but dates, so its event stands with an empty list instead of
  // being left out.
  const auto date_only = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.chunk_id == a[1]; });
  ASSERT_NE(date_only, events.end());
  EXPECT_TRUE(date_only->with.empty());
  EXPECT_EQ(store->timeline(2).size(), 2u);
}

// The three events of 1990 come first in time. If the limit of 2 were applied before the period,
// they would use it up and the first expectation would get an empty list.
TEST_F(GraphQueries, TimelineKeepsToThePeriodBeforeItsLimit) {
  const auto c = passages("A", 5);
  add_to({c[0], c[1], c[2]}, found({{"3 May 1990", "Date"}}));
  add_to({c[3]}, found({{"9 June 2021", "Date"}, {"Zoe", "Person"}}));
  add_to({c[4]}, found({{"1 March 2022", "Date"}, {"31 March 2022", "Date"}}));
  auto days = [&](std::size_t n, std::string_view from, std::string_view to) {
    std::vector<std::string> out;
    for (const auto& e : store->timeline(n, from, to)) out.push_back(e.day);
    return out;
  };
  using Days = std::vector<std::string>;
  EXPECT_EQ(days(2, "2020-01-01", "2023-12-31"), (Days{"2021-06-09", "2022-03-01"}));
  // An empty bound leaves that side of the period open.
  EXPECT_EQ(days(2, "", ""), (Days{"1990-05-03", "1990-05-03"}));
  // The year alone works as a lower bound because "2022" is a prefix of "2022-03-01" and so sorts
  // before it.
  EXPECT_EQ(days(9, "2022", ""), (Days{"2022-03-01", "2022-03-31"}));
  // Bounds compare as text: a month as the upper bound sorts before every day of that month.
  EXPECT_EQ(days(9, "2021-06-09", "2022-03"), (Days{"2021-06-09"}));
  EXPECT_EQ(days(9, "", "1989-12-31"), Days{});
  EXPECT_EQ(store->timeline(9, "2021-01-01", "2021-12-31").at(0).with, (std::vector<std::string>{"Zoe"}));
}

// Ten of twelve topics are shown. Entitya, Entityb and Entityc share three passages and other
// pairs share one, so the three pairs among them rank first. Of the 30 co-mention rows taken, the
// pairs a-b and a-c are dropped because relations join them. The dropped rows are not replaced,
// which leaves 28.
TEST_F(GraphQueries, GraphCapsCoMentionsAndSkipsRelatedPairs) {
  EXPECT_EQ(store->graph(10, std::nullopt), (std::pair<std::vector<GraphEntity>, std::vector<GraphEdge>>{}));
  const auto c = passages("A", 4);
  Findings all;
  for (int i = 0; i < 12; ++i) all.entities.push_back({"Entity" + std::string(1, static_cast<char>('a' + i)), "Topic"});
  add_to({c[0]}, all);  // 66 co-mentioned pairs
  // Two pairs share more passages, so they are surely among the 30 co-mention rows; a relation
  // joins them (in either direction) and so their co-mention edges are dropped.
  add_to({c[1], c[2]}, found({{"Entitya", "Topic"}, {"Entityb", "Topic"}, {"Entityc", "Topic"}},
                             {{"Entityb", "related_to", "Entitya"}, {"Entitya", "related_to", "Entityc"}}));
  const auto [entities, edges] = store->graph(10, std::nullopt);
  ASSERT_EQ(entities.size(), 10u);
  std::set<std::int64_t> shown;
  for (const auto& e : entities) shown.insert(e.id);
  std::set<std::pair<std::int64_t, std::int64_t>> related;
  std::size_t co_mentions = 0;
  for (const auto& e : edges) {
    EXPECT_TRUE(shown.count(e.source) && shown.count(e.target));
    if (e.type) {
      // Relations may point either way, while a co-mention runs from the smaller id to the larger.
      // Storing the pair in sorted order makes the lookup below work for both. That lookup also
      // needs relations to come first in the list, so that this set is complete by the first
      // co-mention.
      related.emplace(std::minmax(e.source, e.target));
      continue;
    }
    ++co_mentions;
    EXPECT_LT(e.source, e.target);
    EXPECT_FALSE(related.count({e.source, e.target})) << "co-mention of a related pair";
  }
  EXPECT_EQ(related.size(), 2u);
  EXPECT_EQ(co_mentions, 28u);
  EXPECT_TRUE(edges.front().type.has_value());  // relation edges come first
  EXPECT_EQ(store->graph(10, "Person").first.size(), 0u);
}

// Co-mention edges are counted in memory; they must be those of the self-join of mentions.
TEST_F(GraphQueries, CoMentionEdgesAreThoseOfTheSelfJoin) {
  const auto c = passages("A", 40);
  // The seed is fixed and the raw output of mt19937 is set by the C++ standard, so a failure can
  // be repeated with the same data.
  std::mt19937 random(3);
  for (auto chunk : c) {
    Findings f;
    for (int e = 0; e < 7; ++e)
      if (random() % 2) f.entities.push_back({"Topic" + std::string(1, static_cast<char>('a' + e)), "Topic"});
    store->add(f, chunk);
  }
  for (const auto& d : store->documents()) store->finish_graph(*d.id);
  std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> expected;
  {
    auto db = raw();
    // The condition m2.entity_id > m1.entity_id counts a pair once, with the smaller id first, and
    // keeps an entity from being paired with itself.
    SQLite::Statement q(db,
                        "SELECT m1.entity_id AS a, m2.entity_id AS b, COUNT(*) AS n FROM mentions m1 JOIN mentions m2 "
                        "ON m2.chunk_id = m1.chunk_id AND m2.entity_id > m1.entity_id GROUP BY a, b HAVING n >= 1");
    while (q.executeStep())
      expected.emplace(q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64());
  }
  // The pond has at most seven topics, so a limit of 7 hides none of them, and no relations were
  // added that could remove a pair.
  const auto edges = store->graph(7, std::nullopt).second;
  std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> got;
  // The set ignores order, so the falling weights are checked between neighbours in the list.
  // Edges of equal weight may come in either order.
  for (std::size_t i = 0; i < edges.size(); ++i) {
    got.emplace(edges[i].source, edges[i].target, edges[i].weight);
    if (i > 0) {
      EXPECT_GE(edges[i - 1].weight, edges[i].weight);
    }
  }
  EXPECT_EQ(got, expected);
}

// The co-mentions of an entity are those of the grouped self-join of mentions, in its order
// (most shared passages first, ties by the larger id), for every entity and limit.
TEST_F(GraphQueries, NeighbourCoMentionsAreThoseOfTheSelfJoin) {
  const auto c = passages("A", 120);
  std::mt19937 random(11);
  for (auto chunk : c) {
    Findings f;
    // Topic e is in a passage with a chance of 1 in e + 2: about half of the passages for topic 0,
    // one in 31 for topic 29. That gives both large counts and many ties.
    for (int e = 0; e < 30; ++e)
      if (random() % (e + 2) == 0) f.entities.push_back({"Topic " + std::to_string(e), "Topic"});
    store->add(f, chunk);
  }
  std::vector<std::int64_t> ids;
  // No document has been finished, so the mention counts are still zero; the entities are listed
  // all the same. The limit of 100 is above the 30 topics there can be.
  for (const auto& e : store->entities(std::nullopt, "", 100)) ids.push_back(e.id);
  ASSERT_GT(ids.size(), 20u);
  for (auto entity : ids) {
    // The limit of 50 is more than the 29 other topics, so it covers a list that is not cut.
    for (std::size_t n : {1, 3, 10, 50}) {
      std::vector<std::pair<std::int64_t, std::int64_t>> expected;
      {
        auto db = raw();
        SQLite::Statement q(db,
                            "SELECT m2.entity_id AS other, COUNT(*) AS n FROM mentions m1 JOIN mentions m2 "
                            "ON m2.chunk_id = m1.chunk_id AND m2.entity_id != m1.entity_id "
                            "WHERE m1.entity_id = ?1 GROUP BY m2.entity_id ORDER BY n DESC LIMIT ?2");
        q.bind(1, entity);
        q.bind(2, static_cast<std::int64_t>(n));
        while (q.executeStep()) expected.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getInt64());
      }
      std::vector<std::pair<std::int64_t, std::int64_t>> got;
      for (const auto& neighbour : store->neighbours(entity, n)) {
        EXPECT_EQ(neighbour.edge.source, entity);
        got.emplace_back(neighbour.entity.id, neighbour.edge.weight);
      }
      EXPECT_EQ(got, expected) << entity << " " << n;
    }
  }
}

// With relations too: the list is the one made by looking up every relation's entity, then the
// co-mentions, and cutting to the limit.
TEST_F(GraphQueries, NeighboursAreThoseOfTheWholeListCutToTheLimit) {
  const auto c = passages("A", 80);
  std::mt19937 random(13);
  for (auto chunk : c) {
    Findings f;
    for (int e = 0; e < 20; ++e)
      if (random() % (e + 2) == 0) f.entities.push_back({"Topic " + std::to_string(e), "Topic"});
    // Names are joined in twos, 0 with 1, 2 with 3 and so on; of five names the last stays without
    // a relation. Writing the test as r + 1 < size avoids the wrap-around that size() - 1 would
    // give for an empty passage.
    for (std::size_t r = 0; r + 1 < f.entities.size(); r += 2)
      f.relations.push_back({f.entities[r].name, random() % 2 ? "knows" : "owns", f.entities[r + 1].name});
    store->add(f, chunk);
  }
  // Guards against data with hardly any relations, for which the comparison would say little about
  // them.
  ASSERT_GT(count("SELECT COUNT(DISTINCT source_id) FROM relations"), 5);
  // Builds the expected list the plain way: relation rows from both directions first, by falling
  // count, then the co-mentions of entities not yet listed, cut to n at the end.
  auto whole = [&](std::int64_t entity, std::size_t n) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    std::set<std::int64_t> listed;
    auto db = raw();
    SQLite::Statement relations(db,
                                "SELECT source_id, target_id, type, COUNT(*) AS n FROM relations "
                                "WHERE source_id = ?1 OR target_id = ?1 GROUP BY source_id, target_id, type "
                                "ORDER BY n DESC");
    relations.bind(1, entity);
    while (relations.executeStep()) {
      const auto other = relations.getColumn(0).getInt64() == entity ? relations.getColumn(1).getInt64()
                                                                     : relations.getColumn(0).getInt64();
      out.emplace_back(other, relations.getColumn(3).getInt64());
      listed.insert(other);
    }
    // Limiting to n before the listed entities are skipped loses nothing. With n = 5 and 2
    // entities already listed, at most 2 of the 5 rows are skipped, and the 3 left together with
    // at least 2 relation rows still reach 5.
    SQLite::Statement shared(db,
                             "SELECT m2.entity_id AS other, COUNT(*) AS n FROM mentions m1 JOIN mentions m2 "
                             "ON m2.chunk_id = m1.chunk_id AND m2.entity_id != m1.entity_id "
                             "WHERE m1.entity_id = ?1 GROUP BY m2.entity_id ORDER BY n DESC LIMIT ?2");
    shared.bind(1, entity);
    shared.bind(2, static_cast<std::int64_t>(n));
    while (shared.executeStep())
      if (!listed.count(shared.getColumn(0).getInt64()))
        out.emplace_back(shared.getColumn(0).getInt64(), shared.getColumn(1).getInt64());
    if (out.size() > n) out.resize(n);
    return out;
  };
  for (const auto& e : store->entities(std::nullopt, "", 100)) {
    for (std::size_t n : {0, 1, 2, 5, 12, 40}) {
      std::vector<std::pair<std::int64_t, std::int64_t>> got;
      for (const auto& neighbour : store->neighbours(e.id, n))
        got.emplace_back(neighbour.entity.id, neighbour.edge.weight);
      EXPECT_EQ(got, whole(e.id, n)) << e.id << " " << n;
    }
  }
}

TEST_F(GraphQueries, DocumentLinksCountPassagesPerDocument) {
  EXPECT_TRUE(store->document_links({}).empty());
  const auto a = passages("A", 3);
  const auto b = passages("B", 1);
  add_to({a[0], a[2], b[0]}, found({{"Jane", "Person"}}));
  // The unknown id 9999 adds no link and raises no error. Jane is in two passages of A and one of
  // B, which gives the counts 2 and 1; sorting by title keeps the test free of the order returned.
  auto links = store->document_links({id("Person", "Jane"), 9999});
  std::sort(links.begin(), links.end(),
            [](const auto& x, const auto& y) { return x.document.title < y.document.title; });
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].document.title, "A");
  EXPECT_EQ(links[0].count, 2);
  EXPECT_EQ(links[1].count, 1);
}

TEST_F(GraphQueries, EntitiesMentionedInATextMatchNamesAndAliases) {
  const auto c = passages("A", 2);
  add_to({c[0], c[1]}, found({{"Acme", "Organization"}}));
  // "Pa" is a trap for the first question below: "pay" begins with it, yet the person must not be
  // found there.
  add_to({c[0]}, found({{"Pa", "Person"}, {"Northwind Traders", "Organization"}, {"NORTHWIND", "Organization"}}));
  store->merge(id("Organization", "NORTHWIND"), id("Organization", "Northwind Traders"));
  EXPECT_EQ(names(store->entities_mentioned_in("What did ACME pay?", 10)), (std::vector<std::string>{"Acme"}));
  // NORTHWIND is an alias after the merge, and the entity comes back under its display name. Acme
  // is first although the text names it last, so the result does not follow the text; the limit of
  // 1 then keeps Acme.
  EXPECT_EQ(names(store->entities_mentioned_in("ask northwind and acme", 10)),
            (std::vector<std::string>{"Acme", "Northwind Traders"}));
  EXPECT_EQ(names(store->entities_mentioned_in("ask northwind and acme", 1)), (std::vector<std::string>{"Acme"}));
  EXPECT_TRUE(store->entities_mentioned_in("acme", 0).empty());
}

TEST_F(GraphQueries, EntityCountIsZeroWithoutTheGraphTables) {
  const auto path = pond_path("old");
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Running the first migration alone gives a pond from before the graph tables. A count can be
    // answered with zero there, whereas listing entities is an error.
    db.exec(schema::migrations().at(0).script);
  }
  auto old = PondStore::open_read_only(path);
  EXPECT_EQ(old->entity_count(), 0);
  EXPECT_THROW(old->entities(std::nullopt, "", 10), StoreError);
}

class Payload : public GraphQueries {};

TEST_F(Payload, EmptyPondsSayWhyThereIsNothingToDraw) {
  // The pond has a document but no findings. Asking for documents still gives no nodes, so the
  // mere presence of a document is not enough to draw it. With a kind given, the text speaks of
  // that kind instead.
  passage("A");
  struct Case {
    std::optional<std::string> kind;
    bool documents;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, false,
       R"({"nodes":[],"edges":[],"emptyText":"No graph yet: it grows as the narv reads the pond's documents."})"},
      {std::nullopt, true,
       R"({"nodes":[],"edges":[],"emptyText":"No graph yet: it grows as the narv reads the pond's documents."})"},
      {"Person", false, R"({"nodes":[],"edges":[],"emptyText":"Nothing of that kind yet."})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::dump(json::Json(GraphPayload::make(*store, c.kind, c.documents, 120))), c.expected);
}

TEST_F(Payload, GivesNodesEdgesAndColours) {
  const auto a = passages("Lease", 2);
  const auto b = passages("Memo", 1);
  add_to({a[0], a[1], b[0]}, found({{"Jane Doe", "Person"}}));
  add_to({a[0], b[0]}, found({{"Jane Doe", "Person"}, {"Acme", "Organization"}, {"Paris", "Place"}},
                             {{"Jane Doe", "works_for", "Acme"}}));
  add_to({a[1]}, found({{"Jane Doe", "Person"},
                        {"Rent", "Amount"},
                        {"Lease 7", "Contract"},
                        {"Budget", "Topic"},
                        {"Zed", "person"}}));
  // A date entity found after the last recount still has no mentions counted.
  store->add(found({{"5 March 2024", "Date"}}), a[1]);

  // The nodes go by mention count, then by name. The date has no counted mentions yet, so it comes
  // last, but its weight is still shown as 1. Zed's kind in small letters does not get the colour
  // of Person.
  const auto payload = GraphPayload::make(*store, std::nullopt, true, 120);
  const auto jane = std::to_string(id("Person", "Jane Doe"));
  const auto acme = std::to_string(id("Organization", "Acme"));
  auto text = json::dump(json::Json(payload));
  // Ids are the only numbers that depend on insertion; put them in by name.
  auto golden =
      std::string(R"({"nodes":[)") +
      R"({"id":"e@J","label":"Jane Doe","kind":"entity","ref":@J,"type":"Person","weight":3,"color":"#ffadd0"},)"
      R"({"id":"e@A","label":"Acme","kind":"entity","ref":@A,"type":"Organization","weight":2,"color":"#a7e6fb"},)"
      R"({"id":"e@P","label":"Paris","kind":"entity","ref":@P,"type":"Place","weight":2,"color":"#a6e66f"},)"
      R"({"id":"e@B","label":"Budget","kind":"entity","ref":@B,"type":"Topic","weight":1,"color":"#6cd2f5"},)"
      R"({"id":"e@L","label":"Lease 7","kind":"entity","ref":@L,"type":"Contract","weight":1,"color":"#d3f3fd"},)"
      R"({"id":"e@R","label":"Rent","kind":"entity","ref":@R,"type":"Amount","weight":1,"color":"#9fd36b"},)"
      R"({"id":"e@Z","label":"Zed","kind":"entity","ref":@Z,"type":"person","weight":1,"color":"#d3f3fd"},)"
      R"({"id":"e@D","label":"5 March 2024","kind":"entity","ref":@D,"type":"Date","weight":1,"color":"#ffe27a"},)";
  const std::pair<const char*, std::string> ids[] = {
      {"@J", jane},
      {"@A", acme},
      {"@P", std::to_string(id("Place", "Paris"))},
      {"@B", std::to_string(id("Topic", "Budget"))},
      {"@L", std::to_string(id("Contract", "Lease 7"))},
      {"@R", std::to_string(id("Amount", "Rent"))},
      {"@Z", std::to_string(id("person", "Zed"))},
      {"@D", std::to_string(id("Date", "5 March 2024"))},
  };
  // A token occurs twice in its node, in the id and in the ref, hence the inner loop. Ids are
  // digits and bring in no new "@", so the search ends.
  for (const auto& [token, value] : ids)
    for (auto at = golden.find(token); at != std::string::npos; at = golden.find(token)) golden.replace(at, 2, value);
  // The expected text covers the entity nodes alone and ends in a comma; the document nodes follow
  // and are checked field by field further down.
  ASSERT_EQ(text.substr(0, golden.size()), golden);

  const auto& edges = payload.edges;
  ASSERT_FALSE(edges.empty());
  // The relation was found in a[0] and b[0], so its weight is 2. Its label shows the type with a
  // space for the underscore, and stated is 1, against 0 for a co-mention.
  EXPECT_EQ(edges[0], (GraphPayload::Edge{"e" + jane, "e" + acme, 2, "works for", 1, "entity"}));
  EXPECT_EQ(json::dump(json::Json(edges[0])), R"({"source":"e)" + jane + R"(","target":"e)" + acme +
                                                  R"(","weight":2,"label":"works for","stated":1,"kind":"entity"})");
  // There is a single relation, so the entity edges after the first are co-mentions. The loop
  // stops at the first edge of another kind.
  for (std::size_t i = 1; i < edges.size() && edges[i].kind == "entity"; ++i) {
    EXPECT_EQ(edges[i].label, std::nullopt);
    EXPECT_EQ(edges[i].stated, 0);
  }

  // Document nodes follow the entity nodes, one per document, with an edge per linked entity.
  std::vector<GraphPayload::Node> documents;
  for (const auto& n : payload.nodes)
    if (n.kind == "document") documents.push_back(n);
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(payload.nodes.size(), 10u);
  for (const auto& d : documents) {
    EXPECT_EQ(d.id, "d" + std::to_string(d.ref));
    EXPECT_EQ(d.type, "Document");
    EXPECT_EQ(d.weight, 1);
    EXPECT_EQ(d.color, "#ffe27a");
  }
  // Picks the document by label, so the test does not depend on the order of the two document
  // nodes.
  const auto lease = documents[0].label == "Lease" ? documents[0] : documents[1];
  std::size_t lease_edges = 0;
  for (const auto& e : edges) {
    if (e.kind != "document" || e.source != lease.id) continue;
    ++lease_edges;
    EXPECT_EQ(e.label, std::nullopt);
    EXPECT_EQ(e.stated, 0);
    if (e.target == "e" + jane) {
      EXPECT_EQ(e.weight, 2);
    }
  }
  // Jane, Acme and Paris are in the first passage of the lease, and Rent, Lease 7, Budget, Zed and
  // the date are in the second, which makes 8. Jane is in both, hence her weight of 2 above.
  EXPECT_EQ(lease_edges, 8u);  // every shown entity is in the lease
  EXPECT_EQ(payload.empty_text, std::nullopt);
  EXPECT_EQ(GraphPayload::make(*store, "Contract", false, 120).nodes.size(), 1u);
}

}  // namespace
}  // namespace narv::graph
