/*
 * Reads and binds SQLite values by strict type, keeps compiled statements for reuse and wraps
 * writes in transactions. The readers check a column's stored type before taking its value, so a
 * mismatch becomes a StoreError instead of a silent conversion. Loans and transactions tidy up in
 * their destructors, which may run while another exception unwinds, and a transaction keeps its
 * changes only if commit() succeeded.
 */
#include "sql.hpp"

#include <sqlite3.h>

#include "narv/platform/best_effort.hpp"

namespace narv::graph::sql {
namespace {

const char* type_name(const SQLite::Column& column) {
  if (column.isInteger()) return "Integer";
  if (column.isFloat()) return "Real";
  if (column.isText()) return "Text";
  if (column.isBlob()) return "Blob";
  return "Null";
}

const unsigned char empty_blob = 0;

}  // namespace

void fail_column_type(const SQLite::Statement& row, int index) {
  const char* name = row.getColumnName(index);
  throw StoreError::invalid_column_type(index, name ? name : "", type_name(row.getColumn(index)));
}

// The type is checked first because getInt64 converts: the text '12' would read as 12 and NULL as
// 0.
std::int64_t read_i64(const SQLite::Statement& row, int index) {
  auto column = row.getColumn(index);
  if (column.getType() != SQLite::INTEGER) fail_column_type(row, index);
  return column.getInt64();
}

std::optional<std::int64_t> read_optional_i64(const SQLite::Statement& row, int index) {
  if (row.getColumn(index).isNull()) return std::nullopt;
  return read_i64(row, index);
}

std::string read_text(const SQLite::Statement& row, int index) {
  auto column = row.getColumn(index);
  if (column.getType() != SQLite::TEXT) fail_column_type(row, index);
  return column.getString();
}

std::optional<std::string> read_optional_text(const SQLite::Statement& row, int index) {
  if (row.getColumn(index).isNull()) return std::nullopt;
  return read_text(row, index);
}

void bind_text(SQLite::Statement& statement, int index, std::string_view text) {
  statement.bind(index, std::string(text));
}

void bind_optional_text(SQLite::Statement& statement, int index, const std::optional<std::string>& text) {
  if (text) statement.bind(index, *text);
  else statement.bind(index);
}

void bind_optional_i64(SQLite::Statement& statement, int index, const std::optional<std::int64_t>& value) {
  if (value) statement.bind(index, static_cast<int64_t>(*value));
  else statement.bind(index);
}

void bind_blob(SQLite::Statement& statement, int index, const void* data, std::size_t bytes) {
  // SQLite binds NULL for a null pointer: an empty vector must still be an (empty) blob.
  statement.bind(index, bytes == 0 ? &empty_blob : data, static_cast<int>(bytes));
}

void roll_back(SQLite::Database& db) noexcept { sqlite3_exec(db.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr); }

void rethrow_as_store_error() {
  try {
    throw;
  } catch (const SQLite::Exception& e) {
    throw StoreError::engine(e.what(), e.getExtendedErrorCode());
  }
}

Statements::Loan::~Loan() {
  // The step's own failure was reported by the step; a reset gives it again and is not one.
  statement_.tryReset();
  platform::best_effort<SQLite::Exception>("a kept statement's next use binds its own values",
                                           [&] { statement_.clearBindings(); });
}

// Each statement sits behind a unique_ptr, so growing the list doesn't move it from under a live
// loan. Two loans of one text at once would share bindings and cursor, so the first must end
// before the text is lent again.
Statements::Loan Statements::lend(std::string_view text) {
  for (auto& [kept_text, statement] : kept_)
    if (kept_text == text) return Loan(*statement);
  kept_.emplace_back(std::string(text), std::make_unique<SQLite::Statement>(db_, std::string(text)));
  return Loan(*kept_.back().second);
}

// Autocommit is off while a transaction is open, and SQLite refuses a BEGIN inside one, hence the
// savepoint.
Transaction::Transaction(SQLite::Database& db) : db_(db), nested_(sqlite3_get_autocommit(db.getHandle()) == 0) {
  db_.exec(nested_ ? "SAVEPOINT narv_write" : "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!open_) return;
  if (nested_) {
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it and
    // the outer transaction goes on.
    db_.tryExec("ROLLBACK TO narv_write");
    db_.tryExec("RELEASE narv_write");
  } else {
    db_.tryExec("ROLLBACK");
  }
}

void Transaction::commit() {
  db_.exec(nested_ ? "RELEASE narv_write" : "COMMIT");
  // Reached only when the statement succeeded: after a failed COMMIT the destructor still rolls
  // back.
  open_ = false;
}

}  // namespace narv::graph::sql
