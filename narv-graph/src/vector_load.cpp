// Reading a pond's vectors from its file: from the blocks of codes, or else the floats themselves
// (in parts on several processors when there are many), the blocks written anew when they do not
// account for every vector.
#include "vector_load.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "held_connection.hpp"
#include "narv/graph/connection.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/runtime.hpp"
#include "sql.hpp"
#include "stored_vectors.hpp"
#include "vector_blocks.hpp"

namespace narv::graph::vector_load {
namespace {

std::int64_t first_or_last_id(SQLite::Database& db, bool last) {
  SQLite::Statement query(db, last ? "SELECT id FROM chunks WHERE embedding IS NOT NULL ORDER BY id DESC LIMIT 1"
                                   : "SELECT id FROM chunks WHERE embedding IS NOT NULL ORDER BY id LIMIT 1");
  if (!query.executeStep()) throw std::runtime_error("no vector");
  return query.getColumn(0).getInt64();
}

}  // namespace

std::optional<VectorIndex> read_in_parts(SQLite::Database& db, std::size_t rows) {
  const char* file = sqlite3_db_filename(db.getHandle(), "main");
  const std::size_t parts = std::min(rows / kRowsPerPart, runtime::usable_cores());
  if (!file || !*file || parts < 2) return std::nullopt;
  std::size_t dim = 0;
  std::vector<std::int64_t> bounds;  // part k reads ids in [bounds[k], bounds[k + 1])
  std::vector<std::size_t> firsts;   // and writes rows from firsts[k] on
  try {
    // Every vector must have the length of the first one (the parts check): anything else is
    // the single pass's to decide (which length wins, which rows are left out).
    SQLite::Statement length(db,
                             "SELECT length(embedding) FROM chunks WHERE embedding IS NOT NULL ORDER BY id LIMIT 1");
    if (!length.executeStep() || length.getColumn(0).getInt64() < 4) return std::nullopt;
    dim = static_cast<std::size_t>(length.getColumn(0).getInt64() / 4);
    const std::int64_t first = first_or_last_id(db, false), last = first_or_last_id(db, true);
    SQLite::Statement count(db, "SELECT count(*) FROM chunks WHERE embedding IS NOT NULL AND id >= ?1 AND id < ?2");
    std::size_t counted = 0;
    for (std::size_t k = 0; k <= parts; ++k) {
      bounds.push_back(
          k == parts ? last + 1 : first + static_cast<std::int64_t>(static_cast<double>(last + 1 - first) * k / parts));
      if (k == 0) continue;
      count.reset();
      count.bind(1, static_cast<int64_t>(bounds[k - 1]));
      count.bind(2, static_cast<int64_t>(bounds[k]));
      count.executeStep();
      firsts.push_back(counted);
      counted += static_cast<std::size_t>(count.getColumn(0).getInt64());
    }
    if (counted != rows) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }

  VectorIndex index;
  index.begin_load_at(rows, dim);
  std::atomic<bool> whole{true};
  const Access access = reading_access(db);
  auto read_part = [&](std::size_t k) {
    try {
      auto part = open_connection(file, access);
      part.setBusyTimeout(kBusyTimeoutMs);
      part.exec("BEGIN");
      SQLite::Statement query(part,
                              "SELECT id, embedding FROM chunks WHERE embedding IS NOT NULL AND id >= ?1 "
                              "AND id < ?2 ORDER BY id");
      query.bind(1, static_cast<int64_t>(bounds[k]));
      query.bind(2, static_cast<int64_t>(bounds[k + 1]));
      std::size_t row = firsts[k];
      const std::size_t end = k + 1 < firsts.size() ? firsts[k + 1] : rows;
      while (query.executeStep()) {
        auto blob = query.getColumn(1);
        // What another connection wrote since the count: the single pass reads it instead.
        if (row == end || blob.getType() != SQLite::BLOB || static_cast<std::size_t>(blob.getBytes()) / 4 != dim) {
          whole = false;
          return;
        }
        index.load_row_at(row++, query.getColumn(0).getInt64(), blob.getBlob());
      }
      if (row != end) whole = false;
    } catch (const std::exception&) {
      whole = false;
    }
  };
  runtime::run_parts(runtime::Runtime::shared().blocking(), parts, read_part);
  if (!whole) return std::nullopt;
  index.end_load_at();
  return index;
}

}  // namespace narv::graph::vector_load

namespace narv::graph {

PondStore::FloatRead PondStore::read_floats(bool may_read_in_parts) {
  FloatRead out;
  // Counting is cheap (an index) and spares the copies of a growing array. The passages with
  // a vector have an index of their own, so a pond without vectors reserves nothing and reads
  // no passage; a file opened read-only before it got that index counts every passage instead.
  bool listed = db_->execAndGet(
                       "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = "
                       "'chunks_embedded'")
                    .getInt64() != 0;
  const auto rows = static_cast<std::size_t>(
      db_->execAndGet(listed ? "SELECT COUNT(*) FROM chunks WHERE embedding IS NOT NULL"
                             : "SELECT COUNT(*) FROM chunks")
          .getInt64());
  // Many vectors are read side by side when what the connection sees is what is committed.
  if (listed && may_read_in_parts && rows >= 2 * vector_load::kRowsPerPart) {
    if (auto read = vector_load::read_in_parts(*db_, rows)) {
      out.index = std::move(*read);
      return out;
    }
  }
  out.index.reserve_rows(rows);
  // Row order decides which length is the index's dimension: the first row with a vector.
  SQLite::Statement query(*db_, "SELECT id, embedding FROM chunks WHERE embedding IS NOT NULL ORDER BY id");
  while (query.executeStep()) {
    auto id = sql::read_i64(query, 0);
    auto blob = query.getColumn(1);
    if (blob.getType() != SQLite::BLOB) sql::fail_column_type(query, 1);
    auto bytes = static_cast<std::size_t>(blob.getBytes());
    if (out.index.load_row(id, blob.getBlob(), bytes)) continue;
    if (bytes >= 4) out.other_lengths.emplace_back(id, vectors::from_blob(blob.getBlob(), bytes));
    else out.without_floats.push_back(id);
  }
  return out;
}

VectorIndex PondStore::read_index(const HeldConnection& connection) {
  return sql::translated([&] {
    changed_elsewhere(connection);  // read before the rows: a commit in between only costs a reload
    sqlite3* handle = connection.handle();
    // Inside a write batch the file holds writes that other connections (the floats' own) can't
    // see yet: the vectors are read themselves.
    const bool committed = sqlite3_get_autocommit(handle) != 0;
    if (stored_vectors_ && committed) {
      auto stored = vector_blocks::load(*db_, stored_vectors_);
      if (stored && stored->tidy) {
        shape_ = {stored->index.dim(), stored->foreign};
        return std::move(stored->index);
      }
      if (auto rewritten = rewrite_vector_blocks()) return std::move(*rewritten);
      if (stored) {
        shape_ = {stored->index.dim(), stored->foreign};
        return std::move(stored->index);
      }
    }
    auto read = read_floats(committed);
    shape_ = {read.index.dim(), !read.other_lengths.empty()};
    return std::move(read.index);
  });
}

std::optional<VectorIndex> PondStore::rewrite_vector_blocks() {
  sqlite3* handle = db_->getHandle();
  if (sqlite3_db_readonly(handle, "main") != 0) return std::nullopt;
  // Under the write lock, so that no other process's write comes between what is read and what
  // is written; a file another process is writing keeps its blocks until the next opening.
  db_->setBusyTimeout(kCheckpointWaitMs);
  int begun = sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  db_->setBusyTimeout(kBusyTimeoutMs);
  if (begun != SQLITE_OK) return std::nullopt;
  try {
    std::optional<VectorIndex> out;
    if (auto stored = vector_blocks::read(*db_, stored_vectors_); stored && !stored->foreign) {
      vector_blocks::rewrite(*db_, stored->index, {}, stored->without_floats);
      shape_ = {stored->index.dim(), false};
      out = std::move(stored->index);
    } else {
      // Nothing is written yet, so what the transaction sees is what is committed.
      auto read = read_floats(true);
      vector_blocks::rewrite(*db_, read.index, read.other_lengths, read.without_floats);
      shape_ = {read.index.dim(), !read.other_lengths.empty()};
      out = std::move(read.index);
    }
    db_->exec("COMMIT");
    return out;
  } catch (...) {
    sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
    // Kept as they were: a load reads them, or the vectors, as before.
    return std::nullopt;
  }
}

}  // namespace narv::graph
