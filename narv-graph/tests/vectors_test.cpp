#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

#include "narv/graph/vectors.hpp"

namespace narv::graph {
namespace {

TEST(EmbeddingBlob, LittleEndianFloatsWithoutHeader) {
  std::vector<float> v = {1.0f, -2.5f};
  auto blob = vectors::to_blob(v);
  EXPECT_EQ(blob, (std::vector<unsigned char>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
  EXPECT_EQ(vectors::from_blob(blob.data(), blob.size()), v);
  blob.push_back(0x7f);  // 1 to 3 trailing bytes are ignored
  blob.push_back(0x7f);
  EXPECT_EQ(vectors::from_blob(blob.data(), blob.size()), v);
  EXPECT_TRUE(vectors::from_blob(blob.data(), 3).empty());
}

TEST(Dot, MatchesTheSumForEveryLength) {
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 17u, 384u}) {
    std::vector<float> a(n), b(n);
    double expected = 0;
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = static_cast<float>(i % 5) * 0.25f;
      b[i] = static_cast<float>(i % 3) - 1.0f;
      expected += static_cast<double>(a[i]) * b[i];
    }
    EXPECT_FLOAT_EQ(vectors::dot(a.data(), b.data(), n), static_cast<float>(expected)) << n;
  }
}

TEST(TotalOrder, OrdersEveryFloat) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> ascending = {-nan, -inf, -1.0f, -0.0f, 0.0f, 1e-30f, 1.0f, inf, nan};
  for (std::size_t i = 1; i < ascending.size(); ++i)
    EXPECT_LT(vectors::total_order_key(ascending[i - 1]), vectors::total_order_key(ascending[i])) << i;
}

VectorIndex index_of(const std::vector<std::pair<std::int64_t, std::vector<float>>>& rows) {
  VectorIndex index;
  for (const auto& [id, v] : rows) {
    auto blob = vectors::to_blob(v);
    index.load_row(id, blob.data(), blob.size());
  }
  return index;
}

TEST(VectorIndex, NearestIsBestFirstWithTiesByChunkId) {
  // Rows arrive in no id order; equal similarities still come out by ascending id.
  auto index = index_of({{9, {1, 0}}, {3, {0.5, 0}}, {7, {1, 0}}, {1, {0, 1}}, {5, {1, 0}}});
  auto near = index.nearest(std::vector<float>{1, 0}, 4);
  EXPECT_EQ(near, (std::vector<Similarity>{{5, 1.0f}, {7, 1.0f}, {9, 1.0f}, {3, 0.5f}}));
  EXPECT_EQ(index.nearest(std::vector<float>{1, 0}, 100).size(), 5u);
  EXPECT_TRUE(index.nearest(std::vector<float>{1, 0, 0}, 4).empty());
  EXPECT_TRUE(index.nearest(std::vector<float>{1, 0}, 0).empty());
  EXPECT_TRUE(VectorIndex{}.nearest(std::vector<float>{1, 0}, 4).empty());
}

TEST(VectorIndex, NotANumberRanksAboveEverything) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto index = index_of({{1, {1, 0}}, {2, {nan, 0}}});
  auto near = index.nearest(std::vector<float>{1, 0}, 2);
  ASSERT_EQ(near.size(), 2u);
  EXPECT_EQ(near[0].chunk_id, 2);
  EXPECT_TRUE(std::isnan(near[0].similarity));
}

TEST(VectorIndex, FirstRowWithAFloatFixesTheDimension) {
  VectorIndex index;
  unsigned char two_bytes[2] = {1, 2};
  EXPECT_FALSE(index.load_row(1, two_bytes, 2));
  EXPECT_EQ(index.dim(), 0u);
  auto three = vectors::to_blob(std::vector<float>{1, 2, 3});
  auto two = vectors::to_blob(std::vector<float>{1, 2});
  EXPECT_TRUE(index.load_row(2, three.data(), three.size()));
  EXPECT_FALSE(index.load_row(3, two.data(), two.size()));
  EXPECT_TRUE(index.load_row(4, three.data(), three.size()));
  EXPECT_EQ(index.dim(), 3u);
  EXPECT_EQ(index.ids(), (std::vector<std::int64_t>{2, 4}));
}

TEST(VectorIndex, RowsChangeInPlace) {
  auto index = index_of({{1, {1, 0}}, {2, {0, 1}}, {3, {1, 1}}});
  index.erase(1);
  index.upsert(2, std::vector<float>{2, 2});
  index.upsert(4, std::vector<float>{3, 3});
  EXPECT_FALSE(index.contains(1));
  EXPECT_EQ(index.vector_of(2), (std::vector<float>{2, 2}));
  EXPECT_EQ(index.vector_of(3), (std::vector<float>{1, 1}));
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index.rows_in_memory(), 3u);
  for (auto id : {2, 3, 4}) index.erase(id);
  EXPECT_EQ(index.dim(), 0u);
  index.upsert(5, std::vector<float>{1, 2, 3});
  EXPECT_EQ(index.dim(), 3u);
}

TEST(VectorIndex, RefusesAVectorOfAnotherLength) {
  auto index = index_of({{1, {1, 0}}, {2, {0, 1}}});
  EXPECT_THROW(index.upsert(3, std::vector<float>{1, 2, 3}), std::invalid_argument);
  EXPECT_THROW(index.upsert(1, std::vector<float>{1}), std::invalid_argument);
  EXPECT_THROW(index.upsert(4, std::vector<float>{}), std::invalid_argument);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.vector_of(1), (std::vector<float>{1, 0}));
}

// Equal ids and bit-equal scores: NaN included, which == would refuse.
void expect_same(const std::vector<Similarity>& got, const std::vector<Similarity>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].chunk_id, want[i].chunk_id) << what << " at " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].similarity), std::bit_cast<std::uint32_t>(want[i].similarity))
        << what << " at " << i;
  }
}

std::vector<float> random_unit(std::mt19937& random, std::size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  double length = 0;
  for (auto& x : v) {
    x = normal(random);
    length += double(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(length));
  return v;
}

TEST(VectorIndex, NearestThroughTheCodesIsExactlyTheFullScan) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (std::size_t dim : {1u, 3u, 32u, 33u, 384u}) {
    std::mt19937 random(static_cast<unsigned>(dim));
    VectorIndex index;
    std::vector<std::vector<float>> queries;
    for (std::int64_t id = 1; id <= 600; ++id) {
      auto v = random_unit(random, dim);
      switch (id % 50) {
        case 3: v.assign(dim, 0.0f); break;  // a zero row scores 0 for any query
        case 4: v[0] = nan; break;           // rows that cannot be bounded
        case 5: v[dim - 1] = -inf; break;
        case 6: v[0] = 1e30f; break;
        case 7:
          for (auto& x : v) x *= 1e-40f;
          break;  // subnormal values
        case 8:
          if (auto before = index.vector_of(id - 1); !before.empty()) v = before;
          break;  // a tie with its neighbour
        default: break;
      }
      index.upsert(id, v);
      if (id % 97 == 0) queries.push_back(v);
    }
    // A cluster round one direction, whose rows differ by less than a code step: their codes
    // order them otherwise than their exact scores, right where the best 50 end.
    auto centre = random_unit(random, dim);
    std::normal_distribution<float> step(0.0f, 0.0005f);
    for (std::int64_t id = 1001; id <= 1200; ++id) {
      auto v = centre;
      for (auto& x : v) x += step(random);
      index.upsert(id, v);
    }
    queries.push_back(centre);
    // Rows changed and removed after they were added keep their codes in step.
    for (std::int64_t id = 10; id <= 600; id += 37) index.erase(id);
    for (std::int64_t id = 11; id <= 600; id += 41) index.upsert(id, random_unit(random, dim));
    for (int i = 0; i < 6; ++i) queries.push_back(random_unit(random, dim));
    auto scaled = random_unit(random, dim);
    for (auto& x : scaled) x *= 1e6f;
    queries.push_back(scaled);
    queries.push_back(std::vector<float>(dim, 0.0f));
    auto odd = random_unit(random, dim);
    odd[0] = nan;
    queries.push_back(odd);
    for (std::size_t q = 0; q < queries.size(); ++q)
      for (std::size_t k : {1u, 5u, 50u, 799u, 900u})
        expect_same(index.nearest(queries[q], k), index.nearest_by_full_scan(queries[q], k),
                    "dim " + std::to_string(dim) + " query " + std::to_string(q) + " k " + std::to_string(k));
  }
}

TEST(VectorIndex, AnIndexReadInPartsAnswersExactlyAsTheFullScan) {
  // Enough rows for the pre-scan to be shared among processors. Near-twins of each query lie in
  // every part, closer together than a code step: each part's best differ from the whole's, and
  // only the best of all the parts' bounds together keeps the true best among the candidates.
  const std::size_t dim = 8, rows = 3 * vectors::Codes::kRowsPerPart + 1234;
  std::mt19937 random(11);
  VectorIndex index;
  index.reserve_rows(rows);
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 4; ++q) queries.push_back(random_unit(random, dim));
  std::normal_distribution<float> step(0.0f, 0.0005f);
  for (std::size_t id = 0; id < rows; ++id) {
    std::vector<float> v;
    if (id % 4099 < 4) {
      v = queries[id % 4099];
      for (auto& x : v) x += step(random);
    } else {
      v = random_unit(random, dim);
    }
    index.upsert(static_cast<std::int64_t>(id), v);
  }
  for (const auto& query : queries)
    for (std::size_t k : {1u, 50u, 300u})
      expect_same(index.nearest(query, k), index.nearest_by_full_scan(query, k), "k " + std::to_string(k));
}

// The floats a pond file holds for the rows an index loaded from their stored codes.
class FileOfVectors final : public VectorSource {
 public:
  std::map<std::int64_t, std::vector<float>> rows;
  mutable std::size_t read_rows = 0;
  void read(std::span<const std::int64_t> ids, std::size_t dim, float* out, std::vector<char>& found) const override {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ++read_rows;
      auto row = rows.find(ids[i]);
      if (row == rows.end() || row->second.size() != dim) continue;
      std::copy(row->second.begin(), row->second.end(), out + i * dim);
      found[i] = 1;
    }
  }
};

TEST(VectorIndex, AnIndexLoadedFromStoredCodesAnswersExactlyAsItsFloatsWould) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::size_t dim = 48;
  std::mt19937 random(21);
  auto file = std::make_shared<FileOfVectors>();
  VectorIndex held;  // the same rows, their floats in memory
  std::vector<std::vector<float>> queries;
  auto centre = random_unit(random, dim);
  std::normal_distribution<float> step(0.0f, 0.0005f);
  for (std::int64_t id = 1; id <= 3000; ++id) {
    auto v = random_unit(random, dim);
    if (id % 10 == 0) {  // near-twins, closer than a code step
      v = centre;
      for (auto& x : v) x += step(random);
    }
    if (id == 77) v[3] = nan;          // a row that cannot be bounded
    if (id == 78) v = file->rows[76];  // a tie with another row
    file->rows[id] = v;
    held.upsert(id, v);
    if (id % 499 == 0) queries.push_back(v);
  }
  queries.push_back(centre);
  // Loaded in no particular order, as blocks written over time hold them.
  std::vector<std::int64_t> order;
  for (const auto& [id, v] : file->rows) order.push_back(id);
  std::shuffle(order.begin(), order.end(), random);
  VectorIndex loaded;
  loaded.begin_stored_load(dim, order.size(), file);
  std::vector<std::uint8_t> entry(vectors::Codes::entry_size(dim));
  for (auto id : order) {
    vectors::Codes::encode_entry(file->rows[id], entry.data());
    loaded.load_stored_row(id, entry.data());
  }
  ASSERT_TRUE(loaded.end_stored_load());
  EXPECT_EQ(loaded.ids(), held.ids());
  EXPECT_EQ(loaded.rows_in_memory(), 0u);
  EXPECT_EQ(loaded.vector_of(1234), file->rows[1234]);

  auto compare = [&](const std::string& what) {
    for (std::size_t q = 0; q < queries.size(); ++q)
      for (std::size_t k : {1u, 5u, 50u, 4000u})
        expect_same(loaded.nearest(queries[q], k), held.nearest_by_full_scan(queries[q], k),
                    what + " query " + std::to_string(q) + " k " + std::to_string(k));
  };
  file->read_rows = 0;
  expect_same(loaded.nearest(queries[0], 5), held.nearest_by_full_scan(queries[0], 5), "few");
  EXPECT_LT(file->read_rows, 300u) << "only the candidates' floats are read";
  compare("as loaded");

  // Rows changed after the load hold their floats in memory; the others stay in the file.
  for (std::int64_t id = 5; id <= 3000; id += 97) {
    loaded.erase(id);
    held.erase(id);
    file->rows.erase(id);
  }
  for (std::int64_t id = 6; id <= 3000; id += 89) {
    auto v = random_unit(random, dim);
    loaded.upsert(id, v);
    held.upsert(id, v);
  }
  for (std::int64_t id = 4001; id <= 4100; ++id) {
    auto v = random_unit(random, dim);
    loaded.upsert(id, v);
    held.upsert(id, v);
  }
  EXPECT_GT(loaded.rows_in_memory(), 100u);
  EXPECT_LT(loaded.rows_in_memory(), 200u);
  compare("changed");

  // A passage deleted since the load (another program's write) is passed over.
  file->rows.erase(30);
  held.erase(30);
  compare("a row gone from the file");

  VectorIndex twice;
  twice.begin_stored_load(dim, 2, file);
  vectors::Codes::encode_entry(file->rows[1], entry.data());
  twice.load_stored_row(1, entry.data());
  twice.load_stored_row(1, entry.data());
  EXPECT_FALSE(twice.end_stored_load()) << "a chunk given twice";
}

TEST(VectorCodes, TheProductOfCodesIsTheExactIntegerSum) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> code(-127, 127);
  for (std::size_t n : {32u, 64u, 416u}) {
    std::vector<std::int8_t> a(n), b(n);
    std::int64_t expected = 0;
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = static_cast<std::int8_t>(i < 32 ? 127 : code(random));  // the extremes included
      b[i] = static_cast<std::int8_t>(i < 16 ? -127 : i < 32 ? 127 : code(random));
      expected += std::int64_t{a[i]} * b[i];
    }
    EXPECT_EQ(vectors::dot_codes(a.data(), b.data(), n), expected) << n;
  }
}

TEST(VectorCodes, ARowWhoseCodesUnderrateItIsStillScoredExactly) {
  // Each row's first value fixes its code step s; A's other values sit 0.45 s above a step, so
  // its codes lose almost half a step on each, while B's codes lose almost nothing. A scores
  // higher, though its codes say B by 16 steps: only bounds within a few per cent of the
  // truth keep A among the candidates.
  const float s = 1.0f / 127;
  std::vector<float> a(33, 64.45f * s), b(33, 65.0f * s);
  a[0] = b[0] = 1.0f;
  for (std::size_t i = 17; i < 33; ++i) b[i] = 63.8f * s;
  VectorIndex index;
  index.upsert(1, b);
  index.upsert(2, a);
  const std::vector<float> query(33, 1.0f);
  ASSERT_EQ(index.nearest_by_full_scan(query, 1).at(0).chunk_id, 2);
  expect_same(index.nearest(query, 1), index.nearest_by_full_scan(query, 1), "k 1");
}

TEST(VectorCodes, RowsTooLongForTheCodesSumsAreScoredExactly) {
  // The shortest padded length whose product of full codes passes a 32-bit sum: were it summed
  // anyway, the row of ones would score below the row of a single one.
  const std::size_t dim = 133152;
  std::vector<float> ones(dim, 1.0f), single(dim, 0.0f);
  single[0] = 1.0f;
  VectorIndex index;
  index.upsert(1, single);
  index.upsert(2, ones);
  ASSERT_EQ(index.nearest_by_full_scan(ones, 1).at(0).chunk_id, 2);
  expect_same(index.nearest(ones, 1), index.nearest_by_full_scan(ones, 1), "k 1");
}

TEST(VectorCodes, APassageLikeQueryScoresFewRowsExactly) {
  // What makes the codes worth their memory: of 5,000 rows of the model's length, a query's
  // candidates for its best 50 are a small part.
  std::mt19937 random(7);
  vectors::Codes codes;
  codes.reset(384);
  for (int i = 0; i < 5000; ++i) codes.push_back(random_unit(random, 384));
  auto rows = codes.candidates(random_unit(random, 384), 50);
  ASSERT_TRUE(rows.has_value());
  EXPECT_GE(rows->size(), 50u);
  EXPECT_LT(rows->size(), 1000u);
}

}  // namespace
}  // namespace narv::graph
