/*
 * Copies the vectors of the given ids from the chunks table into the caller's flat array,
 * rebinding one prepared statement per id; the mutex serializes readers, since they share that
 * statement and its connection.
 */
#include "stored_vectors.hpp"

#include "narv/graph/connection.hpp"
#include "sql.hpp"

namespace narv::graph {
StoredVectors::StoredVectors(std::filesystem::path file, Access access) : file_(std::move(file)), access_(access) {}

StoredVectors::~StoredVectors() {
  // The statement goes before the connection it was prepared on.
  query_.reset();
  db_.reset();
}

void StoredVectors::read(std::span<const std::int64_t> ids, std::size_t dim, float* out,
                         std::vector<char>& found) const {
  std::lock_guard lock(lock_);
  sql::translated([&] {
    if (!db_) {
      db_ = std::make_unique<SQLite::Database>(open_connection(file_, access_));
      db_->setBusyTimeout(kBusyTimeoutMs);
      query_ = std::make_unique<SQLite::Statement>(*db_, "SELECT embedding FROM chunks WHERE id = ?1");
    }
    // One snapshot for all of one search's rows.
    sql::in_one_snapshot(*db_, [&] {
      // The statement's read ends before the transaction does, however the reading ends.
      struct ResetAtEnd {
        SQLite::Statement& query;
        ~ResetAtEnd() { query.tryReset(); }
      } reset_at_end{*query_};
      // Id i fills out from i * dim: with dim 3, the third id lands in out[6] to out[8]. A missing
      // row, or a value of another type or dimension, leaves its floats and found[i] as the caller
      // set them.
      for (std::size_t i = 0; i < ids.size(); ++i) {
        query_->reset();
        query_->bind(1, static_cast<int64_t>(ids[i]));
        if (!query_->executeStep()) continue;
        auto blob = query_->getColumn(0);
        if (blob.getType() != SQLite::BLOB || static_cast<std::size_t>(blob.getBytes()) / 4 != dim) continue;
        auto floats = vectors::from_blob(blob.getBlob(), dim * 4);
        std::copy(floats.begin(), floats.end(), out + i * dim);
        found[i] = 1;
      }
    });
  });
}

}  // namespace narv::graph
