#pragma once
// Opening pond files. Pond files can come from elsewhere (import), so every connection runs in
// SQLite's defensive mode, with the schema untrusted and extension loading off.
#include <filesystem>

#include <SQLiteCpp/Database.h>

namespace narv::graph {

enum class Access {
  ReadWrite,  // created when missing
  ReadOnly,   // never created, never written
};

// How long a pond connection waits for another connection's write to end before it fails busy.
inline constexpr int kBusyTimeoutMs = 5000;
// How long the pond's own upkeep (a checkpoint, the rewrite of the vector blocks) waits for other
// processes' readers or writer before it leaves the work for a later time.
inline constexpr int kCheckpointWaitMs = 500;

// Opens a pond file without SQLite's own locking (the store's connection lock serialises use),
// hardened as below. Throws StoreError.
SQLite::Database open_connection(const std::filesystem::path& path, Access access);

// Defensive mode on, trusted_schema off, extension loading off. Throws StoreError.
void harden(SQLite::Database& db);

}  // namespace narv::graph
