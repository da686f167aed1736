/*
 * Keeps one embedding vector per chunk id and finds the ids whose vectors have the highest dot
 * product with a query. A row number ties together `ids_`, `slots_` and `codes_`, while a row's
 * floats are either in `values_`, at the slot that `slots_` names, or left in `source_` and read
 * when needed. Rows arrive through one of three loads (one by one, at fixed places, or as stored
 * codes without floats) and change later through `set_row` and `erase`, which must keep those
 * arrays in step. A search asks `codes_` for candidate rows and then scores their exact floats in
 * `best_of`.
 */
#include "narv/graph/vectors.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <limits>

namespace narv::graph {
namespace vectors {

// Blobs hold four bytes per number, and the bit casts below take those bytes to be an IEEE float.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

namespace {

// `count` is in floats, so `bytes` must have 4 * `count` readable bytes. They are read bytewise or
// by memcpy because a blob need not be aligned for floats.
void copy_little_endian(float* out, const unsigned char* bytes, std::size_t count) {
  // An empty row has no storage: memcpy must not see its null pointer.
  if (count == 0) return;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, bytes, count * 4);
  } else {
    // The lowest byte comes first: 00 00 80 3F gives the word 0x3F800000, which is 1.0.
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t word = std::uint32_t(bytes[4 * i]) | std::uint32_t(bytes[4 * i + 1]) << 8 |
                           std::uint32_t(bytes[4 * i + 2]) << 16 | std::uint32_t(bytes[4 * i + 3]) << 24;
      out[i] = std::bit_cast<float>(word);
    }
  }
}

}  // namespace

std::vector<unsigned char> to_blob(std::span<const float> vector) {
  std::vector<unsigned char> out(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto word = std::bit_cast<std::uint32_t>(vector[i]);
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<unsigned char>(word >> (8 * b));
  }
  return out;
}

// A tail shorter than four bytes is dropped: 10 bytes give two floats.
std::vector<float> from_blob(const void* bytes, std::size_t size) {
  std::vector<float> out(size / 4);
  copy_little_endian(out.data(), static_cast<const unsigned char*>(bytes), out.size());
  return out;
}

// Float addition is not associative, so the eight running sums and the order they are joined in
// are part of the result: another grouping can change the last bits and with them the order of
// near ties. With `n` = 19 the first loop takes elements 0 to 15 and the last loop adds 16 to 18.
float dot(const float* a, const float* b, std::size_t n) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) s[j] += a[i + j] * b[i + j];
  float sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Maps floats to integers that compare in the same order. Negative floats grow in magnitude as
// their bits grow, so for them the shifted sign gives the mask 0x7FFFFFFF and the XOR reverses
// their order; for the others the mask is 0. Thus -0.0 gets -1 and +0.0 gets 0, and even a NaN has
// a fixed place, which a plain float comparison would not give the heap.
std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace vectors

// Until `rows_` is built the search is binary and needs `ids_` in ascending order, which
// `end_stored_load` establishes; between `begin_stored_load` and that call its answer can't be
// relied on.
std::size_t VectorIndex::find_row(std::int64_t chunk_id) const {
  if (rows_indexed_) {
    auto found = rows_.find(chunk_id);
    return found == rows_.end() ? kNoRow : found->second;
  }
  auto found = std::lower_bound(ids_.begin(), ids_.end(), chunk_id);
  return found != ids_.end() && *found == chunk_id ? static_cast<std::size_t>(found - ids_.begin()) : kNoRow;
}

// Must run before a change that can break the ascending order of `ids_`, since `find_row` then
// needs the map.
void VectorIndex::index_rows() {
  if (rows_indexed_) return;
  rows_.reserve(std::max(ids_.size(), reserved_rows_));
  for (std::size_t row = 0; row < ids_.size(); ++row) rows_.emplace(ids_[row], row);
  rows_indexed_ = true;
}

std::vector<float> VectorIndex::vector_of(std::int64_t chunk_id) const {
  std::size_t row = find_row(chunk_id);
  if (row == kNoRow) return {};
  if (slots_[row] != kInSource) {
    const float* values = values_.data() + std::size_t{slots_[row]} * dim_;
    return {values, values + dim_};
  }
  // The floats are not in memory, so this one row is read from the source. An empty result means
  // either an unknown id or a row that the source did not find.
  std::vector<float> out(dim_);
  std::vector<char> found(1, 0);
  source_->read({&ids_[row], 1}, dim_, out.data(), found);
  if (!found[0]) out.clear();
  return out;
}

// An estimate: the arrays count by capacity, and each map entry is charged 16 bytes beyond its
// pair. What `source_` holds is left out.
std::size_t VectorIndex::memory_bytes() const {
  return ids_.capacity() * sizeof(std::int64_t) + (slots_.capacity() + slot_rows_.capacity()) * sizeof(std::uint32_t) +
         values_.capacity() * sizeof(float) + codes_.memory_bytes() + rows_.bucket_count() * sizeof(void*) +
         rows_.size() * (sizeof(std::pair<std::int64_t, std::size_t>) + 16);
}

// Leaves `codes_` one row short: the caller must append the code, or later codes would belong to
// the wrong rows. The row starts as `kInSource` so that `hold_in_memory` sees it has no slot yet.
std::size_t VectorIndex::add_row(std::int64_t chunk_id, bool in_source) {
  index_rows();
  std::size_t row = ids_.size();
  ids_.push_back(chunk_id);
  slots_.push_back(kInSource);
  if (!in_source) hold_in_memory(row);
  rows_.emplace(chunk_id, row);
  return row;
}

// Gives the row a slot at the end of `values_` unless it has one. Growing `values_` may move it,
// so pointers taken before this call must not be used after it.
float* VectorIndex::hold_in_memory(std::size_t row) {
  if (slots_[row] == kInSource) {
    slots_[row] = static_cast<std::uint32_t>(slot_rows_.size());
    slot_rows_.push_back(static_cast<std::uint32_t>(row));
    values_.resize(values_.size() + dim_);
  }
  return values_.data() + std::size_t{slots_[row]} * dim_;
}

// The last slot moves into the row's, so the values stay one array without holes.
void VectorIndex::release_slot(std::size_t row) {
  const std::uint32_t slot = slots_[row];
  if (slot == kInSource) return;
  const std::size_t last = slot_rows_.size() - 1;
  // With `slot_rows_` {4, 7, 9}, releasing row 4 copies slot 2 over slot 0, points row 9 at slot 0
  // and leaves {9, 7}. Both directions of the link must change together.
  if (slot != last) {
    std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(last * dim_), dim_,
                values_.begin() + static_cast<std::ptrdiff_t>(std::size_t{slot} * dim_));
    slot_rows_[slot] = slot_rows_[last];
    slots_[slot_rows_[slot]] = slot;
  }
  slot_rows_.pop_back();
  values_.resize(last * dim_);
  slots_[row] = kInSource;
}

// A length of 0 means that none is fixed yet. Room for floats depends on the length, so a
// reservation made earlier is only remembered and takes effect here.
void VectorIndex::set_dim(std::size_t dim) {
  dim_ = dim;
  codes_.reset(dim);
  if (dim_ == 0) return;
  values_.reserve(reserved_float_rows_ * dim_);
  codes_.reserve(reserved_rows_);
}

void VectorIndex::reserve_rows(std::size_t rows) { reserve(rows, rows); }

void VectorIndex::reserve(std::size_t rows, std::size_t float_rows) {
  reserved_rows_ = rows;
  reserved_float_rows_ = float_rows;
  ids_.reserve(rows);
  slots_.reserve(rows);
  if (rows_indexed_) rows_.reserve(rows);
  if (dim_ == 0) return;
  // Rows whose floats are in the source stay there: only the others take room for floats.
  const std::size_t in_source = ids_.size() - slot_rows_.size();
  // The counts are unsigned, so the comparison keeps the subtraction from wrapping. For 100 float
  // rows with 60 in the source, room for 40 is taken.
  values_.reserve((float_rows > in_source ? float_rows - in_source : 0) * dim_);
  codes_.reserve(rows);
}

void VectorIndex::reserve_more(std::size_t more, bool in_source) {
  const std::size_t needed = ids_.size() + more;
  if (needed <= std::max(ids_.capacity(), reserved_rows_)) return;
  // At least doubling keeps repeated small additions from reallocating each time: 1000 full rows
  // and one more reserve 2000. For rows that stay in the source, the float count remains at the
  // present rows.
  const std::size_t rows = std::max(needed, 2 * ids_.size());
  reserve(rows, in_source ? ids_.size() : rows);
}

// The first blob of at least four bytes fixes the length. Blobs of another length and ids already
// present are refused with false, and the index keeps its rows.
bool VectorIndex::load_row(std::int64_t chunk_id, const void* blob, std::size_t bytes) {
  std::size_t n = bytes / 4;
  if (dim_ == 0 && n != 0) set_dim(n);
  if (n == 0 || n != dim_ || contains(chunk_id)) return false;
  std::size_t row = add_row(chunk_id);
  // Taken after `add_row`, which may have moved `values_`.
  float* values = values_.data() + std::size_t{slots_[row]} * dim_;
  vectors::copy_little_endian(values, static_cast<const unsigned char*>(blob), n);
  codes_.push_back({values, dim_});
  return true;
}

void VectorIndex::begin_load_at(std::size_t rows, std::size_t dim) {
  ids_.clear();
  rows_.clear();
  // Set while `rows_` is still empty, so `index_rows` won't build the map from ids not yet
  // written; lookups find nothing until `end_load_at`.
  rows_indexed_ = true;
  values_.clear();
  source_.reset();
  reserved_rows_ = reserved_float_rows_ = rows;
  set_dim(dim);
  ids_.resize(rows);
  slots_.resize(rows);
  slot_rows_.resize(rows);
  for (std::size_t row = 0; row < rows; ++row) slots_[row] = slot_rows_[row] = static_cast<std::uint32_t>(row);
  values_.resize(rows * dim);  // left uninitialised: every row is written
  codes_.resize(rows);
}

// Needs `row` below the announced count and a blob of `dim_` floats; neither is checked. The slot
// equals the row here, and `ids_` and `values_` don't grow, so different rows write to separate
// places in them.
void VectorIndex::load_row_at(std::size_t row, std::int64_t chunk_id, const void* blob) {
  ids_[row] = chunk_id;
  float* values = values_.data() + row * dim_;
  vectors::copy_little_endian(values, static_cast<const unsigned char*>(blob), dim_);
  codes_.assign(row, {values, dim_});
}

void VectorIndex::end_load_at() {
  rows_.reserve(ids_.size());
  for (std::size_t row = 0; row < ids_.size(); ++row) rows_.emplace(ids_[row], row);
}

void VectorIndex::begin_stored_load(std::size_t dim, std::size_t rows, std::shared_ptr<const VectorSource> source) {
  ids_.clear();
  slots_.clear();
  slot_rows_.clear();
  values_.clear();
  rows_.clear();
  rows_indexed_ = false;
  source_ = std::move(source);
  // Zeroed before `set_dim`, which would otherwise reserve floats for rows that stay in the
  // source.
  reserved_rows_ = reserved_float_rows_ = 0;
  set_dim(dim);
  ids_.reserve(rows);
  slots_.reserve(rows);
  codes_.reserve(rows);
}

void VectorIndex::load_stored_row(std::int64_t chunk_id, const std::uint8_t* entry) {
  ids_.push_back(chunk_id);
  slots_.push_back(kInSource);
  codes_.push_entry(entry);
}

// Puts the rows in the ascending order that `find_row` needs: ids {30, 10, 20} give `order` {1, 2,
// 0}, applied to ids and codes alike. `slots_` needs no reordering, as each loaded row has
// `kInSource`. Returns false when an id occurs twice, which sorting has made adjacent.
bool VectorIndex::end_stored_load() {
  if (!std::is_sorted(ids_.begin(), ids_.end())) {
    std::vector<std::size_t> order(ids_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids_[a] < ids_[b]; });
    std::vector<std::int64_t> ids(ids_.size());
    for (std::size_t i = 0; i < order.size(); ++i) ids[i] = ids_[order[i]];
    ids_ = std::move(ids);
    codes_.permute(order);
  }
  if (ids_.empty()) set_dim(0);
  return std::adjacent_find(ids_.begin(), ids_.end()) == ids_.end();
}

// One buffer serves all rows, so `write` must use or copy the entry before it returns.
void VectorIndex::for_each_entry(const std::function<void(std::int64_t, const std::uint8_t*)>& write) const {
  std::vector<std::uint8_t> entry(vectors::Codes::entry_size(dim_));
  for (std::size_t row = 0; row < ids_.size(); ++row) {
    codes_.entry_of(row, entry.data());
    write(ids_[row], entry.data());
  }
}

void VectorIndex::upsert(std::int64_t chunk_id, std::span<const float> vector) { set_row(chunk_id, vector, false); }

void VectorIndex::upsert_in_source(std::int64_t chunk_id, std::span<const float> vector,
                                   const std::shared_ptr<const VectorSource>& source) {
  // The index has a single source for all its rows. A vector from a different one is therefore
  // held in memory, unless the index is empty.
  const bool in_source = source && (!source_ || source_ == source || ids_.empty());
  set_row(chunk_id, vector, in_source);
  // Assigned last, so a vector refused by `set_row` leaves the source as it was.
  if (in_source) source_ = source;
}

void VectorIndex::set_row(std::int64_t chunk_id, std::span<const float> vector, bool in_source) {
  // A vector of another length would be written across its neighbours' rows; the store only
  // hands over vectors it has checked, so refusing here guards a broken caller.
  if (vector.empty() || (!ids_.empty() && vector.size() != dim_)) {
    throw std::invalid_argument("a vector's length differs from the index's");
  }
  if (ids_.empty()) set_dim(vector.size());
  index_rows();
  auto found = rows_.find(chunk_id);
  bool added = found == rows_.end();
  std::size_t row = added ? add_row(chunk_id, in_source) : found->second;
  // A row that had floats in memory gives up its slot; a new one has none, and the call does
  // nothing. In the other case a row formerly in the source gains a slot.
  if (in_source) release_slot(row);
  else std::copy(vector.begin(), vector.end(), hold_in_memory(row));
  if (added) codes_.push_back(vector);
  else codes_.assign(row, vector);
}

void VectorIndex::erase(std::int64_t chunk_id) {
  index_rows();
  auto found = rows_.find(chunk_id);
  if (found == rows_.end()) return;
  std::size_t row = found->second, last = ids_.size() - 1;
  rows_.erase(found);
  // Comes before the last row is moved, because releasing a slot may renumber the last row's own
  // slot.
  release_slot(row);
  // The last row fills the gap: erasing 5 from ids {5, 8, 9} leaves {9, 8}. Its slot's back link
  // and its map entry must follow it to the new row.
  if (row != last) {
    ids_[row] = ids_[last];
    slots_[row] = slots_[last];
    if (slots_[row] != kInSource) slot_rows_[slots_[row]] = static_cast<std::uint32_t>(row);
    rows_[ids_[row]] = row;
  }
  codes_.remove_by_moving_last(row);
  ids_.pop_back();
  slots_.pop_back();
  // An emptied index forgets its length and source, so the next vector may bring others.
  if (ids_.empty()) {
    set_dim(0);
    source_.reset();
  }
}

std::vector<Similarity> VectorIndex::nearest(std::span<const float> query, std::size_t k) const {
  if (dim_ == 0 || query.size() != dim_ || k == 0) return {};
  auto rows = codes_.candidates(query, k);
  // When `candidates` gives no list, each row is scored.
  return best_of(query, k, rows ? &*rows : nullptr);
}

std::vector<Similarity> VectorIndex::nearest_by_full_scan(std::span<const float> query, std::size_t k) const {
  if (dim_ == 0 || query.size() != dim_ || k == 0) return {};
  return best_of(query, k, nullptr);
}

namespace {
// Rows whose floats are read from the source at once: a full scan of a large index goes a
// bounded piece at a time.
constexpr std::size_t kRowsReadAtOnce = 4096;
}  // namespace

// Keeps at most `k` candidates in a heap. With `k` = 2 and similarities 0.9, 0.5 and 0.7, the
// third beats the front, 0.5, and replaces it. Equal keys go to the lower id, so the result does
// not depend on the order of the visits.
std::vector<Similarity> VectorIndex::best_of(std::span<const float> query, std::size_t k,
                                             const std::vector<std::uint32_t>* rows) const {
  struct Candidate {
    std::int32_t key;
    std::int64_t id;
    float similarity;
  };
  // "Less" means better, so the heap's front is the worst candidate kept.
  auto better = [](const Candidate& a, const Candidate& b) { return a.key != b.key ? a.key > b.key : a.id < b.id; };
  std::vector<Candidate> kept;
  kept.reserve(std::min(k, ids_.size()) + 1);
  auto score = [&](std::int64_t id, const float* values) {
    float s = vectors::dot(values, query.data(), dim_);
    Candidate c{vectors::total_order_key(s), id, s};
    if (kept.size() < k) {
      kept.push_back(c);
      std::push_heap(kept.begin(), kept.end(), better);
    } else if (better(c, kept.front())) {
      std::pop_heap(kept.begin(), kept.end(), better);
      kept.back() = c;
      std::push_heap(kept.begin(), kept.end(), better);
    }
  };
  // The rows whose floats are in the source are read together; a row the source no longer has
  // (its passage went since the index was loaded) is passed over, as a search passes over a
  // passage that went.
  std::vector<std::int64_t> from_source;
  std::vector<float> read;
  std::vector<char> found;
  auto score_from_source = [&] {
    if (from_source.empty()) return;
    read.resize(from_source.size() * dim_);
    // Cleared for each piece, so that a flag from the previous piece can't pass off stale floats
    // as read.
    found.assign(from_source.size(), 0);
    source_->read(from_source, dim_, read.data(), found);
    for (std::size_t i = 0; i < from_source.size(); ++i)
      if (found[i]) score(from_source[i], read.data() + i * dim_);
    from_source.clear();
  };
  auto visit = [&](std::size_t i) {
    if (slots_[i] != kInSource) return score(ids_[i], values_.data() + std::size_t{slots_[i]} * dim_);
    from_source.push_back(ids_[i]);
    if (from_source.size() == kRowsReadAtOnce) score_from_source();
  };
  // Which rows are scored changes nothing but the time: the best k under this total order are
  // the same whatever rows that cannot reach them are left out.
  if (rows) {
    for (auto i : *rows) visit(i);
  } else {
    for (std::size_t i = 0; i < ids_.size(); ++i) visit(i);
  }
  // Scores the last, partly filled piece: of 5000 rows in the source, 4096 are scored during the
  // visits and 904 here.
  score_from_source();
  // Sorting by `better` puts the best candidate first.
  std::sort_heap(kept.begin(), kept.end(), better);
  std::vector<Similarity> out;
  out.reserve(kept.size());
  for (const auto& c : kept) out.push_back({c.id, c.similarity});
  return out;
}

}  // namespace narv::graph
