#pragma once
// Embeddings: their blob form in pond files (IEEE 32-bit floats, little-endian, no header) and
// the in-memory index that nearest-neighbour queries scan.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "narv/graph/bulk_allocator.hpp"
#include "narv/graph/vector_codes.hpp"

namespace narv::graph {

namespace vectors {

std::vector<unsigned char> to_blob(std::span<const float> vector);
// length / 4 floats; 1 to 3 trailing bytes are ignored.
std::vector<float> from_blob(const void* bytes, std::size_t size);

// The dot product, summed in eight interleaved partial sums that are then added pairwise (the
// compiler turns this into vector instructions on any x86-64). Every row and query of an index
// is scored by this one function, so equal inputs always give equal scores.
float dot(const float* a, const float* b, std::size_t n);

// A key whose integer order is the IEEE total order of floats (-NaN < -inf < ... < -0 < +0 <
// ... < +inf < +NaN).
std::int32_t total_order_key(float value);

}  // namespace vectors

struct Similarity {
  std::int64_t chunk_id = 0;
  float similarity = 0;
  friend bool operator==(const Similarity&, const Similarity&) = default;
};

// Where an index finds the vectors of the rows it does not hold in memory: the pond file they
// were loaded from.
class VectorSource {
 public:
  virtual ~VectorSource() = default;
  // Writes the vector of ids[i] into out + i * dim and sets found[i] when that chunk is stored
  // with a vector of `dim` floats; the others' places are left as they are. Throws StoreError.
  virtual void read(std::span<const std::int64_t> ids, std::size_t dim, float* out, std::vector<char>& found) const = 0;
};

// The pond's embeddings: their 8-bit codes for every row, through which a query scores exactly
// only the rows that can still be among its best, and the float rows, held in memory for the
// rows written or read as floats and read from a `VectorSource` for the rows loaded from their
// stored codes (a query needs the floats of a few rows only). Rows are kept in no particular
// order; queries break ties by chunk id, so an index kept up to date row by row answers exactly
// as one loaded afresh, and one holding its floats as one reading them.
class VectorIndex {
 public:
  std::size_t dim() const { return dim_; }  // 0 while empty
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  const std::vector<std::int64_t>& ids() const { return ids_; }
  bool contains(std::int64_t chunk_id) const { return find_row(chunk_id) != kNoRow; }
  // The vector of a chunk, from memory or its source; empty when the chunk is not in the index
  // (or its source no longer has it). Throws what the source throws.
  std::vector<float> vector_of(std::int64_t chunk_id) const;
  // How many rows hold their floats in memory.
  std::size_t rows_in_memory() const { return slot_rows_.size(); }
  // Bytes held by the index (ids, values, codes and the id lookup).
  std::size_t memory_bytes() const;

  // Room for this many rows, taken once the dimension is known (a load knows how many passages
  // the file has, not how long their vectors are).
  void reserve_rows(std::size_t rows);
  // Makes room for `more` rows beyond those held, growing at least twofold when it grows, so
  // that rows added one at a time move the array once rather than at every doubling; with
  // `in_source`, for rows whose floats stay in the source (upsert_in_source): no room for floats.
  void reserve_more(std::size_t more, bool in_source = false);

  // A row as a load from the file takes it: the first row of at least one float fixes `dim`;
  // rows of another length (or of none) are left out. Gives whether the row was taken.
  bool load_row(std::int64_t chunk_id, const void* blob, std::size_t bytes);

  // A load written side by side by several threads: room for exactly `rows` rows of `dim`
  // floats (what the index held is dropped), each of which is then written once with
  // load_row_at, distinct rows from any thread, before end_load_at makes them searchable. Row i
  // must have the i-th lowest chunk id of all, as a load from the file gives them.
  void begin_load_at(std::size_t rows, std::size_t dim);
  // `blob` holds dim() little-endian floats.
  void load_row_at(std::size_t row, std::int64_t chunk_id, const void* blob);
  void end_load_at();

  // A load of stored codes (see vectors::Codes' entries) whose floats stay in `source`: what the
  // index held is dropped, rows of `dim` floats are added in any order, and end_stored_load puts
  // them in chunk id order. It gives false when a chunk came twice (the index is then unfit).
  void begin_stored_load(std::size_t dim, std::size_t rows, std::shared_ptr<const VectorSource> source);
  void load_stored_row(std::int64_t chunk_id, const std::uint8_t* entry);
  bool end_stored_load();
  // Writes the stored entry of every row, in row order, as `write(chunk id, entry)`.
  void for_each_entry(const std::function<void(std::int64_t, const std::uint8_t*)>& write) const;

  // Sets the vector of a chunk, adding its row when missing. The length must be `dim`, or the
  // index empty (the length then becomes `dim`).
  void upsert(std::int64_t chunk_id, std::span<const float> vector);
  // The same for a chunk whose floats `source` holds (the file they were just committed to): the
  // index takes its codes and leaves its floats there, as a load of stored codes does. An index
  // that reads another source holds the floats in memory, as upsert does.
  void upsert_in_source(std::int64_t chunk_id, std::span<const float> vector,
                        const std::shared_ptr<const VectorSource>& source);
  // Removes a chunk's row if present; the index becomes dimensionless when its last row goes.
  void erase(std::int64_t chunk_id);

  // Up to k chunks, most similar first (dot product; IEEE total order; ties by chunk id, lowest
  // first). Empty when the index is empty or the query's length is not `dim`. Exactly what
  // scoring every row would give. Throws what the source throws.
  std::vector<Similarity> nearest(std::span<const float> query, std::size_t k) const;
  // The same, scoring every row: what `nearest` must always agree with.
  std::vector<Similarity> nearest_by_full_scan(std::span<const float> query, std::size_t k) const;

 private:
  static constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);
  static constexpr std::uint32_t kInSource = static_cast<std::uint32_t>(-1);
  std::size_t find_row(std::int64_t chunk_id) const;
  // Builds the lookup of rows by chunk id, which a stored load leaves to the first change.
  void index_rows();
  // A new row, its floats held in memory unless `in_source`.
  std::size_t add_row(std::int64_t chunk_id, bool in_source = false);
  // Sets a row's vector: its floats held in memory, or left in the source.
  void set_row(std::int64_t chunk_id, std::span<const float> vector, bool in_source);
  // Room for `rows` rows, of which `float_rows` hold their floats in memory.
  void reserve(std::size_t rows, std::size_t float_rows);
  // Gives a row held in its source a place for its floats in memory.
  float* hold_in_memory(std::size_t row);
  void release_slot(std::size_t row);
  void set_dim(std::size_t dim);
  std::vector<Similarity> best_of(std::span<const float> query, std::size_t k,
                                  const std::vector<std::uint32_t>* rows) const;
  std::vector<std::int64_t> ids_;
  // Per row: where its floats are in values_ (a slot), or kInSource.
  std::vector<std::uint32_t> slots_;
  // Per slot: its row.
  std::vector<std::uint32_t> slot_rows_;
  std::vector<float, vectors::BulkAllocator<float>> values_;
  std::size_t dim_ = 0;
  std::size_t reserved_rows_ = 0;
  std::size_t reserved_float_rows_ = 0;
  // Built unless the index was just loaded from stored codes, when the ids are in order.
  std::unordered_map<std::int64_t, std::size_t> rows_;
  bool rows_indexed_ = true;
  vectors::Codes codes_;
  std::shared_ptr<const VectorSource> source_;
};

}  // namespace narv::graph
