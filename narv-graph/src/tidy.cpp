/*
 * Brings the mention_count of entities in line with their rows in mentions, over the whole table
 * or for chosen entities. The entities_of functions collect ids through chunks and mentions, for
 * tidy_entities to recount and, at zero, delete. Ids have to be collected before the mentions go,
 * since the joins no longer find them afterwards. Nothing here opens a transaction; a caller
 * wanting recount and delete as one step supplies it.
 */
#include "narv/graph/tidy.hpp"

#include <algorithm>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "sql.hpp"

namespace narv::graph {
namespace {

std::vector<std::int64_t> read_ids(SQLite::Statement& query) {
  std::vector<std::int64_t> out;
  while (query.executeStep()) out.push_back(query.getColumn(0).getInt64());
  return out;
}

}  // namespace

void tidy(SQLite::Database& db) {
  // Only rows whose count changed are written: rewriting every entity each time made the writes
  // grow with the square of the pond.
  db.exec(
      "UPDATE entities SET mention_count = (SELECT COUNT(*) FROM mentions WHERE entity_id = entities.id) "
      "WHERE mention_count IS NOT (SELECT COUNT(*) FROM mentions WHERE entity_id = entities.id)");
  // Needs the recount before it: an entity that lost its last mention reaches 0 only there.
  db.exec("DELETE FROM entities WHERE mention_count = 0");
}

std::vector<std::int64_t> entities_of_document(SQLite::Database& db, std::int64_t document_id) {
  SQLite::Statement query(db,
                          "SELECT DISTINCT m.entity_id FROM chunks c JOIN mentions m ON m.chunk_id = c.id "
                          "WHERE c.document_id = ?1");
  query.bind(1, static_cast<int64_t>(document_id));
  return read_ids(query);
}

std::vector<std::int64_t> entities_of_path(SQLite::Database& db, std::string_view path) {
  SQLite::Statement query(db,
                          "SELECT DISTINCT m.entity_id FROM documents d JOIN chunks c ON c.document_id = d.id "
                          "JOIN mentions m ON m.chunk_id = c.id WHERE d.path = ?1");
  sql::bind_text(query, 1, path);
  return read_ids(query);
}

void tidy_entities(SQLite::Database& db, std::vector<std::int64_t> ids) {
  if (ids.empty()) return;
  // unique drops only neighbouring repeats, hence the sort: 7, 3, 7 becomes 3, 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // IS NOT counts NULL as different from a number, so a row with a NULL count is written too.
  SQLite::Statement recount(
      db,
      "UPDATE entities SET mention_count = (SELECT COUNT(*) FROM mentions WHERE entity_id = ?1) "
      "WHERE id = ?1 AND mention_count IS NOT (SELECT COUNT(*) FROM mentions WHERE entity_id = ?1)");
  SQLite::Statement drop(db, "DELETE FROM entities WHERE id = ?1 AND mention_count = 0");
  for (const auto id : ids) {
    // A statement that has been stepped takes new bindings only after a reset.
    recount.reset();
    recount.bind(1, static_cast<int64_t>(id));
    recount.exec();
    drop.reset();
    drop.bind(1, static_cast<int64_t>(id));
    drop.exec();
  }
}

// Deletes nothing: the entities it reaches are mentioned by the document's chunks, so their count
// is at least 1.
void tidy_document(SQLite::Database& db, std::int64_t document_id) {
  SQLite::Statement recount(
      db,
      "UPDATE entities SET mention_count = (SELECT COUNT(*) FROM mentions WHERE entity_id = entities.id) "
      "WHERE id IN (SELECT m.entity_id FROM mentions m JOIN chunks c ON c.id = m.chunk_id WHERE c.document_id = ?1) "
      "AND mention_count IS NOT (SELECT COUNT(*) FROM mentions WHERE entity_id = entities.id)");
  recount.bind(1, static_cast<int64_t>(document_id));
  recount.exec();
}

}  // namespace narv::graph
