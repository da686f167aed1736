#include "narv/graph/tidy.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace narv::graph {

void tidy(SQLite::Database& db) {
  // Only rows whose count changed are written: a pass finishes one document at a time, and
  // rewriting every entity each time made the writes grow with the square of the pond.
  db.exec(
      "UPDATE entities SET mention_count = (SELECT COUNT(*) FROM mentions WHERE entity_id = entities.id) "
      "WHERE mention_count IS NOT (SELECT COUNT(*) FROM mentions WHERE entity_id = entities.id)");
  db.exec("DELETE FROM entities WHERE mention_count = 0");
}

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
