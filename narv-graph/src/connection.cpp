#include "narv/graph/connection.hpp"

#include <sqlite3.h>

#include "sql.hpp"

namespace narv::graph {
namespace {

void configure(SQLite::Database& db, int option, int value) {
  int result = sqlite3_db_config(db.getHandle(), option, value, static_cast<int*>(nullptr));
  if (result != SQLITE_OK) throw StoreError::engine(sqlite3_errstr(result), result);
}

}  // namespace

SQLite::Database open_connection(const std::filesystem::path& path, Access access) {
  int flags = access == Access::ReadWrite ? SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE : SQLite::OPEN_READONLY;
  return sql::translated([&] {
    SQLite::Database db(path, flags | SQLite::OPEN_NOMUTEX);
    harden(db);
    return db;
  });
}

void harden(SQLite::Database& db) {
  configure(db, SQLITE_DBCONFIG_DEFENSIVE, 1);
  configure(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0);
  configure(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0);
  sqlite3_enable_load_extension(db.getHandle(), 0);
}

sql::TrustedSchema::TrustedSchema(SQLite::Database& db, bool allowed) : db_(db), on_(allowed) {
  if (on_) configure(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 1);
}

sql::TrustedSchema::~TrustedSchema() {
  if (on_) sqlite3_db_config(db_.getHandle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, static_cast<int*>(nullptr));
}

}  // namespace narv::graph
