// A pond's vectors in memory: the store's writes sealed in the order they commit and applied to
// the copy in that order, and the searches that read it.
#include "narv/graph/vector_copy.hpp"

#include <algorithm>
#include <mutex>

#include "held_connection.hpp"
#include "narv/graph/store.hpp"
#include "sql.hpp"

namespace narv::graph {

void VectorCopy::apply(Change change) {
  std::unique_lock lock(lock_);
  auto number = change.number;
  waiting_.emplace(number, std::move(change));
  while (!waiting_.empty() && waiting_.begin()->first == applied_ + 1) {
    auto& next = waiting_.begin()->second;
    if (next.replacement) index_ = std::move(*next.replacement);
    // A large document's vectors are held twice here at most: the index grows once, and each
    // row handed over is let go as soon as it is copied in.
    index_.reserve_more(std::max(next.rows.size(), next.room), next.source != nullptr);
    for (auto& [id, vector] : next.rows) {
      if (vector.empty()) index_.erase(id);
      else if (next.source) index_.upsert_in_source(id, vector, next.source);
      else index_.upsert(id, vector);
      std::vector<float>().swap(vector);
    }
    waiting_.erase(waiting_.begin());
    ++applied_;
  }
  applied_changed_.notify_all();
  applied_changed_.wait(lock, [&] { return applied_ >= number; });
}

std::vector<Similarity> VectorCopy::nearest(std::span<const float> vector, std::size_t k) const {
  std::shared_lock lock(lock_);
  return index_.nearest(vector, k);
}

void VectorCopy::read(const std::function<void(const VectorIndex&)>& read) const {
  std::shared_lock lock(lock_);
  read(index_);
}

bool PondStore::admit(const HeldConnection&, const std::vector<std::size_t>& lengths) {
  if (shape_.foreign) return false;
  std::size_t dim = shape_.dim;
  for (auto n : lengths) {
    if (n == 0) continue;
    if (dim == 0) dim = n;
    if (n != dim) return false;
  }
  shape_.dim = dim;
  return true;
}

bool PondStore::changed_elsewhere(const HeldConnection& connection) {
  auto version = sql::translated([&] { return connection.db().execAndGet("PRAGMA data_version").getInt64(); });
  bool changed = version != data_version_;
  data_version_ = version;
  return changed;
}

std::exception_ptr PondStore::seal(const HeldConnection& connection, IndexChange& change, bool row_by_row) {
  std::exception_ptr failure;
  try {
    if (row_by_row && changed_elsewhere(connection)) row_by_row = false;
  } catch (...) {
    row_by_row = false;
  }
  if (!row_by_row) {
    change.rows.clear();
    try {
      change.replacement = read_index(connection);
    } catch (...) {
      // The write stands but the index keeps its old rows: reload in full next time.
      failure = std::current_exception();
      shape_.foreign = true;
    }
  }
  change.number = ++sealed_;
  return failure;
}

void PondStore::publish(IndexChange change) { vectors_.apply(std::move(change)); }

void PondStore::load_vectors() {
  IndexChange change;
  {
    auto connection = lock_connection();
    change.replacement = read_index(connection);
    seal(connection, change, true);
  }
  publish(std::move(change));
}

std::vector<Similarity> PondStore::nearest(std::span<const float> vector, std::size_t k) const {
  return vectors_.nearest(vector, k);
}

void PondStore::read_vectors(const std::function<void(const VectorIndex&)>& read) const { vectors_.read(read); }

}  // namespace narv::graph
