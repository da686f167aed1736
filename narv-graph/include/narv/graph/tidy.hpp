#pragma once
// Mention counts of entities. Each runs inside the caller's transaction and throws the database
// layer's failure.
#include <cstdint>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace narv::graph {

// Recounts the mentions of every entity and deletes the entities left without any (their
// relations and proposals go with them). For a graph written by other means than the store's
// own steps; those tidy only what they changed.
void tidy(SQLite::Database& db);

// The entities that a document's passages mention: those whose counts change when the
// passages are replaced or removed. Read before the passages go, for `tidy_entities` after.
std::vector<std::int64_t> entities_of_document(SQLite::Database& db, std::int64_t document_id);
// The same for the document stored under `path`; none when no document is.
std::vector<std::int64_t> entities_of_path(SQLite::Database& db, std::string_view path);

// Recounts the mentions of these entities (repeats allowed) and deletes those left without any:
// what `tidy` does once only they can have lost mentions, in time that grows with them instead
// of with the pond.
void tidy_entities(SQLite::Database& db, std::vector<std::int64_t> ids);

// The recount after one document's findings are in: only the entities its passages mention can
// have new counts, and none of them is left without a mention.
void tidy_document(SQLite::Database& db, std::int64_t document_id);

}  // namespace narv::graph
