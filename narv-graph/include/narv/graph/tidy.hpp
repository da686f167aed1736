#pragma once
// Mention counts of entities. Both run inside the caller's transaction and throw the database
// layer's failure.
#include <cstdint>

namespace SQLite {
class Database;
}

namespace narv::graph {

// Recounts the mentions of every entity and deletes the entities left without any (their
// relations and proposals go with them): after passages are replaced or removed, and after
// merges.
void tidy(SQLite::Database& db);

// The recount after one document's findings are in: only the entities its passages mention can
// have new counts (every removal of mentions tidies the whole graph itself), so only they are
// counted, and none of them is left without a mention. Same rows as `tidy` in that moment, in
// time that grows with the document instead of the pond.
void tidy_document(SQLite::Database& db, std::int64_t document_id);

}  // namespace narv::graph
