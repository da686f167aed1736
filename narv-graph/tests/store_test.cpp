#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "narv/graph/passage_spool.hpp"
#include "narv/graph/schema.hpp"
#include "pond_fixture.hpp"

namespace narv::graph {
namespace {

using testing::axis;
using testing::chunk;
using testing::document;

class StoreTest : public testing::PondTest {
 protected:
  std::map<std::int64_t, std::vector<float>> indexed(PondStore& store) {
    std::map<std::int64_t, std::vector<float>> out;
    store.read_vectors([&](const VectorIndex& index) {
      for (auto id : index.ids()) {
        out[id] = index.vector_of(id);
      }
    });
    return out;
  }
  // Whether the store's index came from the stored codes (its floats left in the file) rather
  // than from reading the vectors themselves.
  bool loaded_from_codes(PondStore& store) {
    bool out = false;
    store.read_vectors([&](const VectorIndex& index) { out = index.rows_in_memory() == 0; });
    return out;
  }
  std::size_t dim(PondStore& store) {
    std::size_t d = 0;
    store.read_vectors([&](const VectorIndex& index) { d = index.dim(); });
    return d;
  }
  std::vector<std::int64_t> fts_ids(const std::string& word) {
    auto db = raw();
    SQLite::Statement q(db, "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY rowid");
    q.bind(1, word);
    std::vector<std::int64_t> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
    return out;
  }
};

TEST_F(StoreTest, SavingAgainKeepsTheIdAndReplacesEveryPassage) {
  auto store = open();
  auto first = store->save(document("/a/x.pdf"), {chunk(0, "old alpha", axis(0)), chunk(1, "old beta", axis(1))});
  ASSERT_TRUE(first.id);
  auto old_ids = fts_ids("old");
  ASSERT_EQ(old_ids.size(), 2u);
  // An entity found only in the old passages goes with them.
  raw().exec("INSERT INTO entities (id, type, name, normalized, mention_count) VALUES (1, 'Person', 'A', 'a', 1)");
  raw().exec("INSERT INTO mentions SELECT 1, id FROM chunks");

  auto changed = document("/a/x.pdf", "renamed");
  changed.id = 999;  // ignored: the path decides
  auto second = store->save(changed, {chunk(0, "new gamma", axis(2))});
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.title, "renamed");
  EXPECT_TRUE(fts_ids("old").empty());
  ASSERT_EQ(fts_ids("new").size(), 1u);
  auto vectors = indexed(*store);
  ASSERT_EQ(vectors.size(), 1u);
  EXPECT_EQ(vectors.begin()->first, fts_ids("new")[0]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 0);
  EXPECT_EQ(store->documents().at(0).title, "renamed");
  EXPECT_EQ(store->document_count(), 1);
}

TEST_F(StoreTest, DocumentWithoutPassagesIsStoredAlone) {
  auto store = open();
  auto failed = document("/a/broken.pdf");
  failed.status = "failed";
  failed.error = "unreadable";
  failed.pages = 3;
  failed.summary = "none";
  failed.graph_at = *DbDate::from_unix(5);
  auto saved = store->save(failed, {});
  auto documents = store->documents();
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0], saved);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
}

TEST_F(StoreTest, DocumentsAreListedByTitleWithoutCase) {
  auto store = open();
  store->save(document("/z/3", "cherry"), {});
  store->save(document("/a/1", "Banana"), {});
  store->save(document("/m/2", "apple"), {});
  std::vector<std::string> titles;
  for (const auto& d : store->documents()) titles.push_back(d.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"apple", "Banana", "cherry"}));
  EXPECT_EQ(store->folders(), (std::vector<std::string>{"/a", "/m", "/z"}));
}

// A document's passages come a page at a time, in order, each page starting past the last.
TEST_F(StoreTest, PassagesAreReadAPageAtATime) {
  auto store = open();
  auto d = store->save(document("/a/x.txt"),
                       {chunk(0, "one"), chunk(1, "two"), chunk(2, "three"), chunk(3, "four"), chunk(4, "five")});
  store->save(document("/a/y.txt"), {chunk(0, "other")});
  std::int64_t next = 0;
  std::vector<std::string> pages;
  for (;;) {
    auto page = store->chunk_texts(*d.id, next, 2);
    if (page.empty()) break;
    std::string texts;
    for (const auto& c : page) texts += c.text + " ";
    pages.push_back(texts);
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"one two ", "three four ", "five "}));
  EXPECT_EQ(next, 5);
}

TEST_F(StoreTest, EmbeddingsFlowFromMissingToIndexed) {
  auto store = open();
  auto d = store->save(document("/a/x.pdf"), {chunk(0, "one", axis(0)), chunk(1, "two"), chunk(2, "three")});
  EXPECT_EQ(indexed(*store).size(), 1u);
  auto missing = store->chunks_missing_embeddings(10);
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].text, "two");
  store->set_embeddings({{missing[0].id, axis(1)}, {missing[1].id, axis(2)}, {12345, axis(3)}});
  EXPECT_TRUE(store->chunks_missing_embeddings(10).empty());
  EXPECT_EQ(indexed(*store).size(), 3u);
  EXPECT_EQ(store->chunk_texts(*d.id).size(), 3u);
  EXPECT_EQ(store->chunk_texts(*d.id)[2].text, "three");

  // A passage that loses its embedding behind the store's back is still found.
  raw().exec("UPDATE chunks SET embedding = NULL WHERE text = 'one'");
  missing = store->chunks_missing_embeddings(1);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].text, "one");

  store->clear_embeddings();
  EXPECT_EQ(dim(*store), 0u);
  EXPECT_TRUE(indexed(*store).empty());
  EXPECT_EQ(store->chunks_missing_embeddings(10).size(), 3u);
}

TEST_F(StoreTest, RemovingDocumentsDropsTheirPassages) {
  auto store = open();
  store->save(document("/a/x.pdf"), {chunk(0, "kept", axis(0))});
  store->save(document("/a/y.pdf"), {chunk(0, "gone", axis(1))});
  auto before = testing::file_bytes(pond_path());
  store->remove({});
  EXPECT_EQ(testing::file_bytes(pond_path()), before);
  store->remove({"/a/y.pdf", "/not/stored"});
  EXPECT_EQ(store->document_count(), 1);
  EXPECT_TRUE(fts_ids("gone").empty());
  EXPECT_EQ(indexed(*store).size(), 1u);
}

TEST_F(StoreTest, TouchChangesOnlyTimeAndSize) {
  auto store = open();
  store->save(document("/a/x.pdf"), {chunk(0, "text")});
  store->touch("/a/x.pdf", *DbDate::from_unix(42), 77);
  store->touch("/not/stored", *DbDate::from_unix(42), 77);
  auto d = store->documents().at(0);
  EXPECT_EQ(d.modified_at, *DbDate::from_unix(42));
  EXPECT_EQ(d.size, 77);
  EXPECT_EQ(store->chunk_texts(*d.id).size(), 1u);
}

TEST_F(StoreTest, MetaKeys) {
  auto store = open();
  EXPECT_EQ(store->meta("name"), std::nullopt);
  store->set_meta("name", "first");
  store->set_meta("name", "second");
  EXPECT_EQ(store->meta("name"), "second");
}

TEST_F(StoreTest, RewritingPathsMovesOnlyWhatIsUnderTheFolder) {
  auto store = open();
  for (std::string path : {"/a/docs", "/a/docs/x.pdf", "/a/docs/sub/z.pdf", "/a/docs2/y.pdf"}) {
    auto d = document(path);
    d.folder = path.rfind("/a/docs2", 0) == 0 ? "/a/docs2" : "/a/docs";
    store->save(d, {});
  }
  EXPECT_EQ(store->rewrite_paths("/a/docs/", "/b//"), 3);
  std::map<std::string, std::string> folder_of;
  for (const auto& d : store->documents()) folder_of[d.path] = d.folder;
  EXPECT_EQ(folder_of, (std::map<std::string, std::string>{
                           {"/b", "/b"}, {"/b/x.pdf", "/b"}, {"/b/sub/z.pdf", "/b"}, {"/a/docs2/y.pdf", "/a/docs2"}}));
}

TEST_F(StoreTest, RewritingPathsRefusesTheRootAndIsAllOrNothing) {
  auto store = open();
  store->save(document("/a/x.pdf"), {});
  for (std::string root : {"/", "//", ""}) {
    try {
      store->rewrite_paths(root, "/b");
      ADD_FAILURE() << "rewrote from " << root;
    } catch (const StoreError& e) {
      EXPECT_EQ(e.cause(), StoreError::Cause::InvalidPath);
    }
  }
  // A failing folder update leaves the paths as they were.
  raw().exec("CREATE TRIGGER no_folder BEFORE UPDATE OF folder ON documents BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_THROW(store->rewrite_paths("/a", "/b"), StoreError);
  EXPECT_EQ(store->documents().at(0).path, "/a/x.pdf");
}

TEST_F(StoreTest, MixedLengthBlobsKeepTheFirstRowsLength) {
  {
    auto store = open();
    store->save(document("/a/x.pdf"), {chunk(0, "tiny"), chunk(1, "a"), chunk(2, "b"), chunk(3, "c")});
  }
  auto db = raw();
  db.exec("UPDATE chunks SET embedding = x'0102' WHERE ord = 0");
  SQLite::Statement set(db, "UPDATE chunks SET embedding = ?1 WHERE ord = ?2");
  for (auto [ord, n] : {std::pair{1, 384}, {2, 383}, {3, 384}}) {
    auto blob = vectors::to_blob(std::vector<float>(static_cast<std::size_t>(n), 0.5f));
    set.reset();
    set.bind(1, blob.data(), static_cast<int>(blob.size()));
    set.bind(2, ord);
    set.exec();
  }
  auto store = open();
  EXPECT_EQ(dim(*store), 384u);
  EXPECT_EQ(indexed(*store).size(), 2u);
  // Writes after that still agree with a fresh load, also when they change which length wins.
  auto tiny = store->chunk_texts(1).at(0).id;
  store->set_embeddings({{tiny, std::vector<float>(383, 1.0f)}});
  EXPECT_EQ(dim(*store), 383u);
  EXPECT_EQ(indexed(*store).size(), 2u);
  EXPECT_EQ(indexed(*store), indexed(*PondStore::open_read_only(pond_path())));
}

TEST_F(StoreTest, DocumentCountIsZeroWhenItCannotBeRead) {
  auto store = open();
  store->save(document("/a/x.pdf"), {});
  raw().exec("DROP TABLE documents");
  EXPECT_EQ(store->document_count(), 0);
}

// Pages a store's connection has read from the file since it was opened.
int pages_read(PondStore& store) {
  return store.with_connection([](SQLite::Database& db) {
    int now = 0, highest = 0;
    sqlite3_db_status(db.getHandle(), SQLITE_DBSTATUS_CACHE_MISS, &now, &highest, 0);
    return now;
  });
}

TEST_F(StoreTest, PassagesWithAndWithoutVectorsAreFoundWithoutReadingTheOthers) {
  // Passages of a page each: reading them all would read hundreds of pages. A store opened afresh
  // reads a few pages of the layout and its indexes, then only what it looks for.
  const std::string long_text(3000, 'x');
  auto fill = [&](const std::string& name, std::size_t embedded, std::size_t bare) {
    auto store = open(name);
    for (std::size_t d = 0; d < (embedded + bare) / 20; ++d) {
      std::vector<PondChunk> chunks;
      for (std::size_t i = 0; i < 20; ++i) {
        bool with_vector = d * 20 + i < embedded;
        chunks.push_back(
            chunk(static_cast<std::int64_t>(i), long_text, with_vector ? std::optional(axis(i % 4)) : std::nullopt));
      }
      store->save(document("/a/" + std::to_string(d) + ".txt"), std::move(chunks));
    }
  };
  fill("bare", 0, 600);
  {
    auto store = open("bare");
    EXPECT_TRUE(indexed(*store).empty());
    EXPECT_LT(pages_read(*store), 40) << "a pond without vectors read its passages to load them";
    EXPECT_EQ(store->chunks_missing_embeddings(5).size(), 5u);
  }
  // A backfill's first look, in a pond embedded but for its last passages.
  fill("late", 1000, 20);
  {
    auto store = open("late");
    EXPECT_LT(pages_read(*store), 40) << "a pond with vectors read its passages to load them";
    EXPECT_EQ(indexed(*store).size(), 1000u);
    int before = pages_read(*store);
    auto missing = store->chunks_missing_embeddings(5);
    ASSERT_EQ(missing.size(), 5u);
    EXPECT_EQ(missing.front().id, 1001);
    EXPECT_LT(pages_read(*store) - before, 40) << "the backfill's first look read the embedded passages";
    // The counts a pass reports as it goes, under the connection lock a question waits for.
    before = pages_read(*store);
    auto counts = store->passage_counts();
    EXPECT_EQ(counts.all, 1020);
    EXPECT_EQ(counts.embedded, 1000);
    EXPECT_LT(pages_read(*store) - before, 40) << "counting the passages read them";
  }
}

TEST_F(StoreTest, AManyVectorsPondLoadsAsOnePassOverItWould) {
  // Enough vectors to be read in parts, written straight to the file; then rows of other
  // lengths, whose fate the single pass decides (the first row's length holds; a row too short
  // to have one fixes nothing).
  const std::int64_t rows = 140000;
  open();
  {
    auto db = raw();
    db.exec("BEGIN");
    db.exec(
        "INSERT INTO documents (path, folder, title, content_hash, size, modified_at, ingested_at) "
        "VALUES ('/a/x.txt', '/a', 'x', '00', 1, '2024-05-01 10:20:30.123', '2024-05-01 10:20:30.123')");
    SQLite::Statement add(db,
                          "INSERT INTO chunks (id, document_id, ord, text, token_count, embedding) "
                          "VALUES (?1, 1, ?1, 'w', 1, ?2)");
    for (std::int64_t id = 1; id <= rows; ++id) {
      // Ids with gaps, and a stretch of passages without a vector.
      if (id % 7 == 0 || (id > 50000 && id < 60000)) continue;
      std::vector<float> v = {float(id), float(id % 13), -1.0f, 0.5f};
      auto blob = vectors::to_blob(v);
      add.reset();
      add.bind(1, static_cast<int64_t>(id));
      add.bind(2, blob.data(), static_cast<int>(blob.size()));
      add.exec();
    }
    db.exec("COMMIT");
  }
  auto expect_rows = [&](const std::string& what, std::size_t dim, const std::set<std::int64_t>& left_out) {
    for (bool read_only : {false, true}) {
      auto store = read_only ? PondStore::open_read_only(pond_path()) : open();
      store->read_vectors([&](const VectorIndex& index) {
        ASSERT_EQ(index.dim(), dim) << what;
        std::vector<std::int64_t> ids;
        for (std::int64_t id = 1; id <= rows; ++id)
          if (id % 7 != 0 && !(id > 50000 && id < 60000) && !left_out.count(id)) ids.push_back(id);
        ASSERT_EQ(index.ids(), ids) << what;
        for (std::int64_t id : {std::int64_t{1}, std::int64_t{77778}, rows - 1}) {
          if (left_out.count(id)) continue;
          auto v = index.vector_of(id);
          ASSERT_EQ(v.size(), dim) << what;
          EXPECT_EQ(v[0], float(id)) << what;
          EXPECT_EQ(v[1], float(id % 13)) << what;
        }
        std::vector<float> along(dim, 0.0f);
        along[0] = 1.0f;
        auto near = index.nearest(along, 3);
        ASSERT_EQ(near.size(), 3u) << what;
        EXPECT_EQ(near[0].chunk_id, ids.back()) << what;
      });
    }
  };
  expect_rows("one length", 4, {});
  raw().exec("UPDATE chunks SET embedding = x'0000803f0000803f0000803f0000803f0000803f' WHERE id = 99999");
  expect_rows("a longer row", 4, {99999});
  raw().exec("UPDATE chunks SET embedding = x'0000' WHERE id = 1");
  expect_rows("a first row too short", 4, {1, 99999});
}

TEST_F(StoreTest, ReadOnlyStoreNeverWritesNorMigrates) {
  {
    auto db = raw();
    db.exec("CREATE TABLE grdb_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
    db.exec(schema::migrations().at(0).script);
    db.exec("INSERT INTO grdb_migrations VALUES ('v1')");
  }
  auto before = testing::file_bytes(pond_path());
  auto store = PondStore::open_read_only(pond_path());
  EXPECT_THROW(store->documents(), StoreError);  // no graph_at before v2
  EXPECT_THROW(store->set_meta("name", "x"), StoreError);
  EXPECT_THROW(PondStore::open_read_only(folder_.path() / "missing.narv"), StoreError);
  EXPECT_EQ(testing::file_bytes(pond_path()), before);
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "missing.narv"));
}

TEST_F(StoreTest, ConnectionsDistrustThePondFile) {
  auto store = open();
  store->save(document("/a/x.pdf"), {chunk(0, "text")});
  EXPECT_EQ(
      store->with_connection([](SQLite::Database& db) { return db.execAndGet("PRAGMA trusted_schema").getInt(); }), 0);
  // Defensive mode: the schema cannot be edited by hand, extensions cannot be loaded.
  EXPECT_THROW(store->with_connection([](SQLite::Database& db) {
    db.exec("PRAGMA writable_schema = ON");
    db.exec("UPDATE sqlite_master SET sql = 'x' WHERE name = 'meta'");
  }),
               StoreError);
  EXPECT_THROW(
      store->with_connection([](SQLite::Database& db) { db.execAndGet("SELECT load_extension('libm.so.6')"); }),
      StoreError);
  // A trigger planted in the file cannot reach a virtual table from the store's other writes.
  raw().exec(
      "CREATE TRIGGER planted AFTER UPDATE ON documents BEGIN "
      "INSERT INTO chunks_fts(chunks_fts) VALUES ('delete-all'); END");
  EXPECT_THROW(store->touch("/a/x.pdf", DbDate::now(), 1), StoreError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'text'"), 1);
  // Nor from the writes that run the file's own triggers: with a stranger among them, none is trusted.
  raw().exec("DROP TRIGGER planted");
  raw().exec(
      "CREATE TRIGGER planted AFTER INSERT ON chunks BEGIN "
      "INSERT INTO chunks_fts(chunks_fts) VALUES ('delete-all'); END");
  EXPECT_THROW(open()->save(document("/a/y.pdf"), {chunk(0, "more")}), StoreError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'text'"), 1);
}

TEST_F(StoreTest, OwnTriggersWrittenAnotherWayAreStillTrusted) {
  open();
  {
    auto db = raw();
    db.exec("DROP TRIGGER chunks_ai");
    db.exec(
        "create trigger chunks_ai after insert on chunks begin insert into chunks_fts(rowid,text) values(new.id,new.text); end");
  }
  auto store = open();
  store->save(document("/a/x.pdf"), {chunk(0, "heron")});
  EXPECT_EQ(fts_ids("heron").size(), 1u);
}

TEST_F(StoreTest, FailedSaveLeavesNothing) {
  auto store = open();
  store->save(document("/a/x.pdf"), {chunk(0, "kept", axis(0))});
  raw().exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON chunks WHEN new.text = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(store->save(document("/a/x.pdf"), {chunk(0, "new", axis(1)), chunk(1, "bad")}), StoreError);
  EXPECT_EQ(fts_ids("kept").size(), 1u);
  EXPECT_TRUE(fts_ids("new").empty());
  EXPECT_EQ(indexed(*store), indexed(*PondStore::open_read_only(pond_path())));
}

// The index is kept up to date row by row; after any sequence of writes it must be the one a
// fresh load of the file gives, and answer every query the same way.
// A document whose passages come from a spool is stored as a save with the same passages would
// store it: the same rows, the same index, old passages and what was found in them gone; a
// document of one page (no page count) keeps no page numbers.
TEST_F(StoreTest, ASpooledSaveStoresWhatASaveStores) {
  auto plain = open("plain");
  auto spooled = open("spooled");
  std::mt19937 random(5);
  auto maybe_vector = [&]() -> std::optional<std::vector<float>> {
    switch (random() % 5) {
      case 0: return std::nullopt;
      case 1: return std::vector<float>{};
      default: return axis(random() % 4);
    }
  };
  for (int step = 0; step < 40; ++step) {
    auto doc = document("/p/" + std::to_string(random() % 6));
    if (random() % 2) doc.pages = 3;
    std::vector<PondChunk> chunks;
    auto spool = spooled->spool();
    for (int i = 0, n = static_cast<int>(random() % 5); i < n; ++i) {
      // Now and then a passage larger than what the spool holds before writing.
      auto c = chunk(i, random() % 7 == 0 ? std::string(700'000, 'a' + i) + " long" : "word " + std::to_string(step),
                     maybe_vector());
      c.page = 1 + i / 2;
      c.token_count = i + 2;
      spool.add(c);
      if (!doc.pages) c.page.reset();
      chunks.push_back(std::move(c));
    }
    ASSERT_EQ(spool.size(), chunks.size());
    raw("plain").exec(
        "INSERT OR IGNORE INTO entities (id, type, name, normalized, mention_count) VALUES (1, 'Person', 'A', 'a', 1)");
    raw("spooled").exec(
        "INSERT OR IGNORE INTO entities (id, type, name, normalized, mention_count) VALUES (1, 'Person', 'A', 'a', 1)");
    for (const char* name : {"plain", "spooled"})
      raw(name).exec("INSERT OR IGNORE INTO mentions SELECT 1, id FROM chunks WHERE id % 3 = 0");
    const auto a = plain->save(doc, chunks);
    const auto b = spooled->save_spooled(doc, std::move(spool));
    EXPECT_EQ(a.id, b.id);
    const std::string rows =
        "SELECT group_concat(id || ':' || document_id || ':' || ord || ':' || ifnull(page, '-') || ':' || "
        "token_count || ':' || length(text) || ':' || ifnull(hex(embedding), '-'), ';') FROM chunks";
    auto dump = [&](const char* name) {
      auto db = raw(name);
      return db.execAndGet(rows).getString() + "|" + db.execAndGet("SELECT group_concat(id) FROM entities").getString();
    };
    ASSERT_EQ(dump("spooled"), dump("plain")) << "step " << step;
    ASSERT_EQ(indexed(*spooled), indexed(*plain)) << "step " << step;
    ASSERT_EQ(indexed(*spooled), indexed(*PondStore::open_read_only(pond_path("spooled")))) << "step " << step;
  }
}

TEST_F(StoreTest, IndexKeptUpToDateEqualsAFreshLoad) {
  auto store = open();
  std::mt19937 random(7);
  const std::size_t dim = 8;
  auto vector = [&] {
    // Few distinct values, so that equal similarities (ties) are common.
    std::vector<float> v(dim);
    for (auto& x : v) x = static_cast<float>(random() % 3) - 1.0f;
    return v;
  };
  auto maybe_vector = [&]() -> std::optional<std::vector<float>> {
    switch (random() % 8) {
      case 0:
      case 1: return std::nullopt;
      case 2: return std::vector<float>{};  // an empty blob: stored, never indexed
      default: return vector();
    }
  };
  for (int step = 0; step < 120; ++step) {
    auto path = "/p/" + std::to_string(random() % 12);
    switch (random() % 4) {
      case 0:
      case 1: {
        std::vector<PondChunk> chunks;
        for (int i = 0, n = static_cast<int>(random() % 4); i < n; ++i) chunks.push_back(chunk(i, "w", maybe_vector()));
        store->save(document(path), chunks);
        break;
      }
      case 2: store->remove({path}); break;
      default: {
        std::vector<ChunkEmbedding> batch;
        for (const auto& c : store->chunks_missing_embeddings(3)) batch.push_back({c.id, vector()});
        for (auto id : {1, 5, 9}) batch.push_back({id, vector()});  // maybe stored, maybe not
        store->set_embeddings(batch);
      }
    }
    auto fresh = PondStore::open_read_only(pond_path());
    ASSERT_TRUE(loaded_from_codes(*fresh)) << "the stored codes no longer match the vectors at step " << step;
    ASSERT_EQ(indexed(*store), indexed(*fresh)) << "step " << step;
    for (int q = 0; q < 3; ++q) {
      auto query = vector();
      ASSERT_EQ(store->nearest(query, 5), fresh->nearest(query, 5)) << "step " << step;
    }
  }
}

// The vectors as the file holds them, read with plain statements: what every index must give.
VectorIndex index_of_file(SQLite::Database& db) {
  VectorIndex index;
  SQLite::Statement rows(db, "SELECT id, embedding FROM chunks WHERE embedding IS NOT NULL ORDER BY id");
  while (rows.executeStep())
    index.load_row(rows.getColumn(0).getInt64(), rows.getColumn(1).getBlob(),
                   static_cast<std::size_t>(rows.getColumn(1).getBytes()));
  return index;
}

// Codes that no longer match the vectors (a file changed by other means than the store's own
// writes) are never trusted: the vectors are read themselves, and their codes written anew.
TEST_F(StoreTest, CodesThatNoLongerMatchTheVectorsAreMadeAgainFromThem) {
  struct Case {
    std::string what;
    std::string tampering;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a vector changed", "UPDATE chunks SET embedding = (SELECT embedding FROM chunks WHERE id = 3) WHERE id = 40"},
      {"a vector added", "INSERT INTO chunks (document_id, ord, text, token_count, embedding) SELECT document_id, 99, 'x', 1, embedding FROM chunks WHERE id = 7"},
      {"the codes gone", "DELETE FROM vector_blocks"},
      {"a block cut short", "UPDATE vector_blocks SET codes = substr(codes, 1, 100) WHERE id = 2"},
      {"the voids gone", "DELETE FROM vector_voids"},
      {"a vector of another length", "UPDATE chunks SET embedding = x'0000803f0000803f' WHERE id = 11"},
  };
  // clang-format on
  std::mt19937 random(5);
  auto vector = [&] {
    std::vector<float> v(16);
    for (auto& x : v) x = static_cast<float>(random() % 1000) / 1000.0f - 0.5f;
    return v;
  };
  for (const auto& c : cases) {
    const auto name = "tampered-" + std::to_string(&c - cases.data());
    {
      auto store = open(name);
      for (int d = 0; d < 6; ++d) {
        std::vector<PondChunk> chunks;
        for (int i = 0; i < 10; ++i) chunks.push_back(chunk(i, "w", vector()));
        store->save(document("/a/" + std::to_string(d)), std::move(chunks));
      }
      store->remove({"/a/5"});  // voids in the blocks
    }
    raw(name).exec(c.tampering);
    auto db = raw(name);
    auto truth = index_of_file(db);
    for (int opening = 0; opening < 2; ++opening) {
      auto store = opening == 0 ? open(name) : PondStore::open_read_only(pond_path(name));
      EXPECT_EQ(loaded_from_codes(*store), opening == 1) << c.what << ", opening " << opening;
      store->read_vectors([&](const VectorIndex& index) { EXPECT_EQ(index.ids(), truth.ids()) << c.what; });
      for (int q = 0; q < 5; ++q) {
        auto query = vector();
        EXPECT_EQ(store->nearest(query, 7), truth.nearest_by_full_scan(query, 7)) << c.what << ", opening " << opening;
      }
    }
  }
}

// A store whose searches read vectors from the file through a connection of their own still
// closes as the last one out: the file alone holds the pond afterwards, read-write or read-only.
TEST_F(StoreTest, AStoreThatReadVectorsFromTheFileLeavesItAloneWhenClosed) {
  {
    auto store = open();
    std::vector<PondChunk> chunks;
    for (int i = 0; i < 60; ++i) chunks.push_back(chunk(i, "w", axis(static_cast<std::size_t>(i) % 4)));
    store->save(document("/a/x.txt"), std::move(chunks));
  }
  for (bool read_only : {false, true}) {
    {
      auto store = read_only ? PondStore::open_read_only(pond_path()) : open();
      ASSERT_TRUE(loaded_from_codes(*store));
      EXPECT_EQ(store->nearest(axis(1), 3).size(), 3u);
    }
    for (const char* suffix : {"-wal", "-shm"})
      EXPECT_FALSE(std::filesystem::exists(pond_path().string() + suffix)) << suffix << (read_only ? " read-only" : "");
  }
}

// Another process may write the file too (its own connection): the next write here leaves the
// index a fresh load gives, with that process's vectors in it and its removed passages gone.
TEST_F(StoreTest, WritesOfAnotherConnectionReachTheIndexOnTheNextWrite) {
  auto store = open();
  auto other = open();
  auto theirs = other->save(document("/b/y.pdf"), {chunk(0, "theirs", axis(1))});
  store->save(document("/a/x.pdf"), {chunk(0, "ours", axis(0))});
  EXPECT_EQ(indexed(*store), indexed(*PondStore::open_read_only(pond_path())));

  other->set_embeddings({{store->chunk_texts(*theirs.id).at(0).id, axis(2)}});
  other->save(document("/b/z.pdf"), {chunk(0, "more", axis(3))});
  store->remove({"/nowhere"});
  EXPECT_EQ(indexed(*store), indexed(*PondStore::open_read_only(pond_path())));

  other->remove({"/b/y.pdf", "/b/z.pdf"});
  store->set_embeddings({});
  EXPECT_EQ(indexed(*store).size(), 1u);
}

TEST_F(StoreTest, ConcurrentWritesLeaveTheIndexOfTheFile) {
  auto store = open();
  std::vector<std::int64_t> ids;
  auto d = store->save(document("/a/x.pdf"), {chunk(0, "a"), chunk(1, "b"), chunk(2, "c")});
  for (const auto& c : store->chunk_texts(*d.id)) ids.push_back(c.id);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::vector<ChunkEmbedding> batch;
        for (auto id : ids) batch.push_back({id, std::vector<float>(4, static_cast<float>(t * 100 + i))});
        store->set_embeddings(batch);
        store->save(document("/t/" + std::to_string(t)), {chunk(0, "x", std::vector<float>(4, static_cast<float>(i)))});
        store->search("x", std::vector<float>(4, 1.0f), 0.0f, 10);
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(indexed(*store), indexed(*PondStore::open_read_only(pond_path())));
}

}  // namespace
}  // namespace narv::graph
