#pragma once
// The vectors' codes as a pond file keeps them, apart from the passages, so that a pond's index
// loads without reading its passages nor making their codes anew. They are kept in blocks of
// many chunks (`vector_blocks`: the chunk ids, 8 little-endian bytes each, and their entries,
// see vectors::Codes, all of one vector length), appended as writes come. Triggers on `chunks`
// record the entries that stopped holding (`vector_voids`): when a passage that had a vector is
// deleted or its vector changes, every entry of that chunk in the blocks written so far is void.
// So every stored vector has exactly one entry that holds, if each write that stores vectors
// appends theirs; a load that finds otherwise (a file from before the codes were kept, an
// imported one, one changed by hand) reads the vectors themselves.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "narv/graph/vectors.hpp"

namespace SQLite {
class Database;
}

namespace narv::graph::vector_blocks {

// The entries of one write's vectors, written as one block per vector length. A vector of no
// float has an entry too (of length 0): it is a stored vector that no index holds.
class Appender {
 public:
  void add(std::int64_t chunk_id, std::span<const float> vector);
  // The same for an entry already made (of a vector of `dim` floats).
  void add_entry(std::int64_t chunk_id, std::size_t dim, const std::uint8_t* entry);
  bool empty() const { return blocks_.empty(); }
  // Inside the write's transaction, after its statements that change `chunks` (their triggers
  // void the entries written before). Empties the appender. Throws StoreError.
  void write(SQLite::Database& db);

 private:
  struct Block {
    std::vector<std::uint8_t> chunks;
    std::vector<std::uint8_t> entries;
  };
  std::map<std::size_t, Block> blocks_;  // by vector length
};

struct Stored {
  VectorIndex index;
  bool foreign = false;                      // entries of another length than the index's were left out
  std::vector<std::int64_t> without_floats;  // the chunks whose stored vector holds no float
  bool tidy = true;                          // the blocks hold few void entries and few small blocks
};

// The index the blocks give, its floats left in `source`, read in one transaction (`db` must
// have none open); none when the blocks do not hold exactly one entry for each stored vector, or
// when the index would take another length than the first stored vector's. Throws StoreError.
std::optional<Stored> load(SQLite::Database& db, std::shared_ptr<const VectorSource> source);
// The same inside the caller's transaction.
std::optional<Stored> read(SQLite::Database& db, std::shared_ptr<const VectorSource> source);

// Replaces the blocks by ones made from `index`, which holds every stored vector but those of
// `other_lengths` and `without_floats` (vectors of no float), inside the caller's transaction.
// Throws StoreError.
void rewrite(SQLite::Database& db, const VectorIndex& index,
             const std::vector<std::pair<std::int64_t, std::vector<float>>>& other_lengths,
             const std::vector<std::int64_t>& without_floats);

// Drops every block and void, inside the caller's transaction: for vectors all cleared, and for
// a file from elsewhere, whose entries are made again from its vectors rather than trusted.
void clear(SQLite::Database& db);

}  // namespace narv::graph::vector_blocks
