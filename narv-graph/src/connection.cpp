/*
 * Opens SQLite connections to pond files and hardens each before handing it over. The access
 * chosen from a path decides the open flags and whether the name becomes a URI; for an open
 * connection, the access is read back from that URI.
 */
#include "narv/graph/connection.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <sqlite3.h>

#include "sql.hpp"

namespace narv::graph {
namespace {

void configure(SQLite::Database& db, int option, int value) {
  // The option's arguments are variadic, so the null must be typed as a pointer.
  int result = sqlite3_db_config(db.getHandle(), option, value, static_cast<int*>(nullptr));
  if (result != SQLITE_OK) throw StoreError::engine(sqlite3_errstr(result), result);
}

// The file's name as a URI that opens it immutable: every byte but the plain ones percent-encoded,
// so that no "?", "#" or "%" of the name is read as the URI's own.
std::string immutable_uri(const std::filesystem::path& path) {
  constexpr std::string_view plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/-._~";
  constexpr std::string_view digits = "0123456789ABCDEF";
  // An absolute name after an empty authority, so that one starting "//" names no host.
  std::string uri = path.native().starts_with('/') ? "file://" : "file:";
  for (unsigned char c : path.native()) {
    if (plain.find(static_cast<char>(c)) != std::string_view::npos) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      // High four bits first: "#" (0x23) becomes "%23".
      uri += digits[c >> 4];
      uri += digits[c & 15];
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

Access reading_access(const std::filesystem::path& path) {
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // Only a folder that refuses writes can lead to an immutable open; another error, such as a
  // missing folder, gives ReadOnly.
  if (::access(folder.c_str(), W_OK) == 0 || (errno != EACCES && errno != EROFS)) return Access::ReadOnly;
  std::error_code unknown;
  // An immutable open ignores the log, and with it commits not yet copied into the file. A
  // dangling link or a failed check also counts as a log here.
  if (std::filesystem::symlink_status(path.native() + "-wal", unknown).type() != std::filesystem::file_type::not_found)
    return Access::ReadOnly;
  return Access::Immutable;
}

Access reading_access(SQLite::Database& db) {
  const char* file = sqlite3_db_filename(db.getHandle(), "main");
  return file && sqlite3_uri_boolean(file, "immutable", 0) ? Access::Immutable : Access::ReadOnly;
}

SQLite::Database open_connection(const std::filesystem::path& path, Access access) {
  int flags = access == Access::ReadWrite ? SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE : SQLite::OPEN_READONLY;
  const std::string name = access == Access::Immutable ? immutable_uri(path) : path.native();
  if (access == Access::Immutable) flags |= SQLite::OPEN_URI;
  return sql::translated([&] {
    // Without SQLite's own mutex, callers must keep two threads from using the connection at once.
    SQLite::Database db(name, flags | SQLite::OPEN_NOMUTEX);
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
  // Trust lasts for this object's lifetime; when not allowed, neither end touches the setting.
  if (on_) configure(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 1);
}

sql::TrustedSchema::~TrustedSchema() {
  // Calls SQLite directly because configure can throw, which a destructor must not.
  if (on_) sqlite3_db_config(db_.getHandle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, static_cast<int*>(nullptr));
}

}  // namespace narv::graph
