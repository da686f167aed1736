#pragma once
// The read side of the entity graph: PondStore's query methods (declared in store.hpp) and the
// one record that needs the store's documents.
#include <cstdint>

#include "narv/graph/graph.hpp"
#include "narv/graph/store.hpp"

namespace narv::graph {

// How many passages of one document mention one entity.
struct DocumentLink {
  PondDocument document;
  std::int64_t entity = 0;
  std::int64_t count = 0;
  bool operator==(const DocumentLink&) const = default;
};

}  // namespace narv::graph
