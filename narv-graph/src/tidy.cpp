#include "narv/graph/tidy.hpp"

#include <SQLiteCpp/Database.h>

namespace narv::graph {

void tidy(SQLite::Database& db) {
  db.exec("UPDATE entities SET mention_count = (SELECT COUNT(*) FROM mentions WHERE entity_id = entities.id)");
  db.exec("DELETE FROM entities WHERE mention_count = 0");
}

}  // namespace narv::graph
