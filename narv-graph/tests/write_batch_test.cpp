// The pond file in write-ahead logging, and a pass's write batch: writes shared by one
// transaction, seen by other connections once committed; a search commits what is pending
// before it reads; a failed write inside the batch takes back only itself; the batch commits
// by the rows it holds, however long they took; batches held together commit when the last one
// ends; its log is copied into the file in large steps.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "narv/graph/passage_spool.hpp"
#include "pond_fixture.hpp"

namespace narv::graph {
namespace {

using testing::chunk;
using testing::document;

class WriteBatchTest : public testing::PondTest {};

TEST_F(WriteBatchTest, ThePondFileIsInWriteAheadLoggingAndAPassEndsWithTheFileWhole) {
  auto store = open();
  EXPECT_EQ(
      store->with_connection([](SQLite::Database& db) { return db.execAndGet("PRAGMA journal_mode").getString(); }),
      "wal");
  store->save(document("/d/a.txt"), {chunk(0, "heron"), chunk(1, "osprey")});
  store->checkpoint();
  // The log is empty: the file alone, as a copy of it would be, holds the pond.
  std::error_code none;
  EXPECT_EQ(std::filesystem::file_size(pond_path().string() + "-wal", none), 0u);
  std::filesystem::copy_file(pond_path(), folder_.path() / "copy.narv");
  EXPECT_EQ(PondStore::open_read_only(folder_.path() / "copy.narv")->documents().size(), 1u);
}

TEST_F(WriteBatchTest, WritesOfABatchAreSeenOnceCommittedAndASearchCommitsFirst) {
  auto store = open();
  auto seen = [&] { return count("SELECT count(*) FROM documents"); };
  {
    PondStore::WriteBatch batch(*store);
    store->save(document("/d/a.txt"), {chunk(0, "heron on the pond")});
    store->set_meta("name", "Birds");
    EXPECT_EQ(seen(), 0);                      // pending
    EXPECT_EQ(store->documents().size(), 1u);  // the store reads its own writes
    // A search sees the pending writes, because it commits them first.
    EXPECT_EQ(store->keyword_search("heron").size(), 1u);
    EXPECT_EQ(seen(), 1);
    store->save(document("/d/b.txt"), {chunk(0, "heron again")});
    // A write that fails inside the batch takes back its own changes alone.
    EXPECT_THROW(store->in_transaction([](SQLite::Database& db) {
      db.exec("INSERT INTO meta(key, value) VALUES ('lost', 'x')");
      throw StoreError::no_rows();
    }),
                 StoreError);
    store->commit_if_due();
  }
  EXPECT_EQ(seen(), 2);
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'lost'"), 0);
  EXPECT_EQ(open()->meta("name"), "Birds");
  EXPECT_EQ(store->keyword_search("heron").size(), 2u);
}

// A long document saved from its spool while a pass holds its batch (alone on the file, so
// writing through the rollback journal): its pages go to the file as they are written, not kept
// in memory until its commit, where they would cost what it takes in the file.
TEST_F(WriteBatchTest, ASpooledDocumentIsSavedWithoutHoldingItsPagesInMemory) {
  auto store = open();
  PondStore::WriteBatch batch(*store);
  store->save(document("/d/a.txt"), {chunk(0, "heron")});
  auto spool = store->spool();
  std::string words;
  for (int i = 0; words.size() < 4000; ++i) words += fmt::format("heron{} osprey{} ", i * 7919 % 10007, i);
  const int passages = 12000;  // 48 MB
  for (int i = 0; i < passages; ++i) spool.add(chunk(i, fmt::format("{} {}", i, words)));
  sqlite3_int64 before = 0, highest = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &before, &highest, 1);
  const auto saved = store->save_spooled(document("/d/long.txt"), std::move(spool));
  sqlite3_int64 now = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &highest, 0);
  EXPECT_GT(highest, 0);
  EXPECT_LT(highest - before, 24 << 20);
  EXPECT_EQ(store->chunk_texts(*saved.id).size(), static_cast<std::size_t>(passages));
}

// A long document's vectors, saved from its spool while a pass holds its batch, are searched
// from the file as vectors loaded from their stored codes are: the index holds their codes, not
// their floats, which would be four times as large (a 1 GiB text file's, more than a gigabyte).
TEST_F(WriteBatchTest, ASpooledDocumentsVectorsStayInTheFile) {
  auto store = open();
  PondStore::WriteBatch batch(*store);
  store->save(document("/d/a.txt"), {chunk(0, "heron", testing::axis(0, 64))});
  std::mt19937 random(3);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> vectors(3000, std::vector<float>(64));
  auto spool = store->spool();
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    for (auto& value : vectors[i]) value = normal(random);
    spool.add(chunk(static_cast<std::int64_t>(i), fmt::format("osprey {}", i), vectors[i]));
  }
  const auto saved = store->save_spooled(document("/d/long.txt"), std::move(spool));
  std::size_t rows = 0, in_memory = 0, bytes = 0;
  store->read_vectors([&](const VectorIndex& index) {
    rows = index.size();
    in_memory = index.rows_in_memory();
    bytes = index.memory_bytes();
  });
  EXPECT_EQ(rows, vectors.size() + 1);
  EXPECT_EQ(in_memory, 1u);  // the short document's, written as the pass goes
  EXPECT_LT(bytes, vectors.size() * 64 * sizeof(float));
  // Each vector finds its own passage first, its floats read from the file.
  const auto ids = store->with_connection([&](SQLite::Database& db) {
    SQLite::Statement query(db, "SELECT id FROM chunks WHERE document_id = ?1 ORDER BY ord");
    query.bind(1, static_cast<int64_t>(*saved.id));
    std::vector<std::int64_t> out;
    while (query.executeStep()) out.push_back(query.getColumn(0).getInt64());
    return out;
  });
  ASSERT_EQ(ids.size(), vectors.size());
  for (std::size_t i : {std::size_t{0}, std::size_t{1234}, vectors.size() - 1}) {
    const auto nearest = store->nearest(vectors[i], 1);
    ASSERT_EQ(nearest.size(), 1u);
    EXPECT_EQ(nearest[0].chunk_id, ids[i]);
  }
}

// A pass alone on the file switches it to the rollback journal and back, which SQLite counts as
// it counts another connection's commit: none of it has the whole index read again, as a write
// from elsewhere still has.
TEST_F(WriteBatchTest, APassOfItsOwnIsNoChangeFromElsewhere) {
  struct Case {
    const char* name;
    std::function<void(PondStore&)> pass;
  };
  const std::vector<Case> cases = {
      {"a batch", [](PondStore& store) { PondStore::WriteBatch batch(store); }},
      {"a save in a batch",
       [](PondStore& store) {
         PondStore::WriteBatch batch(store);
         store.save(document("/d/b.txt"), {chunk(0, "osprey", testing::axis(1))});
       }},
      {"a spooled save in a batch",
       [](PondStore& store) {
         PondStore::WriteBatch batch(store);
         auto spool = store.spool();
         spool.add(chunk(0, "osprey", testing::axis(2)));
         store.save_spooled(document("/d/c.txt"), std::move(spool));
         store.save(document("/d/d.txt"), {chunk(0, "osprey", testing::axis(3))});
       }},
  };
  for (const auto& c : cases) {
    auto store = open(c.name);
    store->save(document("/d/a.txt"), {chunk(0, "heron", testing::axis(0))});
    store->refresh_vectors();
    c.pass(*store);
    EXPECT_FALSE(store->refresh_vectors()) << c.name;
    raw(c.name).exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('elsewhere', 'x')");
    EXPECT_TRUE(store->refresh_vectors()) << c.name;
  }
}

// What the user asks for while a pass holds its batch (an answer to a proposal, a merge, the
// ontology) is on the disk when the call returns, with whatever the pass had pending: the next
// pass reads documents again, but no one makes the user's choices again.
TEST_F(WriteBatchTest, WritesTheUserAsksForAreCommittedAtOnceDuringABatch) {
  auto store = open();
  PondStore::WriteBatch batch(*store);
  int saved = 0;
  auto pending = [&] {
    store->save(document(fmt::format("/d/{}.txt", saved++)), {chunk(0, "heron")});
    return count("SELECT count(*) FROM documents") < saved;
  };
  ASSERT_TRUE(pending());
  auto ontology = Ontology::from_template("general");
  ontology.entity_types.push_back({"Heron", "A bird"});
  store->set_ontology(ontology);
  EXPECT_EQ(count("SELECT count(*) FROM entity_types WHERE name = 'Heron'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), saved);

  store->with_connection([](SQLite::Database& db) {
    db.exec(
        "INSERT INTO entities(id, type, name, normalized) VALUES (1, 'Person', 'Ann', 'ann'), (2, 'Person', 'Anne', 'anne')");
    db.exec("INSERT INTO proposals(id, kind, a_id, b_id, reason) VALUES (7, 'name', 1, 2, 'Similar person names')");
    db.exec("INSERT INTO mentions(entity_id, chunk_id) SELECT id, (SELECT min(id) FROM chunks) FROM entities");
  });
  ASSERT_TRUE(pending());
  store->reject(7);
  EXPECT_EQ(count("SELECT count(*) FROM proposals WHERE status = 'rejected'"), 1);
  ASSERT_TRUE(pending());
  store->accept(7, 1);
  EXPECT_EQ(count("SELECT count(*) FROM entities"), 1);
  store->with_connection([](SQLite::Database& db) {
    db.exec("INSERT INTO entities(id, type, name, normalized) VALUES (3, 'Person', 'Annie', 'annie')");
    db.exec("INSERT INTO mentions(entity_id, chunk_id) SELECT 3, max(id) FROM chunks");
  });
  ASSERT_TRUE(pending());
  store->merge(3, 1);
  EXPECT_EQ(count("SELECT count(*) FROM entities"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), saved);
}

// A pass and its graph pass each hold a batch, on threads of their own: whichever lets go
// first, their writes share the one transaction until the last batch ends.
TEST_F(WriteBatchTest, BatchesHeldTogetherCommitWhenTheLastOneEnds) {
  for (const bool first_taken_ends_first : {true, false}) {
    const std::string pond = first_taken_ends_first ? "first" : "last";
    SCOPED_TRACE("the " + pond + " taken ends first");
    auto store = open(pond);
    auto seen = [&] { return count("SELECT count(*) FROM documents", pond); };
    std::optional<PondStore::WriteBatch> first(std::in_place, *store);
    std::optional<PondStore::WriteBatch> last(std::in_place, *store);
    store->save(document("/d/a.txt"), {chunk(0, "heron")});
    (first_taken_ends_first ? first : last).reset();
    EXPECT_EQ(seen(), 0);
    store->save(document("/d/b.txt"), {chunk(0, "osprey")});
    store->commit_if_due();
    EXPECT_EQ(seen(), 0);
    first.reset();
    last.reset();
    EXPECT_EQ(seen(), 2);
  }
}

// `rows` small rows, as the graph writes them, in one statement of the store's connection.
void write_rows(PondStore& store, int rows, int bytes = 8) {
  store.with_connection([&](SQLite::Database& db) {
    db.exec("CREATE TABLE IF NOT EXISTS scratch(x BLOB)");
    db.exec(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                    "INSERT INTO scratch SELECT zeroblob({}) FROM n",
                    rows, bytes));
  });
}

TEST_F(WriteBatchTest, ABatchCommitsByTheRowsItHoldsNotByTheTimeTheyTook) {
  auto store = open();
  auto seen = [&] { return count("SELECT count(*) FROM documents"); };
  PondStore::WriteBatch batch(*store);
  store->save(document("/d/slow.txt"), {chunk(0, "heron")});
  // A slow pass's few rows wait for more: the time passed alone commits nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  store->commit_if_due();
  EXPECT_EQ(seen(), 0);
  // A graph's hundreds of thousands of small rows wait too: committed every 100,000, the index
  // pages they touch all over the file were written again at each commit.
  write_rows(*store, 300000);
  store->commit_if_due();
  EXPECT_EQ(seen(), 0);
  // Past a million, the batch is committed at the next piece of work's end, all of it.
  write_rows(*store, 800000);
  store->commit_if_due();
  EXPECT_EQ(seen(), 1);
  EXPECT_EQ(count("SELECT count(*) FROM scratch"), 1100000);
}

// A first pass of a pond of up to 200 MB writes its pages to the file once, at its end: the
// log is not copied into the file after every 40 MB, each copy writing again the pages that
// the commits since the last one changed.
TEST_F(WriteBatchTest, TheLogOfAPassIsCopiedIntoTheFileOncePastTwoHundredMegabytes) {
  auto store = open();
  // Another process has the pond open: the batch writes through the log.
  auto reader = PondStore::open_read_only(pond_path());
  const auto file = [&] { return std::filesystem::file_size(pond_path()); };
  {
    PondStore::WriteBatch batch(*store);
    write_rows(*store, 15000, 4000);  // 60 MB, a page each
  }
  EXPECT_LT(file(), 1u << 20);
  store->checkpoint();
  EXPECT_GT(file(), 60'000'000u);
}

// Through the log a batch's pages are written twice, to the log and then into the file; through
// the rollback journal its new pages are written once, into the file. A batch alone on the file
// takes the journal; one that another connection shares keeps the log, so that the other reads
// on while it writes. Either way the file holds the whole pond after it, in the log's mode.
TEST_F(WriteBatchTest, ABatchAloneOnTheFileWritesItsNewPagesIntoTheFileOnce) {
  const auto size = [&](const std::string& suffix) {
    std::error_code none;
    const auto bytes = std::filesystem::file_size(pond_path().string() + suffix, none);
    return none ? 0 : bytes;
  };
  struct Case {
    const char* name;
    bool shared;
  } cases[] = {{"alone", false}, {"shared", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pond_path());
    std::filesystem::remove(pond_path().string() + "-wal");
    std::filesystem::remove(pond_path().string() + "-journal");
    auto store = open();
    std::shared_ptr<PondStore> other;
    if (c.shared) other = PondStore::open_read_only(pond_path());
    {
      PondStore::WriteBatch batch(*store);
      write_rows(*store, 2000, 4000);  // 8 MB
      store->save(document("/d/a.txt"), {chunk(0, "heron")});
      // A search commits what is pending first.
      EXPECT_EQ(store->keyword_search("heron").size(), 1u);
      if (c.shared) {
        // Committed into the log, which the other connection reads while the batch goes on.
        EXPECT_GT(size("-wal"), 8'000'000u);
        EXPECT_EQ(other->documents().size(), 1u);
      } else {
        // Committed into the file, the journal holding only the few pages that were there before.
        EXPECT_EQ(size("-wal"), 0u);
        EXPECT_GT(size(""), 8'000'000u);
        EXPECT_LT(size("-journal"), 100'000u);
        EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
      }
      write_rows(*store, 10, 4000);
    }
    EXPECT_EQ(
        store->with_connection([](SQLite::Database& db) { return db.execAndGet("PRAGMA journal_mode").getString(); }),
        "wal");
    store->checkpoint();
    EXPECT_EQ(size("-wal"), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM scratch"), 2010);
  }
}

}  // namespace
}  // namespace narv::graph
