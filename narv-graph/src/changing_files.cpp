/*
 * Keeps a number of passes per path in the pond's changing_files table, read whole as a map and
 * written one path at a time, both through the store's connection.
 */
#include "narv/graph/changing_files.hpp"

#include <SQLiteCpp/Statement.h>

#include "narv/graph/store.hpp"
#include "sql.hpp"

namespace narv::graph::changing_files {

std::map<std::string, int> read(PondStore& store) {
  return store.with_connection([](SQLite::Database& db) {
    std::map<std::string, int> out;
    SQLite::Statement query(db, "SELECT path, passes FROM changing_files");
    while (query.executeStep()) out[sql::read_text(query, 0)] = static_cast<int>(sql::read_i64(query, 1));
    return out;
  });
}

void set(PondStore& store, std::string_view path, int passes) {
  store.with_connection([&](SQLite::Database& db) {
    // A count of zero or less deletes the row; a path already present has its count replaced, not
    // added to.
    SQLite::Statement write(db, passes > 0 ? "INSERT INTO changing_files (path, passes) VALUES (?1, ?2) "
                                             "ON CONFLICT (path) DO UPDATE SET passes = excluded.passes"
                                           : "DELETE FROM changing_files WHERE path = ?1");
    sql::bind_text(write, 1, path);
    // The DELETE has no second parameter to bind.
    if (passes > 0) write.bind(2, passes);
    write.exec();
  });
}

}  // namespace narv::graph::changing_files
