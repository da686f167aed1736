#pragma once
// The layout of a pond file. Every migration ever released lives, in order, in one schema
// text; released migrations never change, and a later layout change is appended as a new
// "-- vN: ..." section. `grdb_migrations` records the identifier of each applied migration.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
}

namespace narv::graph::schema {

struct Migration {
  std::string identifier;  // "v1", "v2", ...
  std::string script;
};

// The whole schema text.
std::string_view text();

// Cuts a schema text into migrations: the text starts the "v1" script, and each line
// "-- v<digits>:<anything>" starts the script of "v<digits>" (the header line itself belongs to
// no script). Lines end at "\n"; a "\r" before it is dropped.
std::vector<Migration> cut(std::string_view schema_text);

// The migrations of this program: cut(text()).
std::vector<Migration> migrations();

// The identifiers recorded in grdb_migrations. Throws StoreError.
std::set<std::string> applied(SQLite::Database& db);

// Brings a read-write connection to the newest layout, one transaction per missing migration.
// A recorded identifier this program does not know fails with StoreError::Kind::Newer and
// changes nothing. Throws StoreError.
void migrate(SQLite::Database& db);

// What the file holds beyond the layout that this program's migrations make for the migrations
// it records, said as the user reads it ("holds a view named "everything" that File Narvalet
// doesn't make"); none when it holds exactly that layout: every table with its columns and
// constraints, every index and trigger, the full-text index with its options, shadow tables and
// settings (but the merge settings every opening sets anew), and besides them only SQLite's own
// statistics tables as ANALYZE makes them. Statements are compared token by token, literals as
// written. Recorded migrations that are not the first ones of this program's list are no layout
// of ours; an identifier this program does not know fails with StoreError::Kind::Newer. Throws
// StoreError.
std::optional<std::string> foreign_layout(SQLite::Database& db);
// Whether foreign_layout finds nothing. Throws StoreError.
bool own_layout(SQLite::Database& db);

// Whether the file's triggers are exactly the layout's own for the migrations it records (the
// full-text triggers on `chunks`), compared the same way. Only then do the store's writes to
// `chunks` run them with the schema trusted. Throws StoreError.
bool only_own_triggers(SQLite::Database& db);

// Whether the file's full-text index `chunks_fts` is made exactly as the layout makes it (its
// columns, content table and tokenizer), compared the same way. Only then can its tokens be
// read outside FTS5's own queries. Throws StoreError.
bool own_full_text_index(SQLite::Database& db);

}  // namespace narv::graph::schema
