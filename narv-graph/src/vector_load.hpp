#pragma once
// Reading a large pond's vectors on several processors at once: each reads a range of chunk
// ids on a read-only connection of its own and writes its rows straight into their places in
// the index.
#include <cstddef>
#include <optional>

#include "narv/graph/vectors.hpp"

namespace SQLite {
class Database;
}

namespace narv::graph::vector_load {

// The stored vectors worth reading in parts: below this, one pass is as quick.
inline constexpr std::size_t kRowsPerPart = 65536;

// The index a single pass over "SELECT id, embedding FROM chunks WHERE embedding IS NOT NULL
// ORDER BY id" would build from `db`'s file, which must have the index of passages with a vector
// and no transaction open on `db` (so that what is committed is what `db` sees). `rows` is the
// number of stored vectors. None when the pass would have to decide (a vector of another length
// than the first, or one too short to fix the length), when another connection changed the
// vectors while they were read, or when the file can't be read so: the single pass then runs.
// Throws only what the allocation of the index throws.
std::optional<VectorIndex> read_in_parts(SQLite::Database& db, std::size_t rows);

}  // namespace narv::graph::vector_load
