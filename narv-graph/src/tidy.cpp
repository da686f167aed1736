#include "narv/graph/tidy.hpp"

#include <SQLiteCpp/Database.h>

namespace narv::graph {

void tidy(SQLite::Database& db) {
  // Only rows whose count changed are written: a pass finishes one document at a time, and
  // rewriting every entity each time made the writes grow with the square of the pond.
  db.exec(
      "UPDATE entities SET mention_count = (SELECT COUNT(*) FROM mentions WHERE entity_id = entities.id) "
      "WHERE mention_count IS NOT (SELECT COUNT(*) FROM mentions WHERE entity_id = entities.id)");
  db.exec("DELETE FROM entities WHERE mention_count = 0");
}

}  // namespace narv::graph
