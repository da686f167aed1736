#pragma once
// Small helpers over SQLiteCpp shared by the pond modules: typed column readers that fail the
// way pond files expect (StoreError of the invalid-column-type cause), binders, the translation
// of database failures into StoreError, and the "BEGIN IMMEDIATE" transaction every write uses.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "narv/graph/store_error.hpp"

namespace narv::graph::sql {

[[noreturn]] void fail_column_type(const SQLite::Statement& row, int index);

std::int64_t read_i64(const SQLite::Statement& row, int index);
std::optional<std::int64_t> read_optional_i64(const SQLite::Statement& row, int index);
std::string read_text(const SQLite::Statement& row, int index);
std::optional<std::string> read_optional_text(const SQLite::Statement& row, int index);

void bind_text(SQLite::Statement& statement, int index, std::string_view text);
void bind_optional_text(SQLite::Statement& statement, int index, const std::optional<std::string>& text);
void bind_optional_i64(SQLite::Statement& statement, int index, const std::optional<std::int64_t>& value);
// Zero bytes bind an empty blob, never NULL.
void bind_blob(SQLite::Statement& statement, int index, const void* data, std::size_t bytes);

// Called inside a catch block: rethrows a database failure as StoreError, anything else as is.
[[noreturn]] void rethrow_as_store_error();

// Runs `work`, turning database failures into StoreError.
template <class F>
auto translated(F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (...) {
    rethrow_as_store_error();
  }
}

// Ends the connection's open transaction without its changes; never fails.
void roll_back(SQLite::Database& db) noexcept;

// Runs `work` inside a deferred transaction, so that all its reads see one snapshot of the file,
// and ends it: COMMIT after `work`, ROLLBACK when it throws (rethrown as it was).
template <class F>
auto in_one_snapshot(SQLite::Database& db, F&& work) -> decltype(work()) {
  db.exec("BEGIN");
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      db.exec("COMMIT");
    } else {
      auto out = work();
      db.exec("COMMIT");
      return out;
    }
  } catch (...) {
    roll_back(db);
    throw;
  }
}

// The prepared statements of one connection that run once per found name or passage, compiled
// once instead of at every run. A statement is lent reset, its bindings cleared, and reset again
// as the loan ends, so that none holds a read open past its use. Only for statements that run
// with the schema untrusted (see TrustedSchema): a statement keeps the trust it was compiled with.
class Statements {
 public:
  explicit Statements(SQLite::Database& db) : db_(db) {}

  class Loan {
   public:
    explicit Loan(SQLite::Statement& statement) : statement_(statement) {}
    ~Loan();
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    SQLite::Statement& operator*() const { return statement_; }
    SQLite::Statement* operator->() const { return &statement_; }

   private:
    SQLite::Statement& statement_;
  };
  // `text` is compared by content: the same text always gives the same statement.
  Loan lend(std::string_view text);
  SQLite::Database& database() const { return db_; }

 private:
  SQLite::Database& db_;
  std::vector<std::pair<std::string, std::unique_ptr<SQLite::Statement>>> kept_;
};

// "BEGIN IMMEDIATE" now, "COMMIT" by commit(), "ROLLBACK" when left without a commit (including a
// commit that failed). Immediate, because the write lock is then taken at the start, where the
// busy timeout waits for another process's write; a deferred transaction that read first and
// then upgrades is refused at once ("database is locked") without waiting.
// Inside a transaction already open (a pass's write batch) it is a savepoint of it instead:
// released by commit(), undone alone when left without one.
class Transaction {
 public:
  explicit Transaction(SQLite::Database& db);
  ~Transaction();
  void commit();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  SQLite::Database& db_;
  bool open_ = true;
  bool nested_ = false;
};

// The pond file's own FTS triggers run only with the schema trusted (SQLite refuses a virtual
// table written from a trigger otherwise), so the store's writes to `chunks` trust it while they
// run, when the file's triggers are its own (schema::only_own_triggers); every other statement
// runs untrusted.
class TrustedSchema {
 public:
  TrustedSchema(SQLite::Database& db, bool allowed);
  ~TrustedSchema();
  TrustedSchema(const TrustedSchema&) = delete;
  TrustedSchema& operator=(const TrustedSchema&) = delete;

 private:
  SQLite::Database& db_;
  bool on_;
};

}  // namespace narv::graph::sql
