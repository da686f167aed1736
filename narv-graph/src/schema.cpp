#include "narv/graph/schema.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "narv/graph/connection.hpp"
#include "narv/graph/sql_tokens.hpp"
#include "narv/platform/utf8.hpp"
#include "sql.hpp"

namespace narv::graph::schema {
namespace {

// Released migrations are frozen: append, never edit.
constexpr std::string_view kSchema =
    R"sql(-- A pond: the documents read from its folders, their passages with full-text and vector
-- search, and (from v2) the entity graph found in them.
CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE documents (
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    folder TEXT NOT NULL,
    title TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    size INTEGER NOT NULL,
    modified_at REAL NOT NULL,
    pages INTEGER,
    ingested_at REAL NOT NULL,
    summary TEXT,
    status TEXT NOT NULL DEFAULT 'ready',
    error TEXT
);

CREATE TABLE chunks (
    id INTEGER PRIMARY KEY,
    document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    ord INTEGER NOT NULL,
    page INTEGER,
    text TEXT NOT NULL,
    token_count INTEGER NOT NULL,
    embedding BLOB
);

CREATE INDEX chunks_document ON chunks(document_id, ord);

CREATE VIRTUAL TABLE chunks_fts USING fts5(text, content='chunks', content_rowid='id', tokenize='porter unicode61');

CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN
    INSERT INTO chunks_fts(rowid, text) VALUES (new.id, new.text);
END;

CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN
    INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;

CREATE TRIGGER chunks_au AFTER UPDATE OF text ON chunks BEGIN
    INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.id, old.text);
    INSERT INTO chunks_fts(rowid, text) VALUES (new.id, new.text);
END;
-- v2: the knowledge graph.
CREATE TABLE entity_types (
    name TEXT PRIMARY KEY,
    description TEXT NOT NULL DEFAULT '',
    position INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE relation_types (
    name TEXT PRIMARY KEY,
    description TEXT NOT NULL DEFAULT '',
    position INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE entities (
    id INTEGER PRIMARY KEY,
    type TEXT NOT NULL,
    name TEXT NOT NULL,
    normalized TEXT NOT NULL,
    aliases TEXT NOT NULL DEFAULT '[]',
    mention_count INTEGER NOT NULL DEFAULT 0
);

CREATE UNIQUE INDEX entities_key ON entities(type, normalized);

CREATE TABLE mentions (
    entity_id INTEGER NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
    chunk_id INTEGER NOT NULL REFERENCES chunks(id) ON DELETE CASCADE,
    PRIMARY KEY (entity_id, chunk_id)
);

CREATE INDEX mentions_chunk ON mentions(chunk_id);

CREATE TABLE relations (
    id INTEGER PRIMARY KEY,
    source_id INTEGER NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
    target_id INTEGER NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
    type TEXT NOT NULL,
    chunk_id INTEGER REFERENCES chunks(id) ON DELETE CASCADE,
    UNIQUE (source_id, target_id, type, chunk_id)
);

CREATE INDEX relations_source ON relations(source_id);
CREATE INDEX relations_target ON relations(target_id);

CREATE TABLE proposals (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    a_id INTEGER NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
    b_id INTEGER NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
    reason TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open',
    UNIQUE (kind, a_id, b_id)
);

ALTER TABLE documents ADD COLUMN graph_at REAL;
-- v3: where the passages with and without a vector are.
-- A passage's vector is stored after its text, so a search for either kind that reads the
-- passages themselves walks every passage's text: loading the vectors of a pond that has none,
-- or finding the next passages a backfill has to embed, read the whole table.
CREATE INDEX chunks_embedded ON chunks(id) WHERE embedding IS NOT NULL;
CREATE INDEX chunks_unembedded ON chunks(id) WHERE embedding IS NULL;
-- v4: files that changed while they were read, with the passes in a row that saw it.
CREATE TABLE changing_files (
    path TEXT PRIMARY KEY,
    passes INTEGER NOT NULL
);
-- v5: the vectors' codes, apart from the passages.
-- Loading a pond's vectors read every passage that had one, text and all, and made their codes
-- anew. Their codes are kept here instead, many vectors to a block: a load reads them alone,
-- and a search reads the floats of the few passages they leave in question. A block holds the
-- chunk ids (8 little-endian bytes each) and their codes; when a passage that had a vector is
-- deleted or its vector changes, its codes in the blocks written so far stop holding.
CREATE TABLE vector_blocks (
    id INTEGER PRIMARY KEY,
    chunks BLOB NOT NULL,
    codes BLOB NOT NULL
);

CREATE TABLE vector_voids (
    chunk_id INTEGER NOT NULL,
    block INTEGER
);

CREATE TRIGGER chunks_vector_ad AFTER DELETE ON chunks WHEN old.embedding IS NOT NULL BEGIN
    INSERT INTO vector_voids (chunk_id, block) VALUES (old.id, (SELECT id FROM vector_blocks ORDER BY id DESC LIMIT 1));
END;

CREATE TRIGGER chunks_vector_au AFTER UPDATE OF embedding ON chunks WHEN old.embedding IS NOT NULL BEGIN
    INSERT INTO vector_voids (chunk_id, block) VALUES (old.id, (SELECT id FROM vector_blocks ORDER BY id DESC LIMIT 1));
END;
-- v6: what deleting an entity or a passage looks up.
-- Deleting an entity deletes the proposals that name it, and deleting a passage the relations
-- found in it; without an index on those columns each such delete read the whole table, so a
-- pass that removed a few documents took minutes in a large pond.
CREATE INDEX proposals_a ON proposals(a_id);
CREATE INDEX proposals_b ON proposals(b_id);
CREATE INDEX relations_chunk ON relations(chunk_id);
)sql";

// "-- v<digits>:" gives the digits; anything else is no header.
std::optional<std::string> header_identifier(std::string_view line) {
  constexpr std::string_view prefix = "-- v";
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto rest = line.substr(prefix.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (char c : rest.substr(0, colon))
    if (c < '0' || c > '9') return std::nullopt;
  return "v" + std::string(rest.substr(0, colon));
}

constexpr std::string_view kMigrationsTable =
    "CREATE TABLE IF NOT EXISTS grdb_migrations (identifier TEXT NOT NULL PRIMARY KEY)";

// A recorded identifier this program does not know belongs to a newer program.
void refuse_unknown(const std::set<std::string>& done, const std::vector<Migration>& known) {
  for (const auto& identifier : done)
    if (std::none_of(known.begin(), known.end(), [&](const Migration& m) { return m.identifier == identifier; }))
      throw StoreError::newer(identifier);
}

// Brings `db` to the first `count` migrations of this program.
void migrate_to(SQLite::Database& db, std::size_t count) {
  sql::translated([&] { db.exec(std::string(kMigrationsTable)); });
  auto done = applied(db);
  auto known = migrations();
  refuse_unknown(done, known);
  known.resize(std::min(count, known.size()));
  for (const auto& m : known) {
    if (done.count(m.identifier)) continue;
    sql::translated([&] {
      sql::Transaction transaction(db);
      // Another program opening the same new pond may have applied it while this one waited
      // for the write lock: a script run twice would find its tables there.
      SQLite::Statement again(db, "SELECT count(*) FROM grdb_migrations WHERE identifier = ?1");
      again.bind(1, m.identifier);
      again.executeStep();
      if (again.getColumn(0).getInt64() > 0) return;
      db.exec(m.script);
      SQLite::Statement record(db, "INSERT INTO grdb_migrations (identifier) VALUES (?1)");
      record.bind(1, m.identifier);
      record.exec();
      transaction.commit();
    });
  }
}

// One object of a schema as sqlite_master lists it, its statement as tokens (none for the
// indexes SQLite makes for a table's own constraints).
struct Object {
  std::string type, table;
  std::optional<std::vector<std::string>> statement;
  bool operator==(const Object&) const = default;
};
using Objects = std::map<std::string, Object>;  // by name
// A configuration row of the full-text index: its key and value, each as quote() writes it, so
// that the text '4' is not the number 4.
using Settings = std::map<std::string, std::string>;

constexpr std::string_view kFullText = "chunks_fts";

Objects objects_of(SQLite::Database& db) {
  return sql::translated([&] {
    Objects out;
    SQLite::Statement rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master");
    while (rows.executeStep()) {
      Object o{rows.getColumn(0).getString(), rows.getColumn(2).getString(), std::nullopt};
      if (!rows.getColumn(3).isNull()) o.statement = sql::tokens(rows.getColumn(3).getString());
      out.insert_or_assign(rows.getColumn(1).getString(), std::move(o));
    }
    return out;
  });
}

// The full-text index's settings but for its merge settings, which every opening of a store sets
// anew (an integer each); none without the index.
Settings full_text_settings(SQLite::Database& db, const Objects& objects) {
  const std::string table = std::string(kFullText) + "_config";
  if (!objects.count(table)) return {};
  return sql::translated([&] {
    Settings out;
    SQLite::Statement rows(
        db, "SELECT quote(k), quote(v), k IN ('automerge', 'crisismerge') AND typeof(v) = 'integer' FROM " + table);
    while (rows.executeStep())
      if (rows.getColumn(2).getInt() == 0) out[rows.getColumn(0).getString()] = rows.getColumn(1).getString();
    return out;
  });
}

struct Layout {
  Objects objects;
  Settings settings;
};

// The layouts this program's migrations make, from none applied (the migrations table alone) to
// all of them; made once, each in a database of its own in memory, so that they follow every
// migration there is.
const std::vector<Layout>& own_layouts() {
  static const std::vector<Layout> layouts = [] {
    std::vector<Layout> out;
    for (std::size_t count = 0; count <= migrations().size(); ++count) {
      auto db = sql::translated(
          [] { return SQLite::Database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); });
      harden(db);
      migrate_to(db, count);
      auto objects = objects_of(db);
      auto settings = full_text_settings(db, objects);
      out.push_back({std::move(objects), std::move(settings)});
    }
    return out;
  }();
  return layouts;
}

// The layout this program makes for the migrations the file records; none when they are not
// the first ones of this program's list (no file this program wrote, or a newer program's).
const Layout* recorded_layout(const std::set<std::string>& done) {
  auto known = migrations();
  std::size_t count = 0;
  while (count < known.size() && done.count(known[count].identifier)) ++count;
  return count == done.size() ? &own_layouts()[count] : nullptr;
}

// The same for a file that may have no migrations table yet (a file opened only for reading).
const Layout* recorded_layout(SQLite::Database& db) {
  if (!sql::translated([&] { return db.tableExists("grdb_migrations"); })) return nullptr;
  return recorded_layout(applied(db));
}

// The objects of one type.
Objects of_type(const Objects& objects, std::string_view type) {
  Objects out;
  for (const auto& [name, o] : objects)
    if (o.type == type) out.emplace(name, o);
  return out;
}

// SQLite's own statistics tables, as ANALYZE makes them: what the query planner reads, no code of
// the file's and no part of any layout.
const Objects& statistics_tables() {
  static const Objects tables = [] {
    Objects out;
    for (auto [name, columns] :
         {std::pair{"sqlite_stat1", "tbl,idx,stat"}, std::pair{"sqlite_stat4", "tbl,idx,neq,nlt,ndlt,sample"}})
      out.emplace(name, Object{"table", name, sql::tokens(fmt::format("CREATE TABLE {}({})", name, columns))});
    return out;
  }();
  return tables;
}

// "a view named "everything"", as the user reads it whatever the file's bytes.
std::string named(const std::string& type, const std::string& name) {
  const std::string kind = platform::utf8::lossy(type);
  const bool vowel = !kind.empty() && std::string_view("aeiou").find(kind[0]) != std::string_view::npos;
  return fmt::format("{} {} named \"{}\"", vowel ? "an" : "a", kind, platform::utf8::lossy(name));
}

}  // namespace

std::string_view text() { return kSchema; }

std::vector<Migration> cut(std::string_view schema_text) {
  std::vector<Migration> out{{"v1", {}}};
  while (!schema_text.empty()) {
    auto end = schema_text.find('\n');
    auto line = schema_text.substr(0, end);
    schema_text = end == std::string_view::npos ? std::string_view{} : schema_text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto identifier = header_identifier(line)) {
      out.push_back({*identifier, {}});
    } else {
      out.back().script.append(line).push_back('\n');
    }
  }
  return out;
}

std::vector<Migration> migrations() { return cut(kSchema); }

std::set<std::string> applied(SQLite::Database& db) {
  return sql::translated([&] {
    std::set<std::string> out;
    SQLite::Statement query(db, "SELECT identifier FROM grdb_migrations");
    while (query.executeStep()) out.insert(sql::read_text(query, 0));
    return out;
  });
}

std::optional<std::string> foreign_layout(SQLite::Database& db) {
  auto done = applied(db);
  refuse_unknown(done, migrations());
  const Layout* own = recorded_layout(done);
  if (!own) return "records versions that File Narvalet doesn't make";
  auto objects = objects_of(db);
  for (const auto& [name, object] : objects) {
    auto statistics = statistics_tables().find(name);
    if (statistics != statistics_tables().end() && statistics->second == object) continue;
    auto expected = own->objects.find(name);
    if (expected == own->objects.end()) return "holds " + named(object.type, name) + " that File Narvalet doesn't make";
    if (expected->second != object) return "holds " + named(object.type, name) + " that differs from File Narvalet's";
  }
  for (const auto& [name, object] : own->objects)
    if (!objects.count(name)) return "lacks " + named(object.type, name) + " that File Narvalet makes";
  // The settings are read only from an index made as ours.
  if (full_text_settings(db, objects) != own->settings)
    return "holds full-text index settings that File Narvalet doesn't make";
  return std::nullopt;
}

bool own_layout(SQLite::Database& db) { return !foreign_layout(db); }

bool only_own_triggers(SQLite::Database& db) {
  const Layout* own = recorded_layout(db);
  return own && of_type(objects_of(db), "trigger") == of_type(own->objects, "trigger");
}

bool own_full_text_index(SQLite::Database& db) {
  const Layout* own = recorded_layout(db);
  if (!own) return false;
  const auto objects = objects_of(db);
  auto file = objects.find(std::string(kFullText)), expected = own->objects.find(std::string(kFullText));
  return file != objects.end() && expected != own->objects.end() && file->second == expected->second;
}

void migrate(SQLite::Database& db) { migrate_to(db, migrations().size()); }

}  // namespace narv::graph::schema
