#include "narv/graph/vector_codes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <queue>

#include "narv/platform/runtime.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace narv::graph::vectors {

namespace {

constexpr int kCodeMax = 127;
// The longest padded row whose product of codes cannot pass a 32-bit sum; queries over longer
// rows score every row exactly.
constexpr std::size_t kLongest = std::numeric_limits<std::int32_t>::max() / (kCodeMax * kCodeMax);
// Values beyond this are scored exactly: below it no product or sum of a row of any length we
// hold comes near the float range, so the float product's rounding is bounded as below.
constexpr double kLargest = 4294967296.0;  // 2^32
// Rounding of the bounds' own arithmetic, in doubles, is far below this; it is added so that a
// bound never falls short by a rounding.
constexpr double kSlack = 1e-9;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The float product that scores a row (eight partial sums, then pairwise, then the tail) adds
// each term through at most n + 8 roundings, so it lies within (n + 8) * 2^-23 of the sum of the
// terms' magnitudes, which the rows' and query's lengths bound; gradual underflow adds at most
// 2^-150 a term.
double float_rounding(std::size_t n) { return static_cast<double>(n + 8) * std::ldexp(1.0, -23); }
double underflow(std::size_t n) { return static_cast<double>(n) * std::ldexp(1.0, -148); }

struct Scaled {
  float scale = 0;
  double residual_length = 0;  // the length of values minus scale * codes
  std::int64_t codes_square = 0;
  double length = 0;
  bool bounded = true;
};

// Writes the codes of `values` into out[0..values.size()) and says what they stand for.
Scaled scale_into(std::span<const float> values, std::int8_t* out) {
  Scaled s;
  double most = 0;
  for (float v : values) {
    if (!std::isfinite(v) || std::fabs(v) > kLargest) s.bounded = false;
    else most = std::max(most, static_cast<double>(std::fabs(v)));
  }
  if (!s.bounded) {
    std::fill(out, out + values.size(), std::int8_t{0});
    return s;
  }
  s.scale = static_cast<float>(most) / kCodeMax;
  double residual = 0, length = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    long code = 0;
    if (s.scale > 0) code = std::clamp(std::lround(values[i] / s.scale), long{-kCodeMax}, long{kCodeMax});
    out[i] = static_cast<std::int8_t>(code);
    // A float times a code of 8 bits is exact in a double.
    double rest = static_cast<double>(values[i]) - static_cast<double>(s.scale) * static_cast<double>(code);
    residual += rest * rest;
    length += static_cast<double>(values[i]) * values[i];
    s.codes_square += code * code;
  }
  s.residual_length = std::sqrt(residual) * (1 + kSlack);
  s.length = std::sqrt(length) * (1 + kSlack);
  return s;
}

}  // namespace

namespace {

std::int32_t dot_codes_portable(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
  return sum;
}

#if defined(__x86_64__)
// Sixteen codes at a time, widened to 16 bits and multiplied in pairs into 32-bit sums: no
// product or pair of them can overflow, so the sum is the portable one's exactly.
__attribute__((target("avx2"))) std::int32_t dot_codes_avx2(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  __m256i sum = _mm256_setzero_si256();
  for (std::size_t i = 0; i < n; i += 16) {
    __m256i x = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    __m256i y = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(x, y));
  }
  __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
  half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xb1));
  return _mm_cvtsi128_si32(half);
}
#endif

using DotCodes = std::int32_t (*)(const std::int8_t*, const std::int8_t*, std::size_t);

DotCodes choose_dot_codes() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return dot_codes_avx2;
#endif
  return dot_codes_portable;
}

}  // namespace

namespace {
DotCodes chosen_dot_codes() {
  static const DotCodes chosen = choose_dot_codes();
  return chosen;
}
}  // namespace

std::int32_t dot_codes(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  return chosen_dot_codes()(a, b, n);
}

void Codes::reset(std::size_t dim) {
  dim_ = dim;
  stride_ = (dim + kLane - 1) / kLane * kLane;
  codes_.clear();
  rows_.clear();
}

void Codes::reserve(std::size_t rows) {
  codes_.reserve(rows * stride_);
  rows_.reserve(rows);
}

std::size_t Codes::memory_bytes() const {
  return codes_.capacity() * sizeof(std::int8_t) + rows_.capacity() * sizeof(RowBound);
}

Codes::RowBound Codes::encode(std::span<const float> values, std::size_t stride, std::int8_t* out) {
  std::fill(out + values.size(), out + stride, std::int8_t{0});
  auto s = scale_into(values, out);
  if (!s.bounded) return {0, 0, kInfinity};
  RowBound bound;
  bound.scale = s.scale;
  bound.codes = static_cast<double>(s.scale) * std::sqrt(static_cast<double>(s.codes_square)) * (1 + kSlack);
  bound.rest = (s.residual_length + float_rounding(values.size()) * s.length) * (1 + kSlack);
  return bound;
}

namespace {

template <class T>
void put_little_endian(T value, std::uint8_t* out) {
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  auto bits = std::bit_cast<Bits>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

template <class T>
T get_little_endian(const std::uint8_t* in) {
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  Bits bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<Bits>(in[i]) << (8 * i);
  return std::bit_cast<T>(bits);
}

}  // namespace

void Codes::encode_entry(std::span<const float> values, std::uint8_t* out) {
  auto* codes = reinterpret_cast<std::int8_t*>(out + kEntryHeader);
  RowBound bound = encode(values, values.size(), codes);
  put_little_endian(bound.scale, out);
  put_little_endian(bound.codes, out + 4);
  put_little_endian(bound.rest, out + 12);
}

void Codes::push_entry(const std::uint8_t* entry) {
  codes_.resize(codes_.size() + stride_);
  std::int8_t* codes = codes_.data() + codes_.size() - stride_;
  std::memcpy(codes, entry + kEntryHeader, dim_);
  std::fill(codes + dim_, codes + stride_, std::int8_t{0});
  rows_.push_back(
      {get_little_endian<float>(entry), get_little_endian<double>(entry + 4), get_little_endian<double>(entry + 12)});
}

void Codes::entry_of(std::size_t row, std::uint8_t* out) const {
  const RowBound& bound = rows_[row];
  put_little_endian(bound.scale, out);
  put_little_endian(bound.codes, out + 4);
  put_little_endian(bound.rest, out + 12);
  std::memcpy(out + kEntryHeader, codes_.data() + row * stride_, dim_);
}

void Codes::permute(const std::vector<std::size_t>& order) {
  decltype(codes_) codes(order.size() * stride_);
  decltype(rows_) rows(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::memcpy(codes.data() + i * stride_, codes_.data() + order[i] * stride_, stride_);
    rows[i] = rows_[order[i]];
  }
  codes_ = std::move(codes);
  rows_ = std::move(rows);
}

void Codes::resize(std::size_t rows) {
  codes_.resize(rows * stride_);
  rows_.resize(rows);
}

void Codes::push_back(std::span<const float> row) {
  codes_.resize(codes_.size() + stride_);
  rows_.push_back(encode(row, stride_, codes_.data() + codes_.size() - stride_));
}

void Codes::assign(std::size_t row, std::span<const float> values) {
  rows_[row] = encode(values, stride_, codes_.data() + row * stride_);
}

void Codes::remove_by_moving_last(std::size_t row) {
  std::size_t last = rows_.size() - 1;
  if (row != last) {
    std::copy_n(codes_.begin() + static_cast<std::ptrdiff_t>(last * stride_), stride_,
                codes_.begin() + static_cast<std::ptrdiff_t>(row * stride_));
    rows_[row] = rows_[last];
  }
  rows_.pop_back();
  codes_.resize(last * stride_);
}

std::optional<std::vector<std::uint32_t>> Codes::candidates(std::span<const float> query, std::size_t k) const {
  if (query.size() != dim_ || rows_.size() <= k || k == 0 || stride_ > kLongest) return std::nullopt;
  std::vector<std::int8_t> codes(stride_, 0);
  auto q = scale_into(query, codes.data());
  if (!q.bounded || q.length == 0) return std::nullopt;
  const Query scaled{codes.data(), q.scale, q.length, q.residual_length, underflow(dim_)};

  // A large index is read in parts on several processors: each part keeps its own best k lower
  // bounds and the rows that may still reach them. The k-th best of the parts' bounds together is
  // the k-th best of all rows, so the rows kept are exactly those one pass over all would keep.
  const std::size_t parts = std::clamp<std::size_t>(rows_.size() / kRowsPerPart, 1,
                                                    std::min(kMostParts, runtime::usable_cores()));
  std::vector<PartScan> scans(parts);
  const std::size_t per_part = (rows_.size() + parts - 1) / parts;
  auto scan_part = [&](std::size_t part) {
    scans[part] = scan(scaled, part * per_part, std::min(rows_.size(), (part + 1) * per_part), k);
  };
  if (parts == 1) scan_part(0);
  else runtime::run_parts(runtime::Runtime::shared().blocking(), parts, scan_part);

  // The k-th best exact score is at least the k-th best lower bound, so a row whose upper bound
  // stays below it cannot be among the best k, nor tie with the k-th.
  std::vector<double> lowers;
  for (const auto& s : scans) lowers.insert(lowers.end(), s.best.begin(), s.best.end());
  std::nth_element(lowers.begin(), lowers.begin() + static_cast<std::ptrdiff_t>(k - 1), lowers.end(), std::greater<>());
  const double threshold = lowers[k - 1];
  std::vector<std::uint32_t> out;
  for (const auto& s : scans)
    for (const auto& [r, upper] : s.maybe)
      if (upper >= threshold) out.push_back(r);
  return out;
}

Codes::PartScan Codes::scan(const Query& query, std::size_t begin, std::size_t end, std::size_t k) const {
  // The k best lower bounds seen so far, the least of them on top.
  std::priority_queue<double, std::vector<double>, std::greater<>> best;
  PartScan out;
  // The k-th best lower bound only rises as rows are read, so a row whose upper bound is already
  // below it can be passed over at once; the rest wait for the final one.
  const DotCodes dot = chosen_dot_codes();
  const std::int8_t* row_codes = codes_.data() + begin * stride_;
  for (std::size_t r = begin; r < end; ++r, row_codes += stride_) {
    const RowBound& b = rows_[r];
    double approx = static_cast<double>(b.scale) * static_cast<double>(query.scale) *
                    static_cast<double>(dot(row_codes, query.codes, stride_));
    double error = (b.codes * query.residual + b.rest * query.length + query.absolute + std::fabs(approx) * kSlack) *
                   (1 + kSlack);
    double upper = approx + error, lower = approx - error;
    if (best.size() < k) {
      best.push(lower);
    } else {
      if (upper < best.top()) continue;
      if (lower > best.top()) {
        best.pop();
        best.push(lower);
      }
    }
    out.maybe.emplace_back(static_cast<std::uint32_t>(r), upper);
  }
  out.best.reserve(best.size());
  for (; !best.empty(); best.pop()) out.best.push_back(best.top());
  return out;
}

}  // namespace narv::graph::vectors
