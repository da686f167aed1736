/*
 * Drives the MCP server's tools with JSON arguments and compares the reply texts, largely
 * character for character, so the wording of an answer is part of what is checked. Each test
 * writes documents through a pond store, shares ponds, and then calls the server, which reads the
 * same files through a store of its own. Tools starts with one shared pond of passages, Graph adds
 * entities, relations and dates to that pond, and Sharing starts with nothing shared. The
 * read-only case takes two tests in two processes: one prepares the folder and starts this program
 * again, the other serves the folder from the child.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mcp_fixture.hpp"
#include "narv/graph/graph.hpp"
#include "narv/testing/self_process.hpp"
#include "narv/testing/wait_limit.hpp"

namespace narv::mcp {
namespace {

using testing::chunk;
using testing::document;
using testing::FakeEmbedder;
using testing::ServerTest;

class Tools : public ServerTest {
 protected:
  // One shared pond "Notes" with 30 passages that all say "apple", one on page 2, and a graph.
  void SetUp() override {
    notes = ponds.add("Notes");
    auto store = ponds.writer(notes);
    std::vector<graph::PondChunk> chunks;
    for (int i = 0; i < 30; ++i) chunks.push_back(chunk(i, fmt::format("apple number {} filler text", i)));
    chunks[0].page = 2;
    store->save(document("/docs/fruit.txt", "Fruit"), chunks);
    // The pond names the embedder its vectors belong to. The server embeds a query only when this
    // matches its own embedder, so without this line the search by meaning would not take place.
    store->set_meta("embedder", embedder->identifier());
    ponds.share({notes});
  }
  // A store on the pond's file separate from the one the server holds, so a write through it
  // reaches the server as another program's write would.
  std::shared_ptr<graph::PondStore> writer() { return ponds.writer(notes); }

  graph::PondInfo notes;
};

// Counts the passages of a search reply as its blank-line separators plus one. In "a\n\nb\n\nc"
// the separators stand at 1 and 4, which gives 3. Stepping by 2 passes both newlines of the
// separator just found. A reply with no separator counts as 1, and the count holds only while no
// passage contains a blank line itself.
std::size_t blocks(const std::string& text) {
  std::size_t n = 1;
  for (std::size_t at = 0; (at = text.find("\n\n", at)) != std::string::npos; at += 2) ++n;
  return n;
}

TEST_F(Tools, SearchLimitTakesOnlyNonNegativeIntegers) {
  // clang-format off
  struct Case {
    // Raw JSON text, put into the arguments without quotes, so that numbers, null and the quoted
    // "3" each reach the server as their own JSON type.
    const char* limit;
    // Integers are brought into the range 1 to 25: 0 gives 1 and 100 gives 25. The pond holds 30
    // matches, so 25 is the tool's cap and not a shortage of passages. 18446744073709551615 is the
    // largest unsigned 64-bit value, and the larger integers still count as too big, not as
    // invalid. Negative numbers, anything written with a point or exponent (even 3.0 and 1e1) and
    // other types fall back to the default of 8.
    std::size_t passages;
  } cases[] = {{"0", 1}, {"3", 3}, {"25", 25}, {"100", 25}, {"18446744073709551615", 25}, {"18446744073709551616", 25},
               {"99999999999999999999999999", 25}, {"-18446744073709551616", 8}, {"1e30", 8}, {"-1", 8},
               {"1.5", 8}, {"3.0", 8}, {"1e1", 8},  {"\"3\"", 8},  {"null", 8},  {"true", 8}};
  // clang-format on
  for (const auto& c : cases) {
    auto result = call("search_pond", fmt::format(R"({{"pond":"Notes","query":"apple","limit":{}}})", c.limit));
    EXPECT_FALSE(result.is_error) << c.limit;
    EXPECT_EQ(blocks(result.text), c.passages) << c.limit;
  }
  // With no limit at all the default is the same 8 that an unusable limit gets.
  EXPECT_EQ(blocks(call("search_pond", R"({"pond":"Notes","query":"apple"})").text), 8u);
}

TEST_F(Tools, SearchWritesNumberedHitsWithPageAndPath) {
  auto db = writer();
  db->save(document("/docs/rare.txt", "Rare"), {chunk(0, "a kumquat here\nsecond line", 4)});
  db->save(document("/docs/nopage.txt", "No page"), {chunk(0, "a kumquat there")});
  // The pond is called "Notes": the lower-case name finds it too, and the reply below shows both
  // hits numbered from 1.
  auto result = call("search_pond", R"({"pond":"notes","query":"kumquat"})");
  EXPECT_FALSE(result.is_error);
  // The shorter passage ranks first.
  EXPECT_EQ(result.text,
            "[1] No page (/docs/nopage.txt)\na kumquat there\n\n"
            "[2] Rare, page 4 (/docs/rare.txt)\na kumquat here\nsecond line");
  // A search without hits is an ordinary answer, not an error, and it uses the pond's stored name.
  EXPECT_EQ(call("search_pond", R"({"pond":"Notes","query":"durian"})"),
            (ToolResult{"Nothing in Notes matches \"durian\".", false}));
}

TEST_F(Tools, ANameThatIsNoStringCallsTheToolWithTheEmptyName) {
  // The reply is a normal result with isError set, not a JSON-RPC error. The pond is chosen before
  // the tool name is looked at, and with a single shared pond the missing argument selects it, so
  // the call gets as far as the unknown tool.
  auto out = server.handle(R"({"id":1,"method":"tools/call","params":{"name":5,"arguments":{}}})");
  EXPECT_EQ(out,
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool ","type":"text"}],"isError":true}})");
}

TEST_F(Tools, AQuerySearchesItsFirst64Words) {
  std::string words;
  // Filler words that occur in no passage. With 63 of them, "apple" is word 64 and still counts;
  // with "more" in between it becomes word 65 and is cut off.
  for (int i = 0; i < 63; ++i) words += "nothing" + std::to_string(i) + " ";
  auto found = [&](const std::string& query) {
    // True when the reply starts with the first numbered hit. One matching word among the 64 is
    // enough for a hit.
    return call("search_pond", R"({"pond":"Notes","query":")" + query + R"(","limit":1})").text.rfind("[1] ", 0) == 0;
  };
  EXPECT_TRUE(found(words + "apple"));
  EXPECT_FALSE(found(words + "more apple"));
}

TEST_F(Tools, TheQueryVectorIsUsedOnlyForThePondsOwnEmbedder) {
  // A passage found by meaning alone: no word of the query is in it.
  auto db = writer();
  // The stored vector is the one the fake embedder gives for "orchard", so the query's own vector
  // matches it although the texts share no word.
  db->save(document("/docs/meaning.txt", "Meaning"),
           {chunk(0, "nothing alike", {}, FakeEmbedder::vector_for("orchard"))});
  auto found = [&] { return call("search_pond", R"({"pond":"Notes","query":"orchard"})").text; };
  EXPECT_EQ(found(), "[1] Meaning (/docs/meaning.txt)\nnothing alike");
  EXPECT_EQ(embedder->queries, 1);

  // Only the name recorded in the pond changes; the passage and its vector stay. The hit
  // disappears because vectors of different models are not compared.
  db->set_meta("embedder", "another-model@2");
  EXPECT_EQ(found(), "Nothing in Notes matches \"orchard\".");
  EXPECT_EQ(embedder->queries, 1);  // never asked for another model's pond

  // The matching name is restored first, so that the failing embedder is the one remaining reason
  // for the missing hit.
  db->set_meta("embedder", embedder->identifier());
  embedder->fail = true;  // a query that cannot be embedded: words alone
  EXPECT_EQ(found(), "Nothing in Notes matches \"orchard\".");

  // A server given no embedder at all still searches by words.
  McpServer without(ponds.root(), nullptr);
  auto reply = without.handle(
      R"({"id":1,"method":"tools/call","params":{"name":"search_pond","arguments":{"query":"orchard"}}})");
  // This is the raw JSON reply, where the quotes around the query are escaped, so the check stops
  // before them.
  EXPECT_NE(reply->find("Nothing in Notes matches"), std::string::npos);
}

TEST_F(Tools, AKeptPondAnswersFromTheFileAsItIsNow) {
  // This first call makes the server open the pond, so the write that follows changes a file it
  // already holds.
  EXPECT_EQ(call("search_pond", R"({"query":"orchard"})").text, "Nothing in Notes matches \"orchard\".");
  // The application writes while the server keeps the file open.
  writer()->save(document("/docs/meaning.txt", "Meaning"),
                 {chunk(0, "nothing alike", {}, FakeEmbedder::vector_for("orchard"))});
  EXPECT_EQ(call("search_pond", R"({"query":"orchard"})").text, "[1] Meaning (/docs/meaning.txt)\nnothing alike");
  // The same store is handed out again, its index not reloaded while nothing changed.
  auto kept = server.directory().store(notes);
  // The same pointer comes back, so the file was not opened a second time.
  EXPECT_EQ(server.directory().store(notes), kept);
  // False means there was nothing to reload: the call above had already taken in the new vector.
  EXPECT_FALSE(kept->refresh_vectors());
  // A pond file replaced by another (deleted and made again) is opened afresh.
  std::filesystem::remove(ponds.file_of(notes));
  // With the file gone the kept store must not go on answering, and the server must not create an
  // empty pond in its place.
  EXPECT_EQ(call("search_pond", R"({"query":"apple"})").text.rfind("Couldn't open Notes: ", 0), 0u);
  // A new file at the old path. The reply holds one hit, so none of the 30 "apple" passages of the
  // removed file comes through.
  ponds.writer(notes)->save(document("/docs/new.txt", "New"), {chunk(0, "a fresh apple")});
  EXPECT_EQ(call("search_pond", R"({"query":"apple"})").text, "[1] New (/docs/new.txt)\na fresh apple");
}

// Extends the shared pond with a document of three passages. Ada is found in all three, which
// makes her the most mentioned entity; Bob and Acme share the first passage with her, and the two
// dates are in the first and the last.
class Graph : public Tools {
 protected:
  void SetUp() override {
    // Must run first, since it creates the pond that writer() opens.
    Tools::SetUp();
    auto db = writer();
    auto saved = db->save(document("/docs/memo.txt", "Memo"),
                          {chunk(0, "Ada met Bob at Acme on 5 March 2024.", 1),
                           chunk(1, std::string(450, 'x') + "é Ada", 2), chunk(2, "Ada again on 1 January 2020.")});
    // Findings are attached by passage id, which exists only after the save. The ids are used in
    // the order of the chunks: ids[0] belongs to chunk 0.
    auto ids = db->chunk_texts(*saved.id);
    // Entities come first as name and kind, then relations as subject, relation and object. Bob is
    // given no relation, so he can be linked to Ada only by sharing a passage.
    db->add({{{"Ada Lovelace", "Person"}, {"Bob", "Person"}, {"Acme", "Organization"}, {"5 March 2024", "Date"}},
             {{"Ada Lovelace", "works_for", "Acme"}}},
            ids[0].id);
    db->add({{{"Ada Lovelace", "Person"}}, {}}, ids[1].id);
    db->add({{{"Ada Lovelace", "Person"}, {"1 January 2020", "Date"}}, {}}, ids[2].id);
    db->finish_graph(*saved.id);
  }
};

// The kind must match exactly, case included, so "person" finds nothing where "Person" is stored.
// Of the wildcard names, "A_a" would fit "Ada" if the underscore stood for any character.
TEST_F(Graph, FindEntitiesListsByMentionsWithPluralsAndFilters) {
  auto all = call("find_entities", R"({"pond":"Notes"})");
  EXPECT_FALSE(all.is_error);
  // Cuts the reply at its first newline, which leaves the entity listed first, the one with the
  // most mentions.
  EXPECT_EQ(all.text.substr(0, all.text.find('\n')), "- Ada Lovelace (Person, 3 mentions)");
  EXPECT_NE(all.text.find("- Bob (Person, 1 mention)"), std::string::npos);
  EXPECT_EQ(call("find_entities", R"({"pond":"Notes","kind":"Organization"})").text,
            "- Acme (Organization, 1 mention)");
  EXPECT_EQ(call("find_entities", R"({"pond":"Notes","kind":"person"})"),
            (ToolResult{"No matching entities in Notes.", false}));
  EXPECT_EQ(call("find_entities", R"({"pond":"Notes","name":"zed"})"),
            (ToolResult{"No matching entities in Notes.", false}));
  // LIKE's wildcards in the typed name match themselves, not every entity.
  for (const char* name : {"%", "_", "A_a", "%a%"})
    EXPECT_EQ(call("find_entities", fmt::format(R"({{"pond":"Notes","name":"{}"}})", name)),
              (ToolResult{"No matching entities in Notes.", false}))
        << name;
}

TEST_F(Graph, EntityDetailsShowsConnectionsAndMentionsCutOnACharacter) {
  // The name is matched without regard to surrounding spaces or case, and the answer gives it as
  // stored.
  auto details = call("entity_details", R"({"pond":"Notes","name":"  ada LOVELACE "})");
  EXPECT_FALSE(details.is_error);
  auto lines = details.text;
  EXPECT_EQ(
      lines.rfind(
          "Ada Lovelace (Person), mentioned in 3 passages.\n\nConnections:\n- works_for → Acme (Organization)\n", 0),
      0u)
      << lines;
  // Bob has no relation to Ada, so the connection comes from the one passage that names both.
  EXPECT_NE(lines.find("- mentioned with Bob (Person), 1×"), std::string::npos);
  EXPECT_NE(lines.find("\n\nMentions:\n- Memo, page 1: Ada met Bob at Acme on 5 March 2024.\n"), std::string::npos);
  // 450 'x' then "é": the 400th character is an 'x'; nothing of the two-byte "é" remains.
  EXPECT_NE(lines.find("- Memo, page 2: " + std::string(400, 'x') + "\n"), std::string::npos);

  // The same relation seen from its object: Acme's entry names Ada as the source and ends in
  // "this".
  auto acme = call("entity_details", R"({"pond":"Notes","name":"Acme"})").text;
  EXPECT_NE(acme.find("Acme (Organization), mentioned in 1 passage.\n"), std::string::npos);
  EXPECT_NE(acme.find("- Ada Lovelace (Person) → works_for → this"), std::string::npos);
  // An empty name: the most mentioned entity.
  EXPECT_EQ(call("entity_details", R"({"pond":"Notes"})").text.rfind("Ada Lovelace (Person)", 0), 0u);
  // An unknown entity is an error here, whereas find_entities answers an empty match without one.
  EXPECT_EQ(call("entity_details", R"({"pond":"Notes","name":"Zed"})"),
            (ToolResult{"Notes doesn't mention \"Zed\".", true}));
}

// Bounds are inclusive and compared as text with dates written year-month-day. "2024-03" is a
// prefix of "2024-03-05" and so sorts before it: as "from" it keeps 5 March 2024, as "to" it
// leaves that day out. The other entities of the passage follow the document's name in
// alphabetical order.
TEST_F(Graph, TimelineKeepsTheDaysWithinTextualBounds) {
  struct Case {
    const char* arguments;
    const char* text;
  } cases[] = {
      {R"({})",
       "- 2020-01-01 (1 January 2020): Memo, with Ada Lovelace\n- 2024-03-05 (5 March 2024): Memo, with Acme, Ada Lovelace, Bob"},
      {R"({"from":"2021-01-01"})", "- 2024-03-05 (5 March 2024): Memo, with Acme, Ada Lovelace, Bob"},
      {R"({"to":"2020-01-01"})", "- 2020-01-01 (1 January 2020): Memo, with Ada Lovelace"},
      {R"({"from":"2024-03","to":"2024-03-05"})", "- 2024-03-05 (5 March 2024): Memo, with Acme, Ada Lovelace, Bob"},
      {R"({"to":"2024-03"})", "- 2020-01-01 (1 January 2020): Memo, with Ada Lovelace"},
      {R"({"from":"2025-01-01"})", "No dates in Notes for that period."},
  };
  for (const auto& c : cases) {
    std::string arguments = c.arguments;
    // Inserts the pond just after the opening brace. The comma is added only when other arguments
    // follow: "{}" has size 2 and gets none, since a trailing comma would not be valid JSON.
    arguments.insert(1, arguments.size() > 2 ? R"("pond":"Notes",)" : R"("pond":"Notes")");
    EXPECT_EQ(call("timeline", arguments), (ToolResult{c.text, false})) << c.arguments;
  }
}

TEST_F(Tools, ATimelinePeriodLateInALongTimelineIsFound) {
  // 600 passages that name one day of 1990, then one that names a day of 2021: the 500 events the
  // tool reads are all of the period asked for, not the 500 oldest.
  auto db = writer();
  std::vector<graph::PondChunk> chunks;
  // One document with 601 chunks: numbers 0 to 599 get the day in 1990 and number 600 the day in
  // 2021.
  for (int i = 0; i < 601; ++i) chunks.push_back(chunk(i, fmt::format("dated passage {}", i)));
  auto saved = db->save(document("/docs/log.txt", "Log"), chunks);
  auto ids = db->chunk_texts(*saved.id);
  std::vector<std::pair<std::int64_t, graph::Findings>> found;
  for (int i = 0; i < 600; ++i) found.push_back({ids[i].id, {{{"3 May 1990", "Date"}}, {}}});
  found.push_back({ids[600].id, {{{"9 June 2021", "Date"}}, {}}});
  db->add_all(found);
  db->finish_graph(*saved.id);
  // Had the period been applied after reading the oldest 500 events, all of them would be from
  // 1990 and this answer would be empty.
  EXPECT_EQ(call("timeline", R"({"pond":"Notes","from":"2020-01-01","to":"2023-12-31"})"),
            (ToolResult{"- 2021-06-09 (9 June 2021): Log", false}));
  // The same day as both bounds selects that day. The first 28 characters reach up to the "L" of
  // "Log", enough to check the first event without spelling out the long list.
  EXPECT_EQ(call("timeline", R"({"pond":"Notes","from":"1990-05-03","to":"1990-05-03"})").text.substr(0, 28),
            "- 1990-05-03 (3 May 1990): L");
}

class Sharing : public ServerTest {};

TEST_F(Sharing, TheGateThePondChoiceAndTheListFollowTheFiles) {
  // The one answer to any tool while access is off, whichever ponds are in the list.
  const ToolResult gate{
      "File Narvalet's MCP server isn't turned on. Open File Narvalet › Settings › Ponds to allow it.", true};
  EXPECT_EQ(call("list_ponds"), gate);
  auto alpha = ponds.add("Alpha");
  auto beta = ponds.add("Bêta");
  // The last argument leaves the pond without a file: it is listed, but cannot be opened.
  auto gone = ponds.add("Gone", false, false);
  // The second argument makes the pond a locked one, which is neither listed nor named in any
  // reply below, even when it is shared.
  auto locked = ponds.add("Locked", true);
  ponds.share({alpha, beta, gone, locked}, Access::None);
  EXPECT_EQ(call("list_ponds"), gate);
  EXPECT_EQ(call("search_pond", R"({"query":"x"})"), gate);

  ponds.share({});
  EXPECT_EQ(call("list_ponds"), (ToolResult{"No ponds are shared with AI tools yet.", false}));
  // An empty choice of ponds is an answer for list_ponds but an error for a tool that needs a
  // pond.
  EXPECT_EQ(call("search_pond"), (ToolResult{"No pond called \"\". Ponds: .", true}));

  ponds.share({alpha});
  // With exactly one pond to serve, a missing or blank name selects it.
  EXPECT_EQ(call("search_pond", R"({"query":"x"})"), (ToolResult{"Nothing in Alpha matches \"x\".", false}));
  EXPECT_EQ(call("search_pond", R"({"pond":"  ","query":"x"})"),
            (ToolResult{"Nothing in Alpha matches \"x\".", false}));

  ponds.writer(beta)->save(document("/docs/b.txt", "B"), {chunk(0, "one")});
  ponds.share({alpha, beta, gone, locked});
  // A pond without a file is listed with zero counts, so one broken pond does not spoil the list.
  // "Locked" is left out although it was shared.
  EXPECT_EQ(call("list_ponds"), (ToolResult{"- Alpha: 0 documents, 0 entities (default)\n"
                                            "- Bêta: 1 documents, 0 entities (default)\n"
                                            "- Gone: 0 documents, 0 entities (default)",
                                            false}));
  // Several ponds are served now, so a missing name is no longer filled in and the error lists the
  // choices.
  EXPECT_EQ(call("search_pond", R"({"query":"x"})"),
            (ToolResult{"No pond called \"\". Ponds: Alpha, Bêta, Gone.", true}));
  // Spaces are trimmed and case is folded beyond ASCII, since "BÊTA" finds "Bêta".
  EXPECT_EQ(call("search_pond", R"({"pond":" BÊTA ","query":"one"})").text, "[1] B (/docs/b.txt)\none");
  // A locked pond gets the same reply as a name that does not exist.
  EXPECT_EQ(call("timeline", R"({"pond":"Locked"})"),
            (ToolResult{"No pond called \"Locked\". Ponds: Alpha, Bêta, Gone.", true}));
  auto missing = call("timeline", R"({"pond":"Gone"})");
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text.rfind("Couldn't open Gone: ", 0), 0u) << missing.text;
  // Both the tool and the pond are unknown, and the pond is reported: it is resolved before the
  // tool name.
  EXPECT_EQ(call("no_such", R"({"pond":"Nope"})"),
            (ToolResult{"No pond called \"Nope\". Ponds: Alpha, Bêta, Gone.", true}));
  EXPECT_EQ(call("no_such", R"({"pond":"Alpha"})"), (ToolResult{"Unknown tool no_such", true}));
  // Tool names are case-sensitive, unlike pond names.
  EXPECT_EQ(call("LIST_PONDS", R"({"pond":"Alpha"})"), (ToolResult{"Unknown tool LIST_PONDS", true}));
}

TEST_F(Sharing, APondFileThatIsNotAPondFailsToOpenWithTheStoresText) {
  auto junk = ponds.add("Junk", false, false);
  platform::files::replace(ponds.file_of(junk), "this is not a database", 0600);
  ponds.share({junk});
  // Listing reports zeros for an unreadable file; only a tool that needs the content fails.
  EXPECT_EQ(call("list_ponds").text, "- Junk: 0 documents, 0 entities (default)");
  auto result = call("find_entities");
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.text.rfind("Couldn't open Junk: ", 0), 0u) << result.text;
}

// SQLite opens by path: a FIFO there would hold the call (and every later one) for ever.
TEST_F(Sharing, APondFileThatIsNotARegularFileFailsAtOnceAndTheNextCallIsAnswered) {
  struct Case {
    const char* name;
    // Puts something other than a regular file at the path where the pond's file would be.
    std::function<void(const std::filesystem::path&)> make;
    std::string reason;
  } cases[] = {
      {"Fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "Not a regular file"},
      {"Device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "Not a regular file"},
      {"Folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "Is a directory"},
  };
  std::vector<graph::PondInfo> shared;
  for (const auto& c : cases) {
    // Added without a file, so the path is free for make. The order follows cases, which puts the
    // FIFO at shared[0].
    shared.push_back(ponds.add(c.name, false, false));
    c.make(ponds.file_of(shared.back()));
  }
  ponds.share(shared);
  // The calls run on another thread so that a call that hangs can be noticed after a time limit
  // instead of hanging the test.
  auto answered = std::async(std::launch::async, [&] {
    std::vector<ToolResult> out{call("list_ponds")};
    for (const auto& c : cases) out.push_back(call("timeline", fmt::format(R"({{"pond":"{}"}})", c.name)));
    return out;
  });
  // The future from std::async waits for its thread when destroyed, so leaving the test with a
  // call still held would block. Opening the FIFO's write end releases a reader waiting in open,
  // and O_NONBLOCK makes this open fail at once if there is no such reader.
  if (answered.wait_for(narv::testing::kWaitLimit) != std::future_status::ready) {
    // Lets the held open go on, so that the test can end.
    ::close(::open(ponds.file_of(shared[0]).c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "a call waited on a file that is not a pond";
  }
  auto results = answered.get();
  EXPECT_EQ(results[0], (ToolResult{"- Fifo: 0 documents, 0 entities (default)\n"
                                    "- Device: 0 documents, 0 entities (default)\n"
                                    "- Folder: 0 documents, 0 entities (default)",
                                    false}));
  // results[0] is the list, so the answer for case i is at i + 1. The link to /dev/zero is judged
  // by its target.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(results[i + 1], (ToolResult{fmt::format("Couldn't open {}: {}", cases[i].name, cases[i].reason), true}));
  // The server still answers after all the failed opens.
  EXPECT_EQ(server.handle(R"({"id":2,"method":"ping"})"), R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

// Fail closed: a pond whose id the list gives twice is served only when neither entry is locked.
TEST_F(Sharing, AnIdListedTwiceIsServedOnlyWhenEveryEntryIsOpen) {
  auto twin = ponds.add("Twin");
  // A copy keeps the id, so both entries mean the same pond; only the name and the passphrase
  // differ.
  auto locked = twin;
  locked.name = "Twin locked";
  locked.passphrase = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";
  auto open = ponds.add("Open");
  auto again = open;
  again.name = "Open again";
  ponds.list(locked);
  ponds.list(again);
  // Sharing goes by id: "Open again" is not passed here, yet it is served along with "Open". For
  // the same reason the locked entry takes "Twin" down with it.
  ponds.share({twin, open});
  EXPECT_EQ(call("list_ponds"), (ToolResult{"- Open: 0 documents, 0 entities (default)\n"
                                            "- Open again: 0 documents, 0 entities (default)",
                                            false}));
  for (const char* name : {"Twin", "Twin locked"})
    EXPECT_EQ(call("timeline", fmt::format(R"({{"pond":"{}"}})", name)),
              (ToolResult{fmt::format("No pond called \"{}\". Ponds: Open, Open again.", name), true}));
}

// A ponds folder on read-only media (a backup, a snapshot, a folder the user may not write):
// nobody can be writing its ponds, so each is read as such and served whole, whichever journal
// its file names. Root may write any folder: the calls are made by a child of this program
// that has given root up.
constexpr const char* kReadOnlyFolder = "NARV_TEST_READ_ONLY_PONDS";

TEST(ReadOnlyPondsChild, ServesThePondsWhole) {
  const char* folder = std::getenv(kReadOnlyFolder);
  // In an ordinary run the variable is unset and the test is skipped; it has work to do only in
  // the child process.
  if (!folder) GTEST_SKIP() << "started by ReadOnlyPonds";
  // The group is changed first, because a process that has given up root may no longer change it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::setgid(65534), 0);
    ASSERT_EQ(::setuid(65534), 0);
  }
  // If the folder could still be written, the calls below would pass without testing the read-only
  // case.
  ASSERT_NE(::access(folder, W_OK), 0) << "the folder can be written";
  McpServer server(folder, std::make_shared<FakeEmbedder>());
  EXPECT_EQ(testing::call_tool(server, "list_ponds"), (ToolResult{"- Journalled: 1 documents, 0 entities (default)\n"
                                                                  "- Logged: 1 documents, 0 entities (default)",
                                                                  false}));
  for (const char* pond : {"Journalled", "Logged"})
    EXPECT_EQ(testing::call_tool(server, "search_pond", fmt::format(R"({{"pond":"{}","query":"apple"}})", pond)).text,
              fmt::format("[1] Fruit of {} (/docs/fruit.txt)\nan apple kept in {}", pond, pond));
}

TEST(ReadOnlyPonds, AFolderNobodyMayWriteIsServedWholeAndKeptAsItIs) {
  testing::PondsFolder ponds;
  std::vector<graph::PondInfo> shared;
  // The two SQLite journal modes. WAL is recorded in the database file and normally needs extra
  // files beside it, which cannot be created in a read-only folder.
  for (const char* journal : {"DELETE", "WAL"}) {
    shared.push_back(ponds.add(journal == std::string("WAL") ? "Logged" : "Journalled"));
    const auto& pond = shared.back();
    ponds.writer(pond)->save(document("/docs/fruit.txt", "Fruit of " + pond.name),
                             {chunk(0, "an apple kept in " + pond.name)});
    // The connection is a temporary and closes at the end of the statement. SQLite moves the log
    // into the database and removes it when the last connection closes.
    SQLite::Database(ponds.file_of(pond), SQLite::OPEN_READWRITE).exec(std::string("PRAGMA journal_mode = ") + journal);
  }
  ponds.share(shared);
  std::vector<std::string> before;
  for (const auto& entry : std::filesystem::directory_iterator(ponds.root())) {
    before.push_back(entry.path().filename());
    // Files lose their write permission here and the folder below, once nothing more has to be
    // written.
    ASSERT_EQ(::chmod(entry.path().c_str(), 0444), 0);
  }
  // Directory iteration has no set order, so both name lists are sorted before they are compared.
  std::sort(before.begin(), before.end());
  ASSERT_EQ(before.size(), 4u) << "a log or journal is left beside the ponds";
  // The execute bits stay, as without them no file in the folder could be opened by path.
  ASSERT_EQ(::chmod(ponds.root().c_str(), 0555), 0);

  // Runs only the child test in a new process and passes the folder in the environment. A separate
  // process is needed because giving up root cannot be undone.
  auto child = narv::testing::spawn_self("ReadOnlyPondsChild.*", {},
                                         {std::string(kReadOnlyFolder) + "=" + ponds.root().string()});
  EXPECT_EQ(narv::testing::wait_for_exit(child), 0);
  std::vector<std::string> after;
  for (const auto& entry : std::filesystem::directory_iterator(ponds.root())) after.push_back(entry.path().filename());
  std::sort(after.begin(), after.end());
  // The same names as before: serving the ponds left no log, journal or shared-memory file behind.
  EXPECT_EQ(after, before);
  // Gives back write permission, without which an ordinary user could not remove the folder's
  // entries.
  ASSERT_EQ(::chmod(ponds.root().c_str(), 0755), 0);
}

}  // namespace
}  // namespace narv::mcp
