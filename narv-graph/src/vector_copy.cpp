// Applies a pond's vector changes to its copy in memory in the order they were sealed.
#include "narv/graph/vector_copy.hpp"

#include <algorithm>
#include <mutex>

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
    index_.reserve_more(std::max(next.rows.size(), next.room));
    for (auto& [id, vector] : next.rows) {
      if (vector.empty()) index_.erase(id);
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

}  // namespace narv::graph
