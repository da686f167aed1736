#pragma once
// A pond's connection with its lock held. What must run under the connection lock (the write
// batching, the entity names' bookkeeping, the store's own steps) takes one, and only the store
// makes one, by taking the lock: that rule is then kept by the compiler rather than a comment.
#include <mutex>

#include <SQLiteCpp/Database.h>

namespace narv::graph {

class PondStore;

class HeldConnection {
 public:
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  SQLite::Database& db() const { return db_; }
  sqlite3* handle() const { return db_.getHandle(); }

 private:
  friend class PondStore;
  HeldConnection(std::mutex& lock, SQLite::Database& db) : lock_(lock), db_(db) {}

  std::lock_guard<std::mutex> lock_;
  SQLite::Database& db_;
};

}  // namespace narv::graph
