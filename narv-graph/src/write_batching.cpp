// Shares a pass's writes among few transactions and copies the write-ahead log into the file in
// large steps.
#include "narv/graph/write_batching.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "held_connection.hpp"

namespace narv::graph {
namespace {

// A write batch commits by the work it holds, not by the time it took: each commit writes
// again every page its rows touched (index leaves all over the file, the full-text index's
// new segment), so commits made by the clock wrote more the slower a pass ran (a second of a
// slow pass is a few rows, each costing whole pages). Rows are counted as SQLite writes them,
// in every table. The graph's rows are many and small (an entity, a mention, a proposal) and
// land in index pages all over the file: at 100,000 rows a batch, a first pass wrote those
// indexes again at each commit, 3 to 3.5 times their size. A batch open this long commits
// anyway, so that a crash never loses more than that much of a slow pass's work (the next
// pass reads it again).
constexpr long long kBatchCommitRows = 1000000;
constexpr auto kBatchCommitLongest = std::chrono::minutes(1);

// The log is copied into the file once it holds this many pages (SQLite's own default is 1,000),
// 200 MB: a page that several commits change is then copied once for all of them (the index
// pages of a first pass's graph, the full-text index's merged segments), and a pond of up to
// that size is copied once, at the pass's end. Every page of the log is written to the file
// again: a pass writes at least twice what it stores. While a pass writes, its own thread
// makes the copy between two pieces of work, never a search that commits the pass's pending
// writes.
constexpr int kCheckpointPages = 50000;
// The page cache of a connection while it holds a write batch (KiB; SQLite's default is 2 MB):
// a transaction of a batch's work then keeps its changed pages in memory instead of writing
// them to the log early and again at the commit. Its statement journals stay in memory too:
// in a long transaction every statement that may fail halfway keeps one, and as temporary
// files they had the kernel count gigabytes of writes that never reached the disk.
constexpr int kBatchCacheKib = 32768;
constexpr int kCacheKib = 2000;
// While a batch holds the only connection to the file, it writes through the rollback journal
// instead of the log: the log writes every page twice (to the log, then copied into the file),
// the journal only the former content of pages that were in the file when the transaction
// began, and a first pass's pages (passages, their full-text index, the graph) are nearly all
// new. Its changed pages stay in memory until the commit, since writing them out early would
// lock readers in other processes out of the file until then; the batch commits once they pass
// this size, and a commit locks readers out only while it writes. Synced in full, as the
// rollback journal needs to be for the file to stay whole through a power cut.
constexpr std::int64_t kJournalledBatchBytes = 256ll << 20;

// Outside any transaction: the settings of a connection while it holds a write batch, or not.
void set_batch_settings(sqlite3* db, bool batch) {
  auto settings = fmt::format("PRAGMA cache_size = -{}; PRAGMA temp_store = {}", batch ? kBatchCacheKib : kCacheKib,
                              batch ? "MEMORY" : "DEFAULT");
  sqlite3_exec(db, settings.c_str(), nullptr, nullptr, nullptr);
}

// The journal mode the connection is in after asking for `mode`: the rollback journal is had
// only while no other connection holds the file, the log only while none reads it.
std::string set_journal_mode(sqlite3* db, const char* mode) {
  std::string now;
  const auto sql = fmt::format("PRAGMA journal_mode = {}", mode);
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int, char** values, char**) {
        if (values[0]) *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &now, nullptr);
  return now;
}

std::optional<std::int64_t> data_version(sqlite3* db) {
  std::optional<std::int64_t> version;
  sqlite3_exec(
      db, "PRAGMA data_version",
      [](void* out, int, char** values, char**) {
        if (values[0]) *static_cast<std::optional<std::int64_t>*>(out) = std::strtoll(values[0], nullptr, 10);
        return 0;
      },
      &version, nullptr);
  return version;
}

std::int64_t cache_bytes(sqlite3* db) {
  int used = 0, highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
  return used;
}

}  // namespace

void WriteBatching::hold(const HeldConnection& connection) {
  if (batches_++ == 0) {
    set_batch_settings(connection.handle(), true);
    journal(connection.handle());
  }
  begin(connection);
}

std::optional<StoreError> WriteBatching::release(const HeldConnection& connection) {
  if (--batches_ != 0) return std::nullopt;
  auto failure = commit(connection);
  set_batch_settings(connection.handle(), false);
  unjournal(connection.handle());
  if (log_pages_ >= kCheckpointPages) copy_log(connection.handle(), "main");
  return failure;
}

void WriteBatching::pause(const HeldConnection& connection) {
  if (batches_ == 0 || open_) return;
  set_batch_settings(connection.handle(), false);
  unjournal(connection.handle());
}

void WriteBatching::resume(const HeldConnection& connection) {
  if (batches_ == 0 || open_) return;
  set_batch_settings(connection.handle(), true);
  journal(connection.handle());
}

std::string WriteBatching::switch_journal(sqlite3* db, const char* mode) {
  const auto before = data_version(db);
  auto now = set_journal_mode(db, mode);
  if (before && *before == matched_version_)
    if (const auto after = data_version(db)) matched_version_ = *after;
  return now;
}

void WriteBatching::journal(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0 || switch_journal(db, "TRUNCATE") != "truncate") return;
  journalled_ = true;
  sqlite3_exec(db, "PRAGMA synchronous = FULL; PRAGMA cache_spill = OFF", nullptr, nullptr, nullptr);
}

void WriteBatching::unjournal(sqlite3* db) {
  if (!journalled_ || sqlite3_get_autocommit(db) == 0) return;
  // Readers in other processes may hold the file a moment: the log comes back once they let go,
  // at the latest as the file is next opened; until then each write is synced in full.
  if (switch_journal(db, "WAL") != "wal") return;
  journalled_ = false;
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL; PRAGMA cache_spill = ON", nullptr, nullptr, nullptr);
}

std::optional<StoreError> WriteBatching::commit_if_due(const HeldConnection& connection) {
  std::optional<StoreError> failure;
  if (open_ && (rows_pending_ >= kBatchCommitRows || std::chrono::steady_clock::now() - since_ >= kBatchCommitLongest ||
                (journalled_ && cache_bytes(connection.handle()) >= kJournalledBatchBytes)))
    failure = commit(connection);
  if (!open_ && log_pages_ >= kCheckpointPages) copy_log(connection.handle(), "main");
  begin(connection);
  return failure;
}

void WriteBatching::begin(const HeldConnection& connection) {
  if (batches_ == 0 || open_ || sqlite3_get_autocommit(connection.handle()) == 0) return;
  try {
    connection.db().exec("BEGIN IMMEDIATE");
  } catch (const std::exception&) {
    return;  // another process writes: these writes go one by one, as without a batch
  }
  open_ = true;
  since_ = std::chrono::steady_clock::now();
  rows_pending_ = 0;
}

std::optional<StoreError> WriteBatching::commit(const HeldConnection& connection) {
  if (!open_) return std::nullopt;
  open_ = false;
  ++commits_.ended;
  sqlite3* db = connection.handle();
  const int result = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (result == SQLITE_OK) return std::nullopt;
  // The sentence a write of its own would have failed with ("database or disk is full").
  auto failure = StoreError::engine(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  ++commits_.lost;
  commits_.failure = failure.what();
  return failure;
}

std::optional<StoreError> WriteBatching::after_failure(const HeldConnection& connection, const StoreError& failure) {
  if (!open_ || sqlite3_get_autocommit(connection.handle()) == 0) return std::nullopt;
  open_ = false;
  ++commits_.ended;
  ++commits_.lost;
  commits_.failure = failure.what();
  begin(connection);
  return failure;
}

WriteBatching::Commits WriteBatching::commits(const HeldConnection&) const { return commits_; }

void WriteBatching::log_emptied(const HeldConnection&) { log_pages_ = 0; }

// Called by SQLite on the connection after each commit to the log. It replaces SQLite's own
// copying at 1,000 pages; under a write batch the copy waits for commit_if_due, on the pass's
// own thread.
void WriteBatching::log_committed(sqlite3* db, const char* name, int pages) {
  log_pages_ = pages;
  if (batches_ == 0 && pages >= kCheckpointPages) copy_log(db, name);
}

void WriteBatching::copy_log(sqlite3* db, const char* name) {
  // Passive: readers are never waited for; what they hold is copied next time.
  if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK) log_pages_ = 0;
}

}  // namespace narv::graph
