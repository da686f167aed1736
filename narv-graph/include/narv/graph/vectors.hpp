#pragma once
// Embeddings: their blob form in pond files (IEEE 32-bit floats, little-endian, no header) and
// the in-memory index that nearest-neighbour queries scan.
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The allocator of the index's float array: large blocks are asked for in huge pages (a load of
// 100,000 vectors otherwise spends most of its time faulting in 4 KiB pages), and elements are
// left uninitialised when added (they are always overwritten at once).
void* allocate_bytes(std::size_t bytes);
void deallocate_bytes(void* p, std::size_t bytes);

template <class T>
struct BulkAllocator {
  using value_type = T;
  BulkAllocator() = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_bytes(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { deallocate_bytes(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
  friend bool operator==(const BulkAllocator&, const BulkAllocator&) { return true; }
};

}  // namespace vectors

struct Similarity {
  std::int64_t chunk_id = 0;
  float similarity = 0;
  friend bool operator==(const Similarity&, const Similarity&) = default;
};

// The pond's embeddings in memory: one contiguous array of rows of `dim` floats, row i belonging
// to ids()[i], and their 8-bit codes, through which a query scores exactly only the rows that can
// still be among its best. Rows are kept in no particular order; queries break ties by chunk id,
// which is the order a load from the file gives, so an index kept up to date row by row answers
// exactly as one loaded afresh.
class VectorIndex {
 public:
  std::size_t dim() const { return dim_; }  // 0 while empty
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  const std::vector<std::int64_t>& ids() const { return ids_; }
  std::span<const float> values() const { return values_; }
  bool contains(std::int64_t chunk_id) const { return rows_.count(chunk_id) != 0; }
  // The stored vector of a chunk; empty when the chunk is not in the index.
  std::span<const float> vector_of(std::int64_t chunk_id) const;
  // Bytes held by the index (ids, values, codes and the id lookup).
  std::size_t memory_bytes() const;

  // Room for this many rows, taken once the dimension is known (a load knows how many passages
  // the file has, not how long their vectors are).
  void reserve_rows(std::size_t rows);
  // Makes room for `more` rows beyond those held, growing at least twofold when it grows, so
  // that rows added one at a time move the array once rather than at every doubling.
  void reserve_more(std::size_t more);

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

  // Sets the vector of a chunk, adding its row when missing. The length must be `dim`, or the
  // index empty (the length then becomes `dim`).
  void upsert(std::int64_t chunk_id, std::span<const float> vector);
  // Removes a chunk's row if present; the index becomes dimensionless when its last row goes.
  void erase(std::int64_t chunk_id);

  // Up to k chunks, most similar first (dot product; IEEE total order; ties by chunk id, lowest
  // first). Empty when the index is empty or the query's length is not `dim`. Exactly what
  // scoring every row would give.
  std::vector<Similarity> nearest(std::span<const float> query, std::size_t k) const;
  // The same, scoring every row: what `nearest` must always agree with.
  std::vector<Similarity> nearest_by_full_scan(std::span<const float> query, std::size_t k) const;

 private:
  std::size_t add_row(std::int64_t chunk_id);
  void set_dim(std::size_t dim);
  std::vector<Similarity> best_of(std::span<const float> query, std::size_t k,
                                  const std::vector<std::uint32_t>* rows) const;
  std::vector<std::int64_t> ids_;
  std::vector<float, vectors::BulkAllocator<float>> values_;
  std::size_t dim_ = 0;
  std::size_t reserved_rows_ = 0;
  std::unordered_map<std::int64_t, std::size_t> rows_;
  vectors::Codes codes_;
};

}  // namespace narv::graph
