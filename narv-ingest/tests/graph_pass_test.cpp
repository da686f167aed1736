// The graph pass, the embedding backfill and pond search, over documents saved straight into a
// real pond file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "narv/graph/connection.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/testing/wait_limit.hpp"
#include "pass_fakes.hpp"

namespace narv::ingest {
namespace {

using testing::FakeExtractor;
using testing::PondFixture;
namespace fs = std::filesystem;

class GraphPass : public PondFixture {
 protected:
  // A ready document with n passages "Name{i} is here in passage {i}".
  std::int64_t add_document(const std::string& title, int n, bool with_vectors = false) {
    graph::PondDocument doc;
    doc.path = "/docs/" + title + ".txt";
    doc.folder = "/docs";
    doc.title = title;
    doc.ingested_at = graph::DbDate::now();
    std::vector<graph::PondChunk> chunks;
    for (int i = 0; i < n; ++i) {
      graph::PondChunk c;
      c.ord = i;
      c.text = fmt::format("Name{} is here in passage {} of {}", i, i, title);
      c.token_count = 8;
      if (with_vectors) c.embedding = testing::FakeEmbedder::vector(c.text);
      chunks.push_back(c);
    }
    return *store->save(doc, chunks).id;
  }
  std::shared_ptr<FakeExtractor> extractor = std::make_shared<FakeExtractor>();
};

TEST_F(GraphPass, BatchesByTheExtractorsSizeWithTheTitleBeforeTheFirstPassageOnly) {
  struct Case {
    std::size_t batch;
    int passages;
    std::vector<std::size_t> calls;
  } cases[] = {{16, 20, {16, 4}}, {0, 3, {1, 1, 1}}, {12, 12, {12}}, {16, 0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    store->reset_graph();
    store->remove({"/docs/Report.txt"});
    extractor->calls.clear();
    extractor->batch = c.batch;
    const auto id = add_document("Report", c.passages);
    auto ingestor = make(0, false, extractor);
    ingestor->build_graph();
    std::vector<std::size_t> sizes;
    for (const auto& call : extractor->calls) sizes.push_back(call.size());
    EXPECT_EQ(sizes, c.calls);
    if (!extractor->calls.empty()) {
      EXPECT_EQ(extractor->calls[0][0], "Report.\n\nName0 is here in passage 0 of Report");
      if (extractor->calls[0].size() > 1) {
        EXPECT_EQ(extractor->calls[0][1], "Name1 is here in passage 1 of Report");
      }
      if (extractor->calls.size() > 1) {
        EXPECT_EQ(extractor->calls[1][0].substr(0, 4), "Name");
      }
    }
    // Finished, with or without passages.
    EXPECT_TRUE(store->documents_needing_graph().empty());
    EXPECT_EQ(ingestor->progress().graph_total, 1u);
    EXPECT_EQ(ingestor->progress().graph_done, 1u);
    EXPECT_FALSE(ingestor->progress().graph_current);
    (void)id;
  }
}

TEST_F(GraphPass, FewerFindingsThanTextsStoreTheFirstOnes) {
  extractor->fewer = 1;
  add_document("Memo", 3);
  make(0, false, extractor)->build_graph();
  // Report's first passage is stored with its title in front: "Memo." is its first word.
  EXPECT_EQ(store->entity_count(), 2);
  EXPECT_TRUE(store->documents_needing_graph().empty());
}

TEST_F(GraphPass, FailureOnTheSecondBatchKeepsTheFirstAndRetriesTheWholeDocumentNextTime) {
  extractor->batch = 2;
  extractor->fail_call = 2;
  add_document("Memo", 4);
  auto ingestor = make(0, false, extractor);
  ingestor->build_graph();
  EXPECT_EQ(ingestor->progress().failed, (std::map<std::string, std::string>{{"Memo", "extractor refused"}}));
  EXPECT_EQ(ingestor->progress().graph_done, 1u);
  EXPECT_EQ(extractor->calls.size(), 2u);
  EXPECT_EQ(store->documents_needing_graph().size(), 1u);
  EXPECT_EQ(store->entities(std::nullopt, "", 10).size(), 2u);

  extractor->calls.clear();
  extractor->fail_call.reset();
  ingestor->build_graph();
  ASSERT_EQ(extractor->calls.size(), 2u);
  EXPECT_EQ(extractor->calls[0][0].substr(0, 6), "Memo.\n");
  EXPECT_TRUE(store->documents_needing_graph().empty());
}

// A full disk loses no findings: a document whose findings or finish could not be written is
// reported under its title and taken up again whole by the next pass, which completes the graph.
TEST_F(GraphPass, AWriteThatFailsLeavesTheDocumentForTheNextPass) {
  struct Case {
    const char* refused;  // the statement a trigger on another connection refuses
  };
  for (const Case& c : {Case{"INSERT ON mentions"}, Case{"UPDATE OF graph_at ON documents"}}) {
    SCOPED_TRACE(c.refused);
    narv::testing::TempDir folder;
    const auto file = folder.path() / "p.narv";
    store = graph::PondStore::prepare(graph::open_connection(file, graph::Access::ReadWrite));
    store->set_ontology(graph::Ontology::from_template("general"));
    add_document("Memo", 3);
    add_document("Note", 2);
    SQLite::Database other(file.string(), SQLite::OPEN_READWRITE);
    other.exec(fmt::format("CREATE TRIGGER full BEFORE {} BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END",
                           c.refused));
    auto ingestor = make(0, false, extractor);
    ingestor->build_graph();
    EXPECT_EQ(ingestor->progress().failed, (std::map<std::string, std::string>{{"Memo", "database or disk is full"},
                                                                               {"Note", "database or disk is full"}}));
    EXPECT_EQ(ingestor->progress().graph_done, 2u);
    EXPECT_EQ(store->documents_needing_graph().size(), 2u);

    other.exec("DROP TRIGGER full");
    ingestor->update([](IngestProgress& p) { p = {}; });  // as the next pass starts
    ingestor->build_graph();
    EXPECT_TRUE(ingestor->progress().failed.empty());
    EXPECT_TRUE(store->documents_needing_graph().empty());
    // Memo, Name1, Name2 and Note: one Person per passage, named by its first word.
    EXPECT_EQ(store->entity_count(), 4);
  }
}

// An extractor that gives the graph pass's findings while the pond's file has room: a call of
// its choosing leaves the file `spare` pages to grow by, as a disk filling up would.
class FillingExtractor final : public GraphExtractor {
 public:
  FillingExtractor(graph::PondStore& store, std::size_t call, int spare) : store_(store), call_(call), spare_(spare) {}
  std::string identifier() const override { return "filling-1"; }
  std::size_t batch_size() const override { return 2; }
  std::vector<graph::Findings> extract(const std::vector<std::string>& texts, const graph::Ontology& ontology,
                                       std::stop_token stop) override {
    if (++calls_ == call_) fill(store_, spare_);
    (void)ontology;
    (void)stop;
    // Every word that begins with "Name" is a Person: many rows for a few passages.
    std::vector<graph::Findings> out;
    for (const auto& text : texts) {
      graph::Findings found;
      for (std::size_t at = text.find("Name"); at != std::string::npos; at = text.find("Name", at + 1))
        found.entities.push_back({text.substr(at, text.find_first_of(" \n", at) - at), "Person"});
      out.push_back(std::move(found));
    }
    return out;
  }
  // SQLite's own limit on the file's pages: a write past it fails as a full disk does
  // (SQLITE_FULL), which may roll the whole transaction back.
  static void fill(graph::PondStore& store, int spare) {
    store.with_connection([&](SQLite::Database& db) {
      const auto pages = db.execAndGet("PRAGMA page_count").getInt64();
      db.exec(fmt::format("PRAGMA max_page_count = {}", pages + spare));
    });
  }

 private:
  graph::PondStore& store_;
  const std::size_t call_;
  const int spare_;
  std::size_t calls_ = 0;
};

// A disk that fills up during a pass: every file and document that fails says the store's
// sentence, and what the pond keeps is whole (each stored document with all its passages, each
// document's graph there in full or not at all, every entity counting its mentions); once there
// is room again, the next pass completes the pond.
TEST_F(GraphPass, ADiskFullDuringAPassLeavesEachDocumentAndItsGraphWholeOrAbsent) {
  struct Case {
    const char* when;
    std::optional<int> reading_file;  // fills up as this file is read
    std::optional<std::size_t> call;  // or as the extractor's call is made
    int spare;                        // pages left
  };
  // clang-format off
  const Case cases[] = {
      {"as the graph begins",       std::nullopt, 1,  0},
      {"in the graph's middle",     std::nullopt, 9,  2},
      {"with a little room",        std::nullopt, 3,  6},
      {"while files are read",      4,            std::nullopt, 2},
  };
  // clang-format on
  constexpr int kFiles = 12, kPages = 4, kNames = 20;
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    for (int p = 0; p < kPages; ++p) {
      if (p) text += "\f";
      for (int n = 0; n < kNames; ++n) text += fmt::format("Name{}x{}x{} ", f, p, n);
    }
    write(fmt::format("f{:02}.txt", f), text);
  }
  // The passages of each file, as a pond with room stores them.
  std::map<std::string, int> passages;
  make(0, false)->sync({root});
  for (const auto& doc : store->documents())
    passages[doc.title] = store->with_connection([&](SQLite::Database& db) {
      return db.execAndGet(fmt::format("SELECT count(*) FROM chunks WHERE document_id = {}", *doc.id)).getInt();
    });
  ASSERT_EQ(passages.size(), static_cast<std::size_t>(kFiles));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    narv::testing::TempDir folder;
    store = graph::PondStore::prepare(graph::open_connection(folder.path() / "p.narv", graph::Access::ReadWrite));
    store->set_ontology(graph::Ontology::from_template("general"));
    auto extractor = std::make_shared<FillingExtractor>(*store, c.call.value_or(0), c.spare);
    auto ingestor = make(0, false, extractor);
    // The files are stored by a pass of their own, so that the graph pass begins on a pond
    // that holds them.
    if (c.call) ingestor->with_graph(nullptr).sync({root});
    ingestor->with_graph(extractor);
    int read = 0;
    parser->hook = [&](const fs::path&) {
      if (c.reading_file && ++read == *c.reading_file) FillingExtractor::fill(*store, c.spare);
    };
    ingestor->sync({root});
    parser->hook = nullptr;

    auto whole = [&](const std::map<std::string, std::string>& failed) {
      for (const auto& [name, sentence] : failed) EXPECT_EQ(sentence, "database or disk is full") << name;
      store->with_connection([&](SQLite::Database& db) {
        SQLite::Statement documents(db,
                                    "SELECT d.title, d.graph_at IS NOT NULL, "
                                    "(SELECT count(*) FROM chunks c WHERE c.document_id = d.id), "
                                    "(SELECT count(DISTINCT m.chunk_id) FROM mentions m JOIN chunks c ON c.id = "
                                    "m.chunk_id WHERE c.document_id = d.id) FROM documents d");
        while (documents.executeStep()) {
          const std::string title = documents.getColumn(0).getString();
          const int stored = passages[title];
          EXPECT_EQ(documents.getColumn(2).getInt(), stored) << title;
          EXPECT_EQ(documents.getColumn(3).getInt(), documents.getColumn(1).getInt() ? stored : 0) << title;
        }
        EXPECT_EQ(db.execAndGet("SELECT count(*) FROM entities e WHERE mention_count IS NOT "
                                "(SELECT count(*) FROM mentions m WHERE m.entity_id = e.id)")
                      .getInt(),
                  0);
      });
    };
    const auto failed = ingestor->progress().failed.map();
    EXPECT_FALSE(failed.empty());
    whole(failed);

    store->with_connection([](SQLite::Database& db) { db.exec("PRAGMA max_page_count = 1073741823"); });
    ingestor->sync({root});
    EXPECT_TRUE(ingestor->progress().failed.map().empty());
    whole({});
    EXPECT_EQ(store->documents().size(), static_cast<std::size_t>(kFiles));
    EXPECT_TRUE(store->documents_needing_graph().empty());
  }
}

TEST_F(GraphPass, AnOntologyWithoutEntityKindsDoesNothing) {
  store->set_ontology(graph::Ontology{});
  store->set_meta("extractor", "something else");
  add_document("Memo", 2);
  auto ingestor = make(0, false, extractor);
  ingestor->build_graph();
  EXPECT_TRUE(extractor->calls.empty());
  EXPECT_EQ(store->meta("extractor"), "something else");
  EXPECT_EQ(ingestor->progress().graph_total, 0u);
}

TEST_F(GraphPass, AnotherExtractorRebuildsTheWholeGraphInTheSamePass) {
  add_document("Memo", 2);
  add_document("Note", 1);
  auto ingestor = make(0, false, extractor);
  ingestor->build_graph();
  EXPECT_EQ(store->meta("extractor"), "fake-extractor-1");
  EXPECT_TRUE(store->documents_needing_graph().empty());
  extractor->calls.clear();
  ingestor->build_graph();
  EXPECT_TRUE(extractor->calls.empty());

  extractor->id = "fake-extractor-2";
  ingestor->build_graph();
  EXPECT_EQ(extractor->calls.size(), 2u);
  EXPECT_EQ(store->meta("extractor"), "fake-extractor-2");
  EXPECT_EQ(ingestor->progress().graph_total, 2u);
}

TEST_F(GraphPass, GraphFailureUnderATitleEqualToAFileNameReplacesItsText) {
  write("Memo", "x");
  auto ingestor = make(0, false, extractor);
  ingestor->update([](IngestProgress& p) { p.failed.set("Memo", "Couldn't read it"); });
  extractor->fail_call = 1;
  add_document("Memo", 1);
  ingestor->build_graph();
  EXPECT_EQ(ingestor->progress().failed.at("Memo"), "extractor refused");
}

// Names every passage's first word a Person, in batches of two. A batch found beside the pass
// (the pass's own thread is the one that made it) takes its turn after the one behind it: an
// even batch of a document returns only once the odd one after it has, so that the findings
// come back out of their order. What it records is read once the pass has ended.
class TurnTakingExtractor final : public GraphExtractor {
 public:
  explicit TurnTakingExtractor(std::thread::id pass) : pass_(pass) {}
  std::string identifier() const override { return "turn-taking-1"; }
  std::size_t batch_size() const override { return 2; }
  std::vector<graph::Findings> extract(const std::vector<std::string>& texts, const graph::Ontology&,
                                       std::stop_token) override {
    // "Name{i} is here in passage {i} of {title}", the title maybe in front of the first.
    const auto& first = texts.front();
    const auto at = first.find("passage ") + 8;
    const int batch = std::stoi(first.substr(at)) / 2;
    const auto title = first.substr(first.rfind(" of ") + 4);
    std::vector<graph::Findings> out;
    for (const auto& t : texts) {
      graph::Findings f;
      f.entities.push_back({t.substr(0, t.find_first_of(" .\n")), "Person"});
      out.push_back(f);
    }
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() == pass_) {
      ++on_the_pass;
    } else if (batch % 2 == 0) {
      const std::string partner = fmt::format("{} {}", title, batch + 1);
      if (changed_.wait_for(lock, narv::testing::kWaitLimit, [&] { return returned_.count(partner) != 0; }))
        ++after_their_successor;
    }
    returned_.insert(fmt::format("{} {}", title, batch));
    changed_.notify_all();
    return out;
  }
  int on_the_pass = 0;
  int after_their_successor = 0;

 private:
  const std::thread::id pass_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> returned_;
};

// Batches found ahead on other threads, and back out of order, are stored in the passages'
// order: the entities (their ids and counts) and the proposals are those of a graph found and
// stored a batch at a time on the pass's thread.
TEST_F(GraphPass, BatchesFoundAheadAreStoredInThePassagesOrder) {
  auto graph_of = [&](std::size_t extract_ahead, TurnTakingExtractor& extractor) {
    narv::testing::TempDir folder;
    store = graph::PondStore::prepare(graph::open_connection(folder.path() / "p.narv", graph::Access::ReadWrite));
    store->set_ontology(graph::Ontology::from_template("general"));
    add_document("Memo", 12);
    add_document("Note", 8);
    add_document("Empty", 0);
    add_document("Card", 4);
    auto ingestor = make(0, false, std::shared_ptr<GraphExtractor>(&extractor, [](GraphExtractor*) {}), extract_ahead);
    ingestor->build_graph();
    EXPECT_TRUE(store->documents_needing_graph().empty());
    EXPECT_EQ(ingestor->progress().graph_done, 4u);
    EXPECT_TRUE(ingestor->progress().failed.empty());
    auto entities = store->entities(std::nullopt, "", 100);
    std::sort(entities.begin(), entities.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return std::pair{entities, store->proposals()};
  };
  TurnTakingExtractor in_turn(std::this_thread::get_id()), ahead(std::this_thread::get_id());
  const auto expected = graph_of(0, in_turn);
  EXPECT_EQ(in_turn.on_the_pass, 12);
  // Memo, Name1 … Name11, Note, Card: one entity per first word, made in the passages' order.
  ASSERT_EQ(expected.first.size(), 14u);
  EXPECT_EQ(expected.first.front().name, "Memo");
  EXPECT_FALSE(expected.second.empty());

  const auto found = graph_of(2, ahead);
  EXPECT_EQ(ahead.on_the_pass, 0);
  EXPECT_EQ(ahead.after_their_successor, 6);  // Memo's 3 pairs, Note's 2 and Card's 1
  EXPECT_EQ(found.first, expected.first);
  EXPECT_EQ(found.second, expected.second);
}

class Backfill : public GraphPass {};

TEST_F(Backfill, EmbedsInSixtyFoursUntilTheStoreHasNoneLeft) {
  for (int d = 0; d < 3; ++d) add_document(fmt::format("doc{}", d), 50);
  make()->embed_missing();
  EXPECT_EQ(embedder->batches, (std::vector<std::size_t>{64, 64, 22}));
  EXPECT_TRUE(store->chunks_missing_embeddings(1).empty());
}

TEST_F(Backfill, MissingModelOrMiscountLeavesThePassagesForLater) {
  add_document("doc", 5);
  embedder->ready = false;
  make()->embed_missing();
  EXPECT_EQ(store->chunks_missing_embeddings(10).size(), 5u);
  embedder->ready = true;
  embedder->short_by = 1;
  make()->embed_missing();
  EXPECT_EQ(embedder->batches.size(), 2u);
  EXPECT_EQ(store->chunks_missing_embeddings(10).size(), 5u);
  make(0, false)->embed_missing();
  EXPECT_EQ(embedder->batches.size(), 2u);
}

TEST_F(Backfill, SearchTrimsTheQueryAndFallsBackToWords) {
  add_document("Alpha", 3, true);
  add_document("Beta", 3, true);
  auto ingestor = make();
  EXPECT_TRUE(ingestor->search(" \n\t ", 10).empty());
  EXPECT_TRUE(embedder->queries.empty());

  auto word = ingestor->search("Beta", 10);
  ASSERT_FALSE(word.empty());
  EXPECT_EQ(ingestor->search("  Beta\n", 10), word);
  EXPECT_EQ(embedder->queries, (std::vector<std::string>{"Beta", "Beta"}));

  embedder->ready = false;
  auto words_only = ingestor->search("Beta", 10);
  ASSERT_FALSE(words_only.empty());
  for (const auto& hit : words_only) EXPECT_EQ(hit.title, "Beta");
  EXPECT_EQ(make(0, false)->search("Beta", 10), words_only);
}

TEST_F(Backfill, SearchLooksUpTheWordsWhileTheQueryIsEmbedded) {
  add_document("Alpha", 3, true);
  auto ingestor = make();
  // A pass's pending write, which the words' lookup commits first: another connection sees it
  // only once the lookup has run, and the embedding waits for that.
  graph::PondStore::WriteBatch batch(*store);
  add_document("Gamma", 2, true);
  auto other = graph::open_connection(dir.path() / "pond.narv", graph::Access::ReadOnly);
  // Opened after the batch took the rollback journal, it waits out a commit as the pond's own
  // readers in other processes do (PondStore::open_read_only).
  other.setBusyTimeout(5000);
  bool seen = false;
  embedder->while_embedding = [&] {
    seen = narv::testing::eventually(
        [&] { return other.execAndGet("SELECT COUNT(*) FROM documents WHERE title = 'Gamma'").getInt() == 1; });
  };
  auto hits = ingestor->search("Gamma", 10);
  EXPECT_TRUE(seen);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().title, "Gamma");
}

}  // namespace
}  // namespace narv::ingest
