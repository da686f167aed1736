#include "vector_load.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "narv/graph/connection.hpp"
#include "narv/platform/runtime.hpp"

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
  auto read_part = [&](std::size_t k) {
    try {
      auto part = open_connection(file, Access::ReadOnly);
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
