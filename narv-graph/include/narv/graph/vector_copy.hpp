#pragma once
// The copy of a pond's vectors in memory that searches read, behind a lock of its own. Writes
// seal their changes in the order they commit, under the connection lock, but hand them over
// after releasing it, so changes may arrive out of order: each is applied only once all those
// sealed before it are, and the one handing it over waits until it is.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "narv/graph/vectors.hpp"

namespace narv::graph {

class VectorCopy {
 public:
  // What one write did to the vectors, numbered from 1 in the order writes committed.
  struct Change {
    std::uint64_t number = 0;
    // Rows set, in order; an empty vector removes the chunk's row.
    std::vector<std::pair<std::int64_t, std::vector<float>>> rows;
    std::optional<VectorIndex> replacement;  // a whole new index instead
    // Rows to make room for at once: the vectors of a spooled save, which follow a slice at a
    // time, so that the index moves once rather than at each doubling.
    std::size_t room = 0;
    // Where the rows' floats are, committed, when the index is to hold only their codes: a
    // spooled save's vectors would otherwise be held whole, four times their codes' size.
    std::shared_ptr<const VectorSource> source;
  };

  // Applies the changes handed over in the order of their numbers and returns once this one is
  // applied.
  void apply(Change change);
  std::vector<Similarity> nearest(std::span<const float> vector, std::size_t k) const;
  // `read` runs under the lock: it must not call back into the store nor wait on anything.
  void read(const std::function<void(const VectorIndex&)>& read) const;

 private:
  mutable std::shared_mutex lock_;
  std::condition_variable_any applied_changed_;
  VectorIndex index_;
  std::uint64_t applied_ = 0;
  std::map<std::uint64_t, Change> waiting_;
};

}  // namespace narv::graph
