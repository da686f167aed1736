#pragma once
// The write batching of one pond's connection: while write batches are held, the store's writes
// share one transaction, committed by the rows it holds or its age, written through the rollback
// journal while no other connection holds the file, else through the write-ahead log, which is
// copied into the file in large steps. Every call but the connection's hooks takes the
// connection with its lock held; SQLite calls the hooks on that connection, so under it too.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "narv/graph/store_error.hpp"

struct sqlite3;

namespace narv::graph {

class HeldConnection;  // held_connection.hpp

class WriteBatching {
 public:
  // How the batch's transactions ended so far: a transaction whose commit failed is rolled back,
  // and every write it held is lost. `failure` is the sentence of the latest lost one.
  struct Commits {
    std::uint64_t ended = 0;
    std::uint64_t lost = 0;
    std::string failure;
  };

  // `matched_version` is the connection's data_version at which a view of the file kept
  // elsewhere (the store's vector index) last matched it. SQLite counts the connection's own
  // change of journal mode there as it counts another connection's commit: a view that matched
  // the file before such a change is kept matching it after.
  explicit WriteBatching(std::int64_t& matched_version) : matched_version_(matched_version) {}

  // The calls that may commit give the failure of a commit that was lost (rolled back, counted,
  // its sentence kept), for the store to take its consequences.

  // A write batch taken and let go: the first one sets the connection up for a batch and begins
  // its transaction; the last one commits it, sets the connection back and copies the log when
  // it has grown long.
  void hold(const HeldConnection& connection);
  [[nodiscard]] std::optional<StoreError> release(const HeldConnection& connection);
  // Between two pieces of work: commits when the transaction holds rows enough or has been open
  // long enough, copies a long log once none is open, and begins the next.
  [[nodiscard]] std::optional<StoreError> commit_if_due(const HeldConnection& connection);
  // Begins the batch's transaction when a batch is held and none is open.
  void begin(const HeldConnection& connection);
  // Outside a transaction, around one too large to keep its changed pages in memory (a long
  // document's passages): while a batch is held, the connection is set back as without one, so
  // that it writes through the log and its pages go there as its small cache fills; `resume`
  // sets it up for the batch again.
  void pause(const HeldConnection& connection);
  void resume(const HeldConnection& connection);
  // Commits the batch's transaction, if one is open.
  [[nodiscard]] std::optional<StoreError> commit(const HeldConnection& connection);
  // After a statement failed with `failure`: SQLite may have rolled the batch's whole transaction
  // back on its own (a full disk, an I/O error, no memory), the statements after it then running
  // one by one. The transaction then ends there, lost with that sentence, and the next begins at
  // once. Gives the failure when it was so.
  [[nodiscard]] std::optional<StoreError> after_failure(const HeldConnection& connection, const StoreError& failure);
  Commits commits(const HeldConnection& connection) const;
  // The log was copied into the file and emptied by other means.
  void log_emptied(const HeldConnection& connection);

  // The connection's hooks: a row written (the full-text index's own included), and a commit to
  // the log, which then holds `pages`.
  void row_written() { ++rows_pending_; }
  void log_committed(sqlite3* db, const char* name, int pages);

 private:
  void copy_log(sqlite3* db, const char* name);
  // The rollback journal for the batch's transactions while no other connection holds the file,
  // and the log again once the batch is let go.
  void journal(sqlite3* db);
  void unjournal(sqlite3* db);
  // Asks for the journal `mode` and gives the one the connection is in, keeping matched_version_.
  std::string switch_journal(sqlite3* db, const char* mode);

  std::int64_t& matched_version_;
  int batches_ = 0;          // write batches held
  bool open_ = false;        // their transaction is open
  bool journalled_ = false;  // the connection writes through the rollback journal
  std::chrono::steady_clock::time_point since_;
  Commits commits_;
  long long rows_pending_ = 0;  // rows written since their transaction began
  int log_pages_ = 0;           // pages in the write-ahead log at its last commit
};

}  // namespace narv::graph
