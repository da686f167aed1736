/*
 * Checks how the graph is written: findings become entities, mentions and relations, similar names
 * become merge proposals, and merging, rejecting, finishing, saving again, removing and resetting
 * keep these rows consistent. Findings are added to stored passages first; mention counts are
 * brought up to date when the document is finished or entities are merged. Many checks count rows
 * directly in the database, so that leftovers the store's own queries would hide are seen. The
 * later tests compare the names kept between calls, and their comparison in batches, with a slow
 * reference that adds one name at a time.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <tuple>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include "graph_fixture.hpp"
#include "narv/graph/graph_rows.hpp"
#include "narv/graph/names.hpp"

namespace narv::graph {
namespace {

using testing::found;

class Graph : public testing::GraphTest {
 protected:
  // A missing entity is reported as a failure, but an empty record is returned so that the rest of
  // the test runs on instead of reading an empty optional.
  GraphEntity only(const std::string& type, const std::string& normalized) {
    auto e = store->entity(id_of(type, normalized));
    EXPECT_TRUE(e.has_value()) << normalized;
    return e.value_or(GraphEntity{});
  }
};

TEST_F(Graph, SpellingsOfOneNameMakeOneEntity) {
  const auto first = passage("A");
  const auto second = passage("B");
  // Title, blanks and letter case do not count: both spellings are normalised to "jane doe". The
  // first becomes the display name, the second, with its blanks trimmed, an alias. One passage
  // gives one mention however many spellings it holds.
  store->add(found({{"Dr. Jane Doe", "Person"}, {"  Jane Doe ", "Person"}}), first);
  auto jane = only("Person", "jane doe");
  EXPECT_EQ(jane.name, "Dr. Jane Doe");
  EXPECT_EQ(jane.aliases, (std::vector<std::string>{"Jane Doe"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mentions"), 1);
  EXPECT_EQ(jane.mention_count, 0);  // counted when the document is finished

  // "Jane Doe" is already an alias and is not recorded again; "JANE DOE" differs in letter case
  // and is.
  store->add(found({{"Jane Doe", "Person"}, {"JANE DOE", "Person"}}), second);
  jane = only("Person", "jane doe");
  EXPECT_EQ(jane.aliases, (std::vector<std::string>{"Jane Doe", "JANE DOE"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mentions"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 1);
}

TEST_F(Graph, SeveralPassagesAtOnceStoreWhatOneByOneWould) {
  const auto chunks = passages("Memo", 2);
  store->add_all(
      {{chunks[0], found({{"Jane Doe", "Person"}, {"Acme", "Organization"}}, {{"Jane Doe", "works_for", "Acme"}})},
       {chunks[1], found({{"JANE DOE", "Person"}})}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 2);
  // Jane is mentioned in both passages and Acme in the first, which makes 3 mentions. The second
  // spelling of Jane must find the entity made earlier in the same call.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mentions"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations"), 1);
  store->finish_graph(store->documents().at(0).id.value());
  EXPECT_EQ(only("Person", "jane doe").mention_count, 2);
  EXPECT_EQ(only("Organization", "acme").mention_count, 1);
}

TEST_F(Graph, ExtractionRecordsAtMostTwentyAliases) {
  const auto chunks = passages("A", 23);
  // 23 spellings of "abc def" by letter case: the first is the display name, the next 20 become
  // aliases, the last two are not recorded.
  std::vector<std::string> spellings;
  // The bits of the counter choose which letters are capitals: 0 gives "abc def", 1 gives "Abc
  // def" and 3 gives "ABc def". There are six letters and so 64 patterns, which means that the 23
  // used here all differ.
  for (int bits = 0; bits < 23; ++bits) {
    std::string s = "abc def";
    // letter moves on only at a letter, because the test for a space comes first and cuts the
    // expression short; the space therefore uses up no bit.
    for (int i = 0, letter = 0; i < 7; ++i)
      if (s[i] != ' ' && (bits >> letter++ & 1)) s[i] = static_cast<char>(s[i] - 'a' + 'A');
    spellings.push_back(s);
  }
  for (std::size_t i = 0; i < spellings.size(); ++i) store->add(found({{spellings[i], "Topic"}}), chunks[i]);
  const auto entity = only("Topic", "abc def");
  EXPECT_EQ(entity.name, spellings[0]);
  EXPECT_EQ(entity.aliases, std::vector<std::string>(spellings.begin() + 1, spellings.begin() + 21));
  // The limit applies to the aliases alone. The last two spellings still find the entity and add
  // their mentions.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mentions"), 23);
}

// "?!" has nothing left after normalising, so it makes no entity and its relation goes too.
// "Nobody" was not found in the passage, so that relation is dropped as well. What stays is Bob
// working for Acme.
TEST_F(Graph, NamesWithoutLettersAreSkippedWithTheirRelations) {
  store->add(found({{"Acme", "Organization"}, {"?!", "Organization"}, {"Bob", "Person"}},
                   {{"?!", "owns", "Acme"}, {"Bob", "works_for", "Acme"}, {"Bob", "knows", "Nobody"}}),
             passage("A"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE type = 'works_for'"), 1);
}

TEST_F(Graph, RelationsResolveNamesInLowerCase) {
  const auto first = passage("A");
  const auto second = passage("B");
  const Findings findings = found(
      {{"Acme", "Organization"}, {"Jane", "Person"}, {"Paris", "Place"}, {"Paris", "Person"}},
      {{"jane", "works_for", "ACME"},
       {"Jane", "works_for", "Acme"},   // the same relation again in one passage
       {"Acme", "related_to", "acme"},  // an entity to itself
       {"Jane", "met", "Paris"},        // the later finding of that name: the person
       {" Jane", "knows", "Acme"}});    // relation names are not trimmed
  // Adding the same findings to two passages shows that a relation is stored once per passage:
  // works_for appears twice within the findings but gives 2 rows in the end, not 4.
  store->add(findings, first);
  store->add(findings, second);
  const auto jane = id_of("Person", "jane");
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE type = 'works_for'"), 2);  // one per passage
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE source_id = target_id"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE type = 'knows'"), 0);
  // Paris was found as a place and then as a person. Both rows of "met" must point to the person,
  // the later of the two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE type = 'met' AND source_id = " + std::to_string(jane) +
                  " AND target_id = " + std::to_string(id_of("Person", "paris"))),
            2);
}

TEST_F(Graph, NewSimilarEntitiesAreProposedForMerging) {
  const auto chunk = passage("A");
  store->add(found({{"John Smith", "Person"}, {"Acme Holdings", "Organization"}}), chunk);
  // The dates and amounts differ by a single letter or digit, as the person names do, but those
  // two kinds get no proposals. Of the six new names, two are proposed.
  store->add(found({{"Jon Smith", "Person"},
                    {"Acme Holding", "Organization"},
                    {"5 March 2024", "Date"},
                    {"6 March 2024", "Date"},
                    {"100 EUR", "Amount"},
                    {"100 EURO", "Amount"}}),
             chunk);
  const auto proposals = store->proposals();
  ASSERT_EQ(proposals.size(), 2u);
  EXPECT_EQ(proposals[0].a.name, "John Smith");
  EXPECT_EQ(proposals[0].b.name, "Jon Smith");
  // The entity stored first has the smaller id and is side a of the proposal.
  EXPECT_LT(proposals[0].a.id, proposals[0].b.id);
  EXPECT_EQ(proposals[0].reason, "Similar person names");
  EXPECT_EQ(proposals[1].a.name, "Acme Holdings");
  EXPECT_EQ(proposals[1].reason, "Similar organization names");

  // Finding existing entities again proposes nothing new.
  store->add(found({{"Jon Smith", "Person"}, {"John Smith", "Person"}}), chunk);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposals"), 2);
}

TEST_F(Graph, ProposalsCarryBothEntitiesAsStoredInIdOrder) {
  const auto chunks = passages("A", 2);
  // The tab here and the quotes in the next call are there for the JSON text checked below, where
  // both have to be escaped.
  store->add(found({{"John Smith", "Person"}, {"J. Smith", "Person"}, {"Acme\tHoldings", "Organization"}}), chunks[0]);
  store->add(found({{"JOHN SMITH", "Person"},
                    {"Acme \"AH\" Holding", "Organization"},
                    {"Jon Smith", "Person"},
                    {"Zo\xC3\xAB Smyth", "Person"},
                    {"Zoe Smith", "Person"}}),
             chunks[1]);
  store->finish_graph(store->documents().at(0).id.value());
  const auto proposals = store->proposals();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& p : proposals) pairs.emplace_back(p.a.name, p.b.name);
  // The order is that of the proposals' ids. Jon Smith is similar to two stored names and so takes
  // part in two proposals.
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"Acme\tHoldings", "Acme \"AH\" Holding"},
                                                                     {"J. Smith", "Jon Smith"},
                                                                     {"John Smith", "Jon Smith"},
                                                                     {"Zo\xC3\xAB Smyth", "Zoe Smith"}}));
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(proposals[i - 1].id, proposals[i].id);
    }
    // The entity inside a proposal must equal the one read by its id, with aliases and mention
    // count. John Smith shows this best, since the second passage gave him an alias and a second
    // mention.
    EXPECT_EQ(proposals[i].a, store->entity(proposals[i].a.id)) << i;
    EXPECT_EQ(proposals[i].b, store->entity(proposals[i].b.id)) << i;
  }
  ASSERT_EQ(proposals.size(), 4u);
  EXPECT_EQ(proposals[2].a.aliases, (std::vector<std::string>{"JOHN SMITH"}));
  EXPECT_EQ(proposals[2].a.mention_count, 2);
  // The text of the list, each entity written once, is the list's array as the pages get it.
  EXPECT_EQ(store->proposals_json(), json::dump(json::Json(proposals)));

  // A proposal whose entity row is gone (written by a program without the cascade) is left out.
  {
    auto db = raw();
    // With foreign keys on, deleting the entity would take its proposals along. Switching them off
    // leaves a proposal that points to a missing row.
    db.exec("PRAGMA foreign_keys = OFF");
    db.exec("DELETE FROM entities WHERE id = " + std::to_string(id_of("Person", "j smith")));
  }
  const auto left = store->proposals();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].id, proposals[0].id);
  EXPECT_EQ(left[1].id, proposals[2].id);
  EXPECT_EQ(left[2].id, proposals[3].id);
  EXPECT_EQ(store->proposals_json(), json::dump(json::Json(left)));
  {
    auto db = raw();
    // With no open proposal left, the text is an empty array and not an empty string.
    db.exec("UPDATE proposals SET status = 'rejected'");
  }
  EXPECT_EQ(store->proposals_json(), "[]");
}

// Finding both names again must not bring the rejected pair back. Joh Smith is new and similar to
// both, which gives two open proposals; as the newest entity it is side b in each.
TEST_F(Graph, ARejectedPairStaysApart) {
  const auto chunk = passage("A");
  store->add(found({{"John Smith", "Person"}, {"Jon Smith", "Person"}}), chunk);
  const auto rejected = store->proposals().at(0);
  store->reject(rejected.id);
  store->reject(9999);  // no such proposal: nothing to do
  EXPECT_TRUE(store->proposals().empty());

  store->add(found({{"John Smith", "Person"}, {"Jon Smith", "Person"}, {"Joh Smith", "Person"}}), chunk);
  const auto open = store->proposals();
  ASSERT_EQ(open.size(), 2u);
  for (const auto& p : open) {
    EXPECT_EQ(p.b.name, "Joh Smith");
    EXPECT_NE(p.id, rejected.id);
  }
  // The rejected proposal stays in the table with its status instead of being deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposals WHERE status = 'rejected'"), 1);
}

TEST_F(Graph, MergeJoinsMentionsRelationsAndAliases) {
  const auto shared = passage("A");
  const auto own = passage("B");
  store->add(
      found({{"Jane Doe", "Person"},
             {"Jane D.", "Person"},
             {"J. Doe", "Person"},
             {"JD", "Person"},
             {"Acme", "Organization"}},
            {{"J. Doe", "works_for", "Acme"}, {"Jane Doe", "works_for", "Acme"}, {"J. Doe", "knows", "Jane Doe"}}),
      shared);
  store->add(found({{"J. Doe", "Person"}}), own);
  const auto keep = id_of("Person", "jane doe");
  const auto gone = id_of("Person", "j doe");
  // Give them aliases by merging the spellings first.
  store->merge(id_of("Person", "jane d"), keep);
  store->merge(id_of("Person", "jd"), gone);
  store->merge(gone, keep);

  const auto merged = store->entity(keep).value();
  EXPECT_EQ(merged.name, "Jane Doe");
  EXPECT_EQ(merged.aliases, (std::vector<std::string>{"J. Doe", "JD", "Jane D."}));
  // Both entities were mentioned in the shared passage, and that counts once; the second mention
  // comes from the passage that named J. Doe alone. No document is finished in this test, so the
  // merge itself brings the count up to date.
  EXPECT_EQ(merged.mention_count, 2);
  EXPECT_FALSE(store->entity(gone).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM mentions WHERE entity_id = " + std::to_string(keep)), 2);
  // After the merge, "J. Doe works for Acme" repeats the relation Jane Doe already has in that
  // passage, and "J. Doe knows Jane Doe" would join an entity to itself. One row of the three is
  // left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations"), 1);  // the duplicate and the self-relation went
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposals"), 0);
}

TEST_F(Graph, MergeOfUnknownOrEqualIdsChangesNothing) {
  store->add(found({{"Jane Doe", "Person"}}), passage("A"));
  const auto jane = id_of("Person", "jane doe");
  // Unknown ids on either side, and an entity merged into itself, are passed over without an
  // error. In the last case the entity must not be deleted as the one that goes.
  store->merge(9999, jane);
  store->merge(jane, 9999);
  store->merge(jane, jane);
  EXPECT_TRUE(store->entity(jane).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM mentions"), 1);
}

TEST_F(Graph, AcceptMergesIntoTheKeptEntityOfTheProposal) {
  const auto chunk = passage("A");
  store->add(found({{"John Smith", "Person"}, {"Jon Smith", "Person"}, {"Acme", "Organization"}}), chunk);
  const auto proposal = store->proposals().at(0);
  const auto acme = id_of("Organization", "acme");

  // The entity to keep has to be one of the proposal's two. Acme is not, so the call throws, and
  // both the entities and the open proposal must be as before.
  EXPECT_THROW(store->accept(proposal.id, acme), StoreError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 3);
  EXPECT_EQ(store->proposals().size(), 1u);
  // Written out instead of using EXPECT_THROW because the cause is checked too: an unknown
  // proposal is reported as NoRows.
  try {
    store->accept(424242, proposal.a.id);
    FAIL() << "accepted a proposal that does not exist";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.cause(), StoreError::Cause::NoRows);
  }

  store->accept(proposal.id, proposal.a.id);
  EXPECT_TRUE(store->proposals().empty());
  EXPECT_FALSE(store->entity(proposal.b.id).has_value());
  // The name of the entity merged away is kept as an alias of the one that stays.
  EXPECT_EQ(store->entity(proposal.a.id)->aliases, (std::vector<std::string>{"Jon Smith"}));
}

TEST_F(Graph, AcceptOfAProposalWhoseEntityIsGoneIsNotMarked) {
  const auto chunk = passage("A");
  store->add(found({{"John Smith", "Person"}, {"Jon Smith", "Person"}}), chunk);
  const auto proposal = store->proposals().at(0);
  {
    auto db = raw();  // a writer without foreign keys leaves the proposal behind
    db.exec("DELETE FROM entities WHERE id = " + std::to_string(proposal.b.id));
  }
  // The merge cannot be carried out, so the proposal must not be marked as accepted either: it is
  // still open after the error.
  EXPECT_THROW(store->accept(proposal.id, proposal.a.id), StoreError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposals WHERE status = 'open'"), 1);
}

TEST_F(Graph, FinishingADocumentCountsMentionsAndTidies) {
  const auto chunks = passages("A", 3);
  store->add(found({{"Jane", "Person"}, {"Acme", "Organization"}}), chunks[0]);
  store->add(found({{"Jane", "Person"}}), chunks[1]);
  store->add(found({{"Jane", "Person"}}), chunks[2]);
  const auto doc = store->documents().at(0);
  EXPECT_EQ(store->documents_needing_graph().size(), 1u);
  store->finish_graph(*doc.id);
  // An id without a document is no error and changes nothing.
  store->finish_graph(9999);
  EXPECT_TRUE(store->documents_needing_graph().empty());
  // Counts the entities that break the rule for a finished graph: the stored count equals the
  // number of mention rows, and no entity is left without a mention.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities e WHERE mention_count != "
                  "(SELECT COUNT(*) FROM mentions m WHERE m.entity_id = e.id) OR mention_count = 0"),
            0);
  EXPECT_EQ(store->entity(id_of("Person", "jane"))->mention_count, 3);

  // Stored again with new passages: what only the old passages named goes.
  auto again = doc;
  again.ingested_at = testing::at(1'800'000'000);
  // Saving under the same path replaces the passages. Jane and Acme were named in the old ones
  // alone, so they are gone at once, before the document is finished again, and the document is
  // back among those that need a graph.
  store->save(again, {testing::chunk(0, "new")});
  EXPECT_EQ(store->entity_count(), 0);
  EXPECT_EQ(store->documents_needing_graph().size(), 1u);
}

// Finishing a document recounts only what its passages name, yet the graph is always the one a
// recount of every entity gives: through new documents, documents stored again and removed.
TEST_F(Graph, FinishingADocumentLeavesTheCountsOfAWholeRecount) {
  std::mt19937 random(5);
  const std::vector<std::string> names = {"Jane", "Acme", "Paris", "Bob", "Lyon", "Rita", "Oslo", "Zed"};
  auto findings_of = [&](int n) {
    std::vector<FoundEntity> entities;
    // Kinds alternate, so the same word can be a person in one place and a location in another,
    // and one call may draw a name twice. Eight names over few documents make entities that
    // several documents share.
    for (int i = 0; i < n; ++i) entities.emplace_back(names[random() % names.size()], i % 2 ? "Person" : "Location");
    return found(entities);
  };
  auto wrong_counts = [&] {
    return count(
        "SELECT COUNT(*) FROM entities e WHERE mention_count != "
        "(SELECT COUNT(*) FROM mentions m WHERE m.entity_id = e.id) OR mention_count = 0");
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // Nine paths serve thirty rounds, so round 9 stores d0 again. This mixes new documents with
    // replaced ones.
    auto doc = testing::document(fmt::format("/docs/d{}.txt", round % 9));
    doc.ingested_at = testing::at(1'700'000'000 + round);
    std::vector<PondChunk> chunks;
    for (int c = 0; c < 1 + round % 3; ++c) chunks.push_back(testing::chunk(c, fmt::format("passage {}", c)));
    const auto saved = store->save(doc, chunks);
    for (const auto& c : store->chunk_texts(*saved.id))
      store->add(findings_of(1 + static_cast<int>(random() % 4)), c.id);
    store->finish_graph(*saved.id);
    // After rounds 6, 13, 20 and 27 a path drawn at random is removed, and no recount follows. The
    // check below shows that removing keeps the counts right by itself.
    if (round % 7 == 6) store->remove({fmt::format("/docs/d{}.txt", random() % 9)});
    EXPECT_EQ(wrong_counts(), 0);
  }
  // An empty graph would pass the check in each round, so the test makes sure that entities were
  // left at the end.
  EXPECT_GT(store->entity_count(), 3);
}

// Storing a document again, merging what it named and removing it cost what its own graph costs,
// whatever else the pond holds: counted in the database engine's steps, the same in a pond of 30
// other documents as in one of 300 (whose similar names give them proposals by the thousand).
TEST_F(Graph, ChangingOneDocumentCostsTheSameInASmallAndALargePond) {
  auto steps_of = [&](int others) {
    const auto name = fmt::format("pond-{}", others);
    store = open(name);
    auto id_in = [&](const std::string& type, const std::string& normalized) {
      // COALESCE turns a missing entity into 0, which the checks after the removal use to see that
      // it is gone.
      return count(fmt::format("SELECT COALESCE((SELECT id FROM entities WHERE type = '{}' AND normalized = '{}'), 0)",
                               type, normalized),
                   name);
    };
    for (int i = 0; i < others; ++i) {
      const auto chunk = passage(fmt::format("other {}", i));
      store->add(found({{fmt::format("Walker Alicia {}", i), "Person"}, {fmt::format("Town {}", i), "Place"}}), chunk);
      // Each document is finished before the next is stored, so the first one that needs a graph
      // is the one just added.
      store->finish_graph(store->documents_needing_graph().at(0).id.value());
    }
    const auto chunks = passages("changed", 3);
    store->add(found({{"Zed Quill", "Person"}, {"Harbour", "Place"}}), chunks[0]);
    // Zed Quill is in two passages and is the target of the merge, so the measured work includes
    // joining mentions and recounting an entity.
    store->add(found({{"Zed Quill", "Person"}, {"Mayor Ann", "Person"}}), chunks[1]);
    store->finish_graph(store->documents_needing_graph().at(0).id.value());
    // Makes sure that the similar Walker names did fill the pond with proposals; without them the
    // two sizes would hardly test the cost of looking through that table.
    EXPECT_GT(count("SELECT COUNT(*) FROM proposals", name), others);

    auto again = testing::document("/docs/changed.txt", "changed");
    again.ingested_at = testing::at(1'800'000'000);
    std::vector<PondChunk> replaced = {testing::chunk(0, "new words"), testing::chunk(1, "and more")};
    std::int64_t steps = 0;
    store->with_connection([&](SQLite::Database& db) {
      // With an interval of 1, SQLite calls the function for about every instruction of its
      // virtual machine. Returning 0 lets the statement go on; another value would interrupt it.
      sqlite3_progress_handler(
          db.getHandle(), 1,
          [](void* counted) {
            ++*static_cast<std::int64_t*>(counted);
            return 0;
          },
          &steps);
    });
    store->merge(id_in("Person", "mayor ann"), id_in("Person", "zed quill"));
    store->save(again, replaced);
    store->remove({"/docs/changed.txt"});
    // The handler holds the address of a local variable, so it has to be taken off before this
    // function returns. Doing it here also keeps the checks that follow out of the count.
    store->with_connection(
        [&](SQLite::Database& db) { sqlite3_progress_handler(db.getHandle(), 0, nullptr, nullptr); });

    EXPECT_EQ(id_in("Person", "zed quill"), 0);
    EXPECT_EQ(id_in("Place", "harbour"), 0);
    // One Walker and one Town per other document are left, and nothing of the changed one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entities", name), 2 * others);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entities e WHERE mention_count != "
                    "(SELECT COUNT(*) FROM mentions m WHERE m.entity_id = e.id) OR mention_count = 0",
                    name),
              0);
    return steps;
  };
  const auto small = steps_of(30);
  const auto large = steps_of(300);
  // The larger pond has ten times the documents and may cost less than half as much again: with
  // 2000 steps in the small pond, the large one must stay below 3000.
  EXPECT_LT(large, small * 3 / 2) << small << " steps in the small pond";
}

TEST_F(Graph, ResetMakesEveryReadyDocumentNeedItsGraph) {
  passage("C");
  passage("A");
  auto failed = testing::document("/docs/failed.pdf");
  failed.status = "failed";
  store->save(failed, {});
  // The failed document is finished like the others, so its absence below comes from its status
  // and not from a difference in how it was treated here.
  for (const auto& d : store->documents()) store->finish_graph(*d.id);
  store->add(found({{"Jane", "Person"}}), store->chunk_texts(*store->documents()[0].id)[0].id);
  store->reset_graph();
  EXPECT_EQ(store->entity_count(), 0);
  const auto needing = store->documents_needing_graph();
  ASSERT_EQ(needing.size(), 2u);
  // C was stored first and so comes before A.
  EXPECT_EQ(needing[0].title, "C");  // by id
  EXPECT_EQ(needing[1].title, "A");
}

TEST_F(Graph, AFailedResetKeepsTheGraphWhole) {
  const auto chunk = passage("A");
  store->add(found({{"Jane", "Person"}}), chunk);
  store->finish_graph(*store->documents()[0].id);
  // The trigger makes the update of the documents fail inside the reset. The entity and the
  // finished state must both survive, so deleting the graph and marking the documents have to
  // succeed or fail together.
  raw().exec("CREATE TRIGGER refuse BEFORE UPDATE OF graph_at ON documents BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(store->reset_graph(), StoreError);
  EXPECT_EQ(store->entity_count(), 1);
  EXPECT_TRUE(store->documents_needing_graph().empty());
}

TEST_F(Graph, AFailingAddLeavesNothingBehind) {
  store->add(found({{"John Smith", "Person"}}), passage("A"));
  // A passage id that does not exist fails on its mention, after the entity and its proposal.
  EXPECT_THROW(store->add(found({{"Jon Smith", "Person"}}), 9999), StoreError);
  EXPECT_EQ(store->entity_count(), 1);
  // Jon Smith is similar to John Smith, so a proposal would be left here if the failed call were
  // not undone as a whole.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposals"), 0);
}

// Inside a pass's write batch a failing add is undone alone, back to where it began: the names
// it had made go with it, as they do when it fails on its own, so that the next similar name is
// proposed with the entities that are there and with nothing else.
TEST_F(Graph, AFailingAddLeavesNoNameBehindWithOrWithoutABatch) {
  for (const bool batched : {false, true}) {
    const std::string pond = batched ? "batched" : "alone";
    SCOPED_TRACE(pond);
    store = open(pond);
    const auto chunk = passage("A");
    // The optional lets both rounds share the same steps: it stays empty in the first and holds an
    // open batch in the second.
    std::optional<PondStore::WriteBatch> batch;
    if (batched) batch.emplace(*store);
    store->add(found({{"John Smith", "Person"}}), chunk);
    EXPECT_THROW(store->add(found({{"Jon Smith", "Person"}}), 9999), StoreError);
    // If the undone Jon Smith were still among the names kept in memory, this similar name would
    // be proposed with it as well as with John Smith.
    store->add(found({{"Jonn Smith", "Person"}}), chunk);
    // Ends the batch before the rows are counted, so that its writes are in place by then.
    batch.reset();
    // The table is counted directly because proposals() leaves out a proposal whose entity row is
    // missing, which is just what a stale name could produce.
    EXPECT_EQ(count("SELECT COUNT(*) FROM proposals", pond), 1);
    const auto proposals = store->proposals();
    ASSERT_EQ(proposals.size(), 1u);
    EXPECT_EQ(proposals[0].a.name, "John Smith");
    EXPECT_EQ(proposals[0].b.name, "Jonn Smith");
  }
}

TEST(Aliases, DamagedTextIsRewrittenOnTheNextSpelling) {
  testing::TempFolder folder;
  auto store = PondStore::prepare(open_connection(folder.path() / "p.narv", Access::ReadWrite));
  auto saved = store->save(testing::document("/d/a.txt"), {testing::chunk(0, "x")});
  const auto chunk = store->chunk_texts(*saved.id)[0].id;
  store->add(found({{"Jane", "Person"}}), chunk);
  {
    SQLite::Database db(folder.path() / "p.narv", SQLite::OPEN_READWRITE);
    db.exec("UPDATE entities SET aliases = 'not json'");
  }
  // A damaged list reads as no aliases instead of raising an error. The next new spelling then
  // writes a proper array, which holds that spelling alone.
  EXPECT_TRUE(store->entities(std::nullopt, "", 10).at(0).aliases.empty());
  store->add(found({{"JANE", "Person"}}), chunk);
  EXPECT_EQ(store->entities(std::nullopt, "", 10).at(0).aliases, (std::vector<std::string>{"JANE"}));
}

// Adds a mention of the name as a fresh cache would, comparing it with every stored name of its kind.
void add_afresh(PondStore& store, const std::string& name, const char* kind, std::int64_t chunk) {
  // The entity and its mention are written in one transaction. OR IGNORE lets the same name come
  // up again in a passage, where the pair of entity and passage is already stored.
  store.in_transaction([&](SQLite::Database& db) {
    const auto id = entity_id(db, kind, name, normalised(name, kind));
    SQLite::Statement m(db, "INSERT OR IGNORE INTO mentions(entity_id, chunk_id) VALUES (?1, ?2)");
    m.bind(1, id);
    m.bind(2, chunk);
    m.exec();
  });
}

}  // namespace
// Adding through the store keeps the names of each kind between calls; the proposals must be
// exactly those of comparing with every stored name afresh, whatever else changes the entities
// meanwhile: deletions, merges, another connection's additions.
TEST_F(Graph, KeptNamesProposeExactlyWhatAFreshComparisonDoes) {
  std::mt19937 random(5);
  const char* parts[] = {"jon",      "john",   "jonathan", "smith",    "smyth",    "anna",   "ann",
                         "garcía",   "garcia", "li",       "de",       "la",       "cruz",   "o",
                         "brien",    "obrien", "marie",    "mary",     "müller",   "muller", "kowalski",
                         "kowalsky", "nguyen", "ngyuen",   "abcdefgh", "abcdefhg", "zoë",    "zoe"};
  // The reference pond gets the same changes in the same order as the store under test. The result
  // is compared by id, so one change made to a single pond would shift the ids that follow.
  auto fresh = open("fresh");
  auto fresh_chunks = [&] {
    const auto saved = fresh->save(testing::document("/docs/f.txt", "f"), {testing::chunk(0, "f")});
    return fresh->chunk_texts(*saved.id).at(0).id;
  }();
  const auto kept_chunk = passage("k");
  auto other_connection = open();
  auto fresh_add = [&](const std::string& name, const char* kind) { add_afresh(*fresh, name, kind, fresh_chunks); };
  for (int i = 0; i < 500; ++i) {
    std::string name;
    const int words = 1 + static_cast<int>(random() % 3);
    for (int w = 0; w < words; ++w) {
      if (w) name += ' ';
      // One to three words from a list of near-equal spellings, such as "smith" and "smyth", make
      // similar names frequent.
      name += parts[random() % std::size(parts)];
    }
    const char* kind = random() % 5 == 0 ? "Organization" : "Person";
    // True for i = 20, 67, 114 and so on. The name added right after differs from this one by the
    // final " x" alone, so names kept from before the other connection's write would miss a likely
    // pair.
    if (i % 47 == 20) {
      // Another connection adds one: this connection's kept names must notice.
      other_connection->add({{FoundEntity(name + " x", kind)}, {}}, kept_chunk);
      fresh_add(name + " x", kind);
    }
    store->add({{FoundEntity(name, kind)}, {}}, kept_chunk);
    fresh_add(name, kind);
    // True for i = 60, 161, 262, 363 and 464. The deletion goes straight to the table, past the
    // store's own methods, and is made in both ponds.
    if (i % 101 == 60) {
      // A deletion and a merge behind the kept names' back.
      for (auto* s : {store.get(), fresh.get()}) {
        s->with_connection(
            [&](SQLite::Database& db) { db.exec("DELETE FROM entities WHERE id = (SELECT min(id) FROM entities)"); });
        const auto list = s->entities(std::string("Person"), "", 2);
        // The second entity of the list is merged into the first. The size is checked because the
        // list may hold fewer than two people.
        if (list.size() == 2) s->merge(list[1].id, list[0].id);
      }
    }
  }
  auto pairs = [](PondStore& s) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> out;
    for (const auto& p : s.proposals()) out.emplace_back(p.a.id, p.b.id, p.reason);
    return out;
  };
  const auto kept = pairs(*store);
  // Two empty lists would be equal, so a fair number of proposals is required first.
  EXPECT_GT(kept.size(), 50u);
  EXPECT_EQ(kept, pairs(*fresh));
}

// The names of passages added together are compared on several threads once all are stored,
// each with those stored before it: the graph, ids and all, is the one of adding each name in
// turn and comparing it with every stored name of its kind then. Some names come first from
// another connection, so that the kept names read their kinds from the file.
TEST_F(Graph, PassagesAddedTogetherStoreTheGraphOfEachNameInTurn) {
  struct Case {
    const char* what;
    int passages;
    int per_call;
    int names_per_passage;
  };
  // The calls range from 40 with one passage each to a single one with 120 passages and 600 names,
  // so that names are compared with those of earlier calls in one case and with those of their own
  // call in another.
  const Case cases[] = {
      {"a passage at a time, many names each", 40, 1, 12},
      {"batches of sixteen passages", 96, 16, 6},
      {"every passage in one call", 120, 120, 5},
  };
  const char* parts[] = {"jon",    "john",   "jonathan", "smith",  "smyth",    "anna",     "ann",
                         "garcía", "garcia", "de",       "la",     "cruz",     "brien",    "obrien",
                         "marie",  "mary",   "müller",   "muller", "kowalski", "kowalsky", "abcdefgh"};
  const char* kinds[] = {"Person", "Organization", "Topic"};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 random(17 + round);
    auto name = [&] {
      std::string n;
      for (int w = 0, words = 1 + static_cast<int>(random() % 3); w < words; ++w)
        n += (w ? " " : "") + std::string(parts[random() % std::size(parts)]);
      return n;
    };
    // The number in the pond names gives each case two ponds of its own, and the seed above
    // changes with it.
    const auto tag = std::to_string(round++);
    auto together = open("together" + tag);
    auto in_turn = open("in-turn" + tag);
    auto chunks_of = [&](PondStore& s) {
      const auto saved = s.save(testing::document("/docs/t.txt", "t"), [&] {
        std::vector<PondChunk> chunks;
        for (int i = 0; i < c.passages; ++i) chunks.push_back(testing::chunk(i, "p"));
        return chunks;
      }());
      std::vector<std::int64_t> ids;
      for (const auto& t : s.chunk_texts(*saved.id)) ids.push_back(t.id);
      return ids;
    };
    const auto chunks = chunks_of(*together);
    // Mentions are compared by passage id further down, so the two ponds have to number their
    // passages alike.
    ASSERT_EQ(chunks, chunks_of(*in_turn));
    auto add_in_turn = [&](const std::string& n, const char* kind, std::int64_t chunk) {
      add_afresh(*in_turn, n, kind, chunk);
    };
    {
      auto other = open("together" + tag);  // another connection to the same pond
      for (int i = 0; i < 30; ++i) {
        const auto n = name();
        const char* kind = kinds[i % std::size(kinds)];
        // These names go in before the store under test has added anything, ten of each kind. The
        // block closes the other connection before the batches begin.
        other->add(found({{n, kind}}), chunks[0]);
        add_in_turn(n, kind, chunks[0]);
      }
    }
    for (int first = 0; first < c.passages; first += c.per_call) {
      std::vector<std::pair<std::int64_t, Findings>> call;
      for (int p = first; p < std::min(c.passages, first + c.per_call); ++p) {
        Findings f;
        for (int i = 0; i < c.names_per_passage; ++i) {
          const auto n = name();
          const char* kind = kinds[random() % std::size(kinds)];
          f.entities.emplace_back(n, kind);
          // The name is drawn once and given to both ponds. The reference stores it at once, the
          // other pond when the call is complete; the order of names is the same in both, and the
          // ids depend on it.
          add_in_turn(n, kind, chunks[p]);
        }
        call.emplace_back(chunks[p], std::move(f));
      }
      together->add_all(call);
    }
    // Joins the columns of a row into one text, so that queries with different columns can be
    // compared by the same code and a difference is readable in the failure message.
    auto rows = [](PondStore& s, const char* query) {
      return s.with_connection([&](SQLite::Database& db) {
        std::vector<std::string> out;
        SQLite::Statement q(db, query);
        while (q.executeStep()) {
          std::string row;
          for (int i = 0; i < q.getColumnCount(); ++i) row += q.getColumn(i).getString() + "|";
          out.push_back(row);
        }
        return out;
      });
    };
    // Ids are part of the rows, so it is not enough to store the same entities and proposals: they
    // must have been numbered in the same order, with the same spelling as name and the same
    // aliases.
    for (const char* query : {"SELECT id, type, name, normalized, aliases FROM entities ORDER BY id",
                              "SELECT id, kind, a_id, b_id, reason FROM proposals ORDER BY id",
                              "SELECT entity_id, chunk_id FROM mentions ORDER BY entity_id, chunk_id"}) {
      const auto expected = rows(*in_turn, query);
      // Guards against a comparison of lists too short to prove much.
      EXPECT_GT(expected.size(), 100u) << query;
      EXPECT_EQ(rows(*together, query), expected) << query;
    }
  }
}

}  // namespace narv::graph
