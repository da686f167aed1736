#pragma once
// Opening pond files. Pond files can come from elsewhere (import), so every connection runs in
// SQLite's defensive mode, with the schema untrusted and extension loading off.
#include <filesystem>

#include <SQLiteCpp/Database.h>

namespace narv::graph {

enum class Access {
  ReadWrite,  // created when missing
  ReadOnly,   // never created, never written
  Immutable,  // read only, from a file that nobody writes: no lock taken, no log looked for
};

// How long a pond connection waits for another connection's write to end before it fails busy.
inline constexpr int kBusyTimeoutMs = 5000;
// How long the pond's own upkeep (a checkpoint, the rewrite of the vector blocks) waits for other
// processes' readers or writer before it leaves the work for a later time.
inline constexpr int kCheckpointWaitMs = 500;

// Opens a pond file without SQLite's own locking (the store's connection lock serialises use),
// hardened as below. Throws StoreError.
SQLite::Database open_connection(const std::filesystem::path& path, Access access);

// How a file is best read: Immutable when no writer can have it open (its folder may not be
// written, so no log or journal can be made beside it, and there is no log beside it), else
// ReadOnly. A folder that cannot be written holds no companion files either, so reading it
// any other way would fail.
Access reading_access(const std::filesystem::path& path);

// The access that reads the file of `db` as `db` reads it: Immutable when it was opened so, else
// ReadOnly.
Access reading_access(SQLite::Database& db);

// Defensive mode on, trusted_schema off, extension loading off. Throws StoreError.
void harden(SQLite::Database& db);

}  // namespace narv::graph
