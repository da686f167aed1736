#pragma once
// Readable failure messages for the graph records the finding steps give.
#include <ostream>

#include "narv/graph/graph.hpp"

namespace narv::graph {
inline void PrintTo(const FoundEntity& e, std::ostream* os) { *os << e.type << " \"" << e.name << "\""; }
inline void PrintTo(const FoundRelation& r, std::ostream* os) {
  *os << "\"" << r.source << "\" " << r.type << " \"" << r.target << "\"";
}
}  // namespace narv::graph
