#pragma once
// An 8-bit copy of a vector index's rows, kept beside the float rows so that a query reads a
// quarter of the bytes to find the few rows that can still be among its best. Each row and the
// query are scaled to integers of -127..127; their integer dot product is exact, and each row
// carries bounds on how far a score taken from its codes can lie from the score the float rows
// give. A query's candidates are every row whose upper bound reaches the k-th best lower bound:
// the exact scores of those rows alone then give exactly the best k that a full scan gives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "narv/graph/bulk_allocator.hpp"

namespace narv::graph::vectors {

// The integer dot product of two rows of codes; `n` is a multiple of `Codes::kLane`, and small
// enough that n * 127 * 127 fits in 32 bits.
std::int32_t dot_codes(const std::int8_t* a, const std::int8_t* b, std::size_t n);

class Codes {
 public:
  // Codes are stored in rows padded with zeros to a multiple of this, which the product ignores.
  static constexpr std::size_t kLane = 32;
  // Rows of codes read on one processor at least (a part's pass then outlasts the hand-over to
  // another processor many times), and the most processors one query takes.
  static constexpr std::size_t kRowsPerPart = 131072;
  static constexpr std::size_t kMostParts = 8;

  // A row's codes as a pond file keeps them (its "entry"): the bounds (a 32-bit float and two
  // 64-bit floats, little-endian) and then one signed byte per float of the row, unpadded. What
  // an entry says of its row depends on the row alone, so entries written once stay true for as
  // long as the row is unchanged.
  static constexpr std::size_t kEntryHeader = 20;
  static constexpr std::size_t entry_size(std::size_t dim) { return kEntryHeader + dim; }
  // Writes the entry of a row of any length (the row's length is the entry's).
  static void encode_entry(std::span<const float> values, std::uint8_t* out);

  // Empties the codes and sets the length of the float rows they stand for.
  void reset(std::size_t dim);
  void reserve(std::size_t rows);
  std::size_t size() const { return rows_.size(); }
  std::size_t memory_bytes() const;

  // Room for exactly this many rows, each of which must then be assigned (from any thread,
  // distinct rows).
  void resize(std::size_t rows);
  void push_back(std::span<const float> row);
  // Appends a row from its entry, which must be of this length.
  void push_entry(const std::uint8_t* entry);
  // Writes a row's entry.
  void entry_of(std::size_t row, std::uint8_t* out) const;
  void assign(std::size_t row, std::span<const float> values);
  // Moves the last row's codes over `row` and drops the last row (the index's own swap-remove).
  void remove_by_moving_last(std::size_t row);
  // Puts the rows in the order `order` gives (row i becomes what was row order[i]).
  void permute(const std::vector<std::size_t>& order);

  // The rows, in ascending order, whose exact score could be among the best k; nullopt when the
  // query cannot be bounded (a value that is not finite or is too large, or a zero query), the
  // rows are too long for the codes' 32-bit sums or there are no more of them than k, and every
  // row must then be scored exactly.
  std::optional<std::vector<std::uint32_t>> candidates(std::span<const float> query, std::size_t k) const;

 private:
  struct RowBound {
    float scale = 0;   // the row's value of one code step
    double codes = 0;  // scale times the codes' Euclidean length
    double rest = 0;   // the codes' error plus the float product's own rounding; infinite
                       // for a row that cannot be bounded, which is always a candidate
  };
  // The codes of `values` into out[0..stride), padded with zeros, and their bounds.
  static RowBound encode(std::span<const float> values, std::size_t stride, std::int8_t* out);

  // A query's codes and what bounds their error.
  struct Query {
    const std::int8_t* codes;
    float scale;
    double length, residual, absolute;
  };
  // What one pass over rows [begin, end) keeps: up to k best lower bounds, and the rows (with
  // their upper bounds) that may still reach the part's k-th best.
  struct PartScan {
    std::vector<double> best;
    std::vector<std::pair<std::uint32_t, double>> maybe;
  };
  PartScan scan(const Query& query, std::size_t begin, std::size_t end, std::size_t k) const;

  std::size_t dim_ = 0;
  std::size_t stride_ = 0;
  std::vector<std::int8_t, BulkAllocator<std::int8_t>> codes_;
  std::vector<RowBound, BulkAllocator<RowBound>> rows_;
};

}  // namespace narv::graph::vectors
