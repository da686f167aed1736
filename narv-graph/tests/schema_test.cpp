#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "narv/graph/schema.hpp"
#include "pond_fixture.hpp"

namespace narv::graph {
namespace {

using testing::PondTest;

// name, declared type, NOT NULL, default, primary-key position (PRAGMA table_xinfo)
using Column = std::tuple<std::string, std::string, bool, std::string, int>;
// from column, referenced table, referenced column, ON DELETE
using ForeignKey = std::tuple<std::string, std::string, std::string, std::string>;
// index name, unique, columns
using Index = std::tuple<std::string, bool, std::vector<std::string>>;

// Holds one table in a form that both the literal list and read_layout produce. The vectors
// compare element by element, so order matters as much as content.
struct TableLayout {
  std::string table;
  // Kept in table order: a column moved to another place fails the comparison even if its
  // definition is unchanged.
  std::vector<Column> columns;
  // Sorted by referenced table, then by from column, to match the query in read_layout. In
  // mentions, chunk_id therefore comes before entity_id, since chunks sorts before entities.
  std::vector<ForeignKey> foreign_keys;
  std::vector<Index> indexes;  // explicit and constraint indexes, by name
};

// The layout a pond file must have, as the file format fixes it.
const std::vector<TableLayout>& expected_layout() {
  // clang-format off
  static const std::vector<TableLayout> layout = {
      {"meta", {{"key", "TEXT", false, "", 1}, {"value", "TEXT", true, "", 0}}, {}, {{"sqlite_autoindex_meta_1", true, {"key"}}}},
      {"documents",
       {{"id", "INTEGER", false, "", 1},
        {"path", "TEXT", true, "", 0},
        {"folder", "TEXT", true, "", 0},
        {"title", "TEXT", true, "", 0},
        {"content_hash", "TEXT", true, "", 0},
        {"size", "INTEGER", true, "", 0},
        {"modified_at", "REAL", true, "", 0},
        {"pages", "INTEGER", false, "", 0},
        {"ingested_at", "REAL", true, "", 0},
        {"summary", "TEXT", false, "", 0},
        {"status", "TEXT", true, "'ready'", 0},
        {"error", "TEXT", false, "", 0},
        {"graph_at", "REAL", false, "", 0}},
       {},
       {{"sqlite_autoindex_documents_1", true, {"path"}}}},
      {"chunks",
       {{"id", "INTEGER", false, "", 1},
        {"document_id", "INTEGER", true, "", 0},
        {"ord", "INTEGER", true, "", 0},
        {"page", "INTEGER", false, "", 0},
        {"text", "TEXT", true, "", 0},
        {"token_count", "INTEGER", true, "", 0},
        {"embedding", "BLOB", false, "", 0}},
       {{"document_id", "documents", "id", "CASCADE"}},
       {{"chunks_document", false, {"document_id", "ord"}},
        {"chunks_embedded", false, {"id"}},
        {"chunks_unembedded", false, {"id"}}}},
      {"entity_types",
       {{"name", "TEXT", false, "", 1}, {"description", "TEXT", true, "''", 0}, {"position", "INTEGER", true, "0", 0}},
       {},
       {{"sqlite_autoindex_entity_types_1", true, {"name"}}}},
      {"relation_types",
       {{"name", "TEXT", false, "", 1}, {"description", "TEXT", true, "''", 0}, {"position", "INTEGER", true, "0", 0}},
       {},
       {{"sqlite_autoindex_relation_types_1", true, {"name"}}}},
      {"entities",
       {{"id", "INTEGER", false, "", 1},
        {"type", "TEXT", true, "", 0},
        {"name", "TEXT", true, "", 0},
        {"normalized", "TEXT", true, "", 0},
        {"aliases", "TEXT", true, "'[]'", 0},
        {"mention_count", "INTEGER", true, "0", 0}},
       {},
       {{"entities_key", true, {"type", "normalized"}}}},
      {"mentions",
       {{"entity_id", "INTEGER", true, "", 1}, {"chunk_id", "INTEGER", true, "", 2}},
       {{"chunk_id", "chunks", "id", "CASCADE"}, {"entity_id", "entities", "id", "CASCADE"}},
       {{"mentions_chunk", false, {"chunk_id"}}, {"sqlite_autoindex_mentions_1", true, {"entity_id", "chunk_id"}}}},
      {"relations",
       {{"id", "INTEGER", false, "", 1},
        {"source_id", "INTEGER", true, "", 0},
        {"target_id", "INTEGER", true, "", 0},
        {"type", "TEXT", true, "", 0},
        {"chunk_id", "INTEGER", false, "", 0}},
       {{"chunk_id", "chunks", "id", "CASCADE"},
        {"source_id", "entities", "id", "CASCADE"},
        {"target_id", "entities", "id", "CASCADE"}},
       {{"relations_chunk", false, {"chunk_id"}},
        {"relations_source", false, {"source_id"}},
        {"relations_target", false, {"target_id"}},
        {"sqlite_autoindex_relations_1", true, {"source_id", "target_id", "type", "chunk_id"}}}},
      {"proposals",
       {{"id", "INTEGER", false, "", 1},
        {"kind", "TEXT", true, "", 0},
        {"a_id", "INTEGER", true, "", 0},
        {"b_id", "INTEGER", true, "", 0},
        {"reason", "TEXT", true, "", 0},
        {"status", "TEXT", true, "'open'", 0}},
       {{"a_id", "entities", "id", "CASCADE"}, {"b_id", "entities", "id", "CASCADE"}},
       {{"proposals_a", false, {"a_id"}},
        {"proposals_b", false, {"b_id"}},
        {"sqlite_autoindex_proposals_1", true, {"kind", "a_id", "b_id"}}}},
      {"changing_files",
       {{"path", "TEXT", false, "", 1}, {"passes", "INTEGER", true, "", 0}},
       {},
       {{"sqlite_autoindex_changing_files_1", true, {"path"}}}},
      {"vector_blocks", {{"id", "INTEGER", false, "", 1}, {"chunks", "BLOB", true, "", 0}, {"codes", "BLOB", true, "", 0}}, {}, {}},
      {"vector_voids", {{"chunk_id", "INTEGER", true, "", 0}, {"block", "INTEGER", false, "", 0}}, {}, {}},
      {"grdb_migrations", {{"identifier", "TEXT", true, "", 1}}, {}, {{"sqlite_autoindex_grdb_migrations_1", true, {"identifier"}}}},
  };
  // clang-format on
  return layout;
}

TableLayout read_layout(SQLite::Database& db, const std::string& table) {
  TableLayout out{table, {}, {}, {}};
  // notnull is quoted because it is an SQLite keyword. A default comes back as SQL source text, so
  // the text default of documents.status is 'ready' with its quotes, while a numeric one is a bare
  // 0. pk is a position counted from 1, with 0 for columns outside the key: mentions has entity_id
  // at 1 and chunk_id at 2.
  SQLite::Statement columns(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo(?1)");
  columns.bind(1, table);
  while (columns.executeStep())
    out.columns.emplace_back(columns.getColumn(0).getString(), columns.getColumn(1).getString(),
                             columns.getColumn(2).getInt() != 0, columns.getColumn(3).getString(),
                             columns.getColumn(4).getInt());
  SQLite::Statement keys(
      db,
      "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1) ORDER BY \"table\", \"from\"");
  keys.bind(1, table);
  while (keys.executeStep())
    out.foreign_keys.emplace_back(keys.getColumn(0).getString(), keys.getColumn(1).getString(),
                                  keys.getColumn(2).getString(), keys.getColumn(3).getString());
  // Includes the indexes SQLite makes for PRIMARY KEY and UNIQUE constraints, named
  // sqlite_autoindex_ plus table and number. An INTEGER PRIMARY KEY is the rowid itself and gets
  // no index, which is why vector_blocks expects none.
  SQLite::Statement indexes(db, "SELECT name, \"unique\" FROM pragma_index_list(?1) ORDER BY name");
  indexes.bind(1, table);
  while (indexes.executeStep()) {
    Index index{indexes.getColumn(0).getString(), indexes.getColumn(1).getInt() != 0, {}};
    // Sorted by seqno because column order decides which lookups an index can serve. Only names,
    // uniqueness and columns are collected, so chunks_embedded and chunks_unembedded differ here
    // by name alone.
    SQLite::Statement parts(db, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
    parts.bind(1, std::get<0>(index));
    while (parts.executeStep()) std::get<2>(index).push_back(parts.getColumn(0).getString());
    out.indexes.push_back(index);
  }
  return out;
}

// SQLite stores the text of a CREATE statement as it was written, line breaks and indents
// included. Turning each run of whitespace into one space lets a script be laid out anew without
// failing the comparison. Spaces are not added or dropped entirely, so "(a)" and "( a )" still
// differ.
std::string squeeze(const std::string& sql) { return std::regex_replace(sql, std::regex("\\s+"), " "); }

// Maps name to squeezed SQL for one kind of object. The map sorts by name, so the order in which
// the scripts created things does not matter.
std::map<std::string, std::string> master_sql(SQLite::Database& db, const std::string& type) {
  std::map<std::string, std::string> out;
  SQLite::Statement q(db, "SELECT name, sql FROM sqlite_master WHERE type = ?1");
  q.bind(1, type);
  while (q.executeStep()) out[q.getColumn(0).getString()] = squeeze(q.getColumn(1).getString());
  return out;
}

// Checks table by table first, then the file as a whole. The loop looks only at tables it expects,
// so the later comparisons of complete sets are what catch an extra table, view or trigger. EXPECT
// rather than ASSERT lets one run report every difference.
void expect_newest_layout(SQLite::Database& db) {
  for (const auto& expected : expected_layout()) {
    auto actual = read_layout(db, expected.table);
    EXPECT_EQ(actual.columns, expected.columns) << expected.table;
    EXPECT_EQ(actual.foreign_keys, expected.foreign_keys) << expected.table;
    EXPECT_EQ(actual.indexes, expected.indexes) << expected.table;
  }
  std::set<std::string> tables;
  for (const auto& [name, sql] : master_sql(db, "table")) tables.insert(name);
  // The four chunks_fts_ tables are made by FTS5 itself for the virtual table. SQLite's own
  // bookkeeping tables count as well: an AUTOINCREMENT column would add sqlite_sequence and fail
  // this check.
  EXPECT_EQ(tables, (std::set<std::string>{"meta", "documents", "chunks", "chunks_fts", "chunks_fts_data",
                                           "chunks_fts_idx", "chunks_fts_docsize", "chunks_fts_config", "entity_types",
                                           "relation_types", "entities", "mentions", "relations", "proposals",
                                           "changing_files", "vector_blocks", "vector_voids", "grdb_migrations"}));
  // With content='chunks' the index stores no copy of the text and reads it from chunks, where
  // rowid equals id. It does not follow changes in chunks by itself; the triggers below do that.
  EXPECT_EQ(master_sql(db, "table")["chunks_fts"],
            "CREATE VIRTUAL TABLE chunks_fts USING fts5(text, content='chunks', content_rowid='id', "
            "tokenize='porter unicode61')");
  EXPECT_EQ(master_sql(db, "view").size(), 0u);
  const std::string insert = "INSERT INTO chunks_fts(rowid, text) VALUES (new.id, new.text);";
  // FTS5's 'delete' command must be given the text that was indexed, because it works out from it
  // which terms to take away. That is why old.text is passed, and why an update removes the old
  // text before inserting the new.
  const std::string remove = "INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.id, old.text);";
  // When a passage that had an embedding is deleted or its embedding is updated, its id is noted
  // with the highest block id at that moment. If there is no block yet, the subselect gives NULL,
  // which the nullable block column allows.
  const std::string void_codes =
      "WHEN old.embedding IS NOT NULL BEGIN INSERT INTO vector_voids (chunk_id, block) VALUES (old.id, (SELECT id "
      "FROM vector_blocks ORDER BY id DESC LIMIT 1)); END";
  EXPECT_EQ(
      master_sql(db, "trigger"),
      (std::map<std::string, std::string>{
          {"chunks_ai", "CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN " + insert + " END"},
          {"chunks_ad", "CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN " + remove + " END"},
          {"chunks_au",
           "CREATE TRIGGER chunks_au AFTER UPDATE OF text ON chunks BEGIN " + remove + " " + insert + " END"},
          {"chunks_vector_ad", "CREATE TRIGGER chunks_vector_ad AFTER DELETE ON chunks " + void_codes},
          {"chunks_vector_au", "CREATE TRIGGER chunks_vector_au AFTER UPDATE OF embedding ON chunks " + void_codes}}));
}

// Returns the identifiers in text order, which equals migration order for v1 to v6. A v10 would
// sort between v1 and v2, while the tests compare with lists in migration order.
std::vector<std::string> recorded(SQLite::Database& db) {
  std::vector<std::string> out;
  SQLite::Statement q(db, "SELECT identifier FROM grdb_migrations ORDER BY identifier");
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// Adds nothing to PondTest; it gives these tests a suite name of their own.
class SchemaTest : public PondTest {};

TEST_F(SchemaTest, NewFileGetsEveryTableOfEveryVersion) {
  open();
  auto db = raw();
  expect_newest_layout(db);
  EXPECT_EQ(recorded(db), (std::vector<std::string>{"v1", "v2", "v3", "v4", "v5", "v6"}));
}

// Comparing the whole file's bytes also catches a write that leaves layout and recorded
// identifiers as they were.
TEST_F(SchemaTest, ReopeningRunsNoMigration) {
  open();
  auto before = testing::file_bytes(pond_path());
  open();
  EXPECT_EQ(testing::file_bytes(pond_path()), before);
}

TEST_F(SchemaTest, FileAtFirstVersionIsUpgraded) {
  {
    // The enclosing block closes this connection before the store opens the file.
    auto db = raw();
    db.exec("CREATE TABLE grdb_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
    db.exec(schema::migrations().at(0).script);
    // Marks the first script as applied, leaving v2 to v6 for open to run.
    db.exec("INSERT INTO grdb_migrations VALUES ('v1')");
    // The dates are text although the newest layout declares these columns REAL. REAL affinity
    // converts only text that looks like a number, so these values stay as written.
    db.exec(
        "INSERT INTO documents (path, folder, title, content_hash, size, modified_at, ingested_at) "
        "VALUES ('/a/x.pdf', '/a', 'x', '00', 1, '2024-05-01 10:20:30.123', '2024-05-01 10:20:30.123')");
  }
  auto store = open();
  auto db = raw();
  expect_newest_layout(db);
  EXPECT_EQ(recorded(db), (std::vector<std::string>{"v1", "v2", "v3", "v4", "v5", "v6"}));
  auto documents = store->documents();
  ASSERT_EQ(documents.size(), 1u);
  // A row written before the upgrade has no graph_at, and the store must report that as absent
  // rather than as some time.
  EXPECT_EQ(documents[0].graph_at, std::nullopt);
}

TEST_F(SchemaTest, FileFromNewerVersionIsRefusedUntouched) {
  open();
  // The temporary connection closes at the end of this statement, so the bytes read next already
  // contain the v99 row.
  raw().exec("INSERT INTO grdb_migrations VALUES ('v99')");
  auto before = testing::file_bytes(pond_path());
  try {
    open();
    // FAIL returns from the test instead of throwing, so the catch below does not swallow it.
    FAIL() << "opened a pond of a newer version";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::Newer);
    EXPECT_EQ(e.identifier(), "v99");
    EXPECT_STREQ(e.what(), "this pond was made by a newer version of File Narvalet (v99)");
  }
  // Equal bytes show that the refusal comes before anything is written.
  EXPECT_EQ(testing::file_bytes(pond_path()), before);
}

TEST_F(SchemaTest, FailingMigrationRollsBackAndKeepsEarlierOnes) {
  {
    auto db = raw();
    db.exec("CREATE TABLE grdb_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
    db.exec(schema::migrations().at(0).script);
    db.exec("INSERT INTO grdb_migrations VALUES ('v1')");
    db.exec("CREATE TABLE entities (x)");  // v2 cannot create its table
  }
  EXPECT_THROW(open(), StoreError);
  // A new connection opened after the failure sees what the file really holds, not the state
  // inside a transaction.
  auto db = raw();
  EXPECT_EQ(recorded(db), (std::vector<std::string>{"v1"}));
  EXPECT_EQ(master_sql(db, "table").count("entity_types"), 0u);
}

// A pond file as the program of each earlier layout left it: that layout's migrations, and
// rows written by plain statements (the full-text triggers fill the index, as they always did).
// Opened now, it migrates and answers exactly as a pond saved afresh with the same documents.
TEST_F(SchemaTest, FilesOfEveryEarlierLayoutMigrateAndAnswerAsBefore) {
  const auto known = schema::migrations();
  struct Passage {
    std::string text;
    // Without a vector the embedding is stored as NULL, and the passage should be listed as
    // missing one.
    std::optional<std::vector<float>> vector;
  };
  // Numbered in insertion order, passages 2 and 5 have no vector, so the list of missing
  // embeddings has something to compare. Passages 1 and 4 share axis(0), which puts equal vectors
  // in two documents.
  const std::vector<std::pair<std::string, std::vector<Passage>>> documents = {
      {"/a/rivers.txt", {{"the river runs to the sea", testing::axis(0)}, {"stones in the river", std::nullopt}}},
      {"/a/fish.txt", {{"fish swim in the river", testing::axis(1)}, {"fish and stones", testing::axis(0)}}},
      {"/b/notes.txt", {{"notes without a vector", std::nullopt}, {"a sea of notes", testing::axis(2)}}},
  };
  auto fresh = open("fresh");
  for (const auto& [path, passages] : documents) {
    std::vector<PondChunk> chunks;
    for (std::size_t i = 0; i < passages.size(); ++i)
      chunks.push_back(testing::chunk(static_cast<std::int64_t>(i), passages[i].text, passages[i].vector));
    fresh->save(testing::document(path), std::move(chunks));
  }
  // Turns a store's replies into strings so that old and fresh files can be compared exactly. The
  // missing list contains passage ids, so both kinds of file must receive documents and passages
  // in the same order, starting from empty tables.
  auto answers = [](PondStore& store) {
    std::vector<std::string> out;
    for (const auto& [query, vector] : std::vector<std::pair<std::string, std::vector<float>>>{
             {"river", testing::axis(0)}, {"stones sea", testing::axis(1)}, {"notes", testing::axis(2)}}) {
      json::Json hits = store.search(query, vector, 0.5f, 10);
      out.push_back(hits.dump());
    }
    std::string missing;
    for (const auto& c : store.chunks_missing_embeddings(10)) missing += std::to_string(c.id) + " ";
    out.push_back(missing);
    return out;
  };
  const auto expected = answers(*fresh);
  ASSERT_FALSE(expected.front().empty());

  // version is the number of scripts already applied, and known[version - 1] is the last of them.
  // With six migrations it runs from 1 to 5, giving at-v1 to at-v5; the newest layout is left out
  // because nothing would remain to migrate.
  for (std::size_t version = 1; version < known.size(); ++version) {
    const std::string name = "at-" + known[version - 1].identifier;
    {
      auto db = raw(name);
      db.exec("CREATE TABLE grdb_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
      for (std::size_t m = 0; m < version; ++m) {
        db.exec(known[m].script);
        SQLite::Statement record(db, "INSERT INTO grdb_migrations VALUES (?1)");
        record.bind(1, known[m].identifier);
        record.exec();
      }
      for (const auto& [path, passages] : documents) {
        auto d = testing::document(path);
        // Names only columns that the first layout can take. The same statement works at later
        // versions because the remaining columns are nullable or, like status, have a default.
        SQLite::Statement insert(db,
                                 "INSERT INTO documents (path, folder, title, content_hash, size, modified_at, "
                                 "ingested_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        insert.bind(1, d.path);
        insert.bind(2, d.folder);
        insert.bind(3, d.title);
        insert.bind(4, d.content_hash);
        insert.bind(5, static_cast<std::int64_t>(d.size));
        insert.bind(6, d.modified_at.to_db_string());
        insert.bind(7, d.ingested_at.to_db_string());
        insert.exec();
        // Read before the passages go in, since their inserts would replace the last rowid.
        auto id = db.getLastInsertRowid();
        for (std::size_t i = 0; i < passages.size(); ++i) {
          SQLite::Statement add(db,
                                "INSERT INTO chunks (document_id, ord, text, token_count, embedding) "
                                "VALUES (?1, ?2, ?3, 1, ?4)");
          add.bind(1, static_cast<std::int64_t>(id));
          add.bind(2, static_cast<std::int64_t>(i));
          add.bind(3, passages[i].text);
          if (passages[i].vector) {
            auto blob = vectors::to_blob(*passages[i].vector);
            // This bind copies the bytes, which matters because blob is gone by the time exec
            // runs. bindNoCopy would leave a dangling pointer here.
            add.bind(4, blob.data(), static_cast<int>(blob.size()));
          } else {
            // bind with only an index binds NULL.
            add.bind(4);
          }
          add.exec();
        }
      }
    }
    // The store must open first, since opening is what migrates; the raw connection then reads the
    // finished layout.
    auto store = open(name);
    auto db = raw(name);
    expect_newest_layout(db);
    std::vector<std::string> all;
    for (const auto& m : known) all.push_back(m.identifier);
    EXPECT_EQ(recorded(db), all) << name;
    EXPECT_EQ(answers(*store), expected) << name;
  }
}

// A header is a line of "-- v", digits and a colon. It ends the script before it and names the
// next one, and is itself part of neither. Text ahead of the first header belongs to v1.
TEST(SchemaText, HeaderLinesStartMigrations) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> migrations;
  };
  // The first case jumps from v1 to v12, showing that the identifier comes from the header and not
  // from a count. The second shows CRLF turned into LF and a newline added to an unfinished last
  // line. The third holds near misses, which stay in the script as ordinary lines.
  const std::vector<Case> cases = {
      {"a\n-- v12: later\nb\n", {{"v1", "a\n"}, {"v12", "b\n"}}},
      {"a\r\n-- v2:x\r\nb", {{"v1", "a\n"}, {"v2", "b\n"}}},
      {"-- vx: no\n-- v: no\n-- v3 no colon\n-- v4a: no\n",
       {{"v1", "-- vx: no\n-- v: no\n-- v3 no colon\n-- v4a: no\n"}}},
      {"", {{"v1", ""}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : schema::cut(c.text)) got.emplace_back(m.identifier, m.script);
    EXPECT_EQ(got, c.migrations) << c.text;
  }
  std::vector<std::string> ids;
  for (const auto& m : schema::migrations()) ids.push_back(m.identifier);
  // A new migration means extending this list, the same list in two SchemaTest tests, and
  // expected_layout.
  EXPECT_EQ(ids, (std::vector<std::string>{"v1", "v2", "v3", "v4", "v5", "v6"}));
}

class CascadeTest : public PondTest {};

// Deleting a row makes SQLite look up, for every foreign key that refers to its table, the rows
// that hold its id; a column without an index there is read whole for each row deleted, so a
// removal's cost would grow with the pond instead of with what it removes.
TEST_F(CascadeTest, EveryForeignKeyIsLookedUpThroughAnIndex) {
  open();
  auto db = raw();
  std::vector<std::pair<std::string, std::string>> keys;
  SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
  while (tables.executeStep()) {
    SQLite::Statement list(db, "SELECT \"from\" FROM pragma_foreign_key_list(?1)");
    list.bind(1, tables.getColumn(0).getString());
    while (list.executeStep()) keys.emplace_back(tables.getColumn(0).getString(), list.getColumn(0).getString());
  }
  // One key in chunks, two in mentions, three in relations and two in proposals. The fixed count
  // stops the loop below from passing on an empty list, and makes a newly added key show up here.
  ASSERT_EQ(keys.size(), 8u);
  for (const auto& [table, column] : keys) {
    // Table and column names cannot be bound, so they are joined into the text. ?1 may stay
    // unbound because the statement is only planned, not run.
    SQLite::Statement plan(db, "EXPLAIN QUERY PLAN SELECT rowid FROM " + table + " WHERE " + column + " = ?1");
    std::string steps;
    while (plan.executeStep()) steps += plan.getColumn(3).getString() + "; ";
    // Column 3 of the plan is its readable detail, where SEARCH means a lookup and SCAN a full
    // read, even one over an index. mentions.entity_id passes through the primary key's index
    // because it comes first there; chunk_id comes second and needs mentions_chunk.
    EXPECT_EQ(steps.find("SCAN"), std::string::npos) << table << "." << column << ": " << steps;
  }
}

TEST_F(CascadeTest, DeletingDocumentRemovesPassagesAndTheirGraph) {
  auto store = open();
  auto saved = store->save(testing::document("/a/x.pdf"), {testing::chunk(0, "alpha beta")});
  auto db = raw();
  // SQLite enforces foreign keys per connection and normally starts with them off. Without this
  // the delete below would leave the passage and its graph rows in place.
  db.exec("PRAGMA foreign_keys = ON");
  db.exec("INSERT INTO entities (id, type, name, normalized) VALUES (1, 'Person', 'A', 'a'), (2, 'Person', 'B', 'b')");
  // The document has one passage, so this adds one mention, and the next statement adds one
  // relation tied to it.
  db.exec("INSERT INTO mentions SELECT 1, id FROM chunks");
  db.exec("INSERT INTO relations (source_id, target_id, type, chunk_id) SELECT 1, 2, 'knows', id FROM chunks");
  db.exec(
      "INSERT INTO relations (source_id, target_id, type, chunk_id) VALUES (1, 2, 'knows', NULL), (1, 2, 'knows', NULL)");
  // Deleting the document cascades to its passage, and from there to the mention and to one of the
  // three relations. The entities stay, as nothing here refers from them to a document.
  SQLite::Statement del(db, "DELETE FROM documents WHERE id = ?1");
  del.bind(1, static_cast<int64_t>(*saved.id));
  del.exec();
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  // Rows removed by a cascade fire delete triggers too, so chunks_ad also clears the passage from
  // the full-text index.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'alpha'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mentions"), 0);
  // Only the two relations found in no passage are left: NULL passages never collide.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations"), 2);
}

}  // namespace
}  // namespace narv::graph
