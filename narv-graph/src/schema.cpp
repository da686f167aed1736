#include "narv/graph/schema.hpp"

#include <cctype>
#include <optional>

#include "sql.hpp"

namespace narv::graph::schema {
namespace {

// Released migrations are frozen: append, never edit.
constexpr std::string_view kSchema = R"sql(-- A pond: the documents read from its folders, their passages with full-text and vector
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

// The text without white space, ASCII letters in lower case, no final ";".
std::string squeezed(std::string_view sql) {
  std::string out;
  for (char c : sql)
    if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!out.empty() && out.back() == ';') out.pop_back();
  return out;
}

// The CREATE TRIGGER statements of the schema text, squeezed.
std::set<std::string> own_triggers() {
  std::set<std::string> out;
  constexpr std::string_view start = "CREATE TRIGGER", end = "END;";
  for (auto at = kSchema.find(start); at != std::string_view::npos; at = kSchema.find(start, at + 1))
    out.insert(squeezed(kSchema.substr(at, kSchema.find(end, at) + end.size() - at)));
  return out;
}

// The CREATE VIRTUAL TABLE statement of the schema text, squeezed.
std::string own_index() {
  constexpr std::string_view start = "CREATE VIRTUAL TABLE chunks_fts";
  auto at = kSchema.find(start);
  return squeezed(kSchema.substr(at, kSchema.find(';', at) - at));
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

bool only_own_triggers(SQLite::Database& db) {
  static const std::set<std::string> own = own_triggers();
  return sql::translated([&] {
    std::set<std::string> found;
    SQLite::Statement query(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger'");
    while (query.executeStep()) {
      if (!found.insert(squeezed(query.getColumn(0).getString())).second) return false;
    }
    return found == own;
  });
}

bool own_full_text_index(SQLite::Database& db) {
  static const std::string own = own_index();
  return sql::translated([&] {
    SQLite::Statement query(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'chunks_fts'");
    return query.executeStep() && squeezed(query.getColumn(0).getString()) == own;
  });
}

void migrate(SQLite::Database& db) {
  sql::translated([&] { db.exec("CREATE TABLE IF NOT EXISTS grdb_migrations (identifier TEXT NOT NULL PRIMARY KEY)"); });
  auto done = applied(db);
  auto known = migrations();
  for (const auto& identifier : done) {
    bool listed = false;
    for (const auto& m : known) listed = listed || m.identifier == identifier;
    if (!listed) throw StoreError::newer(identifier);
  }
  for (const auto& m : known) {
    if (done.count(m.identifier)) continue;
    sql::translated([&] {
      sql::Transaction transaction(db);
      db.exec(m.script);
      SQLite::Statement record(db, "INSERT INTO grdb_migrations (identifier) VALUES (?1)");
      record.bind(1, m.identifier);
      record.exec();
      transaction.commit();
    });
  }
}

}  // namespace narv::graph::schema
