#pragma once
// Recounts the mentions of every entity and deletes the entities left without any (their
// relations and proposals go with them). Runs inside the caller's transaction; throws the
// database layer's failure. Used by the store after passages are replaced or removed, and by
// the graph after a document's findings are in and after merges.
namespace SQLite {
class Database;
}

namespace narv::graph {

void tidy(SQLite::Database& db);

}  // namespace narv::graph
