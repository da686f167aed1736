#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
  EXPECT_EQ(std::vector<float>(index.vector_of(2).begin(), index.vector_of(2).end()), (std::vector<float>{2, 2}));
  EXPECT_EQ(std::vector<float>(index.vector_of(3).begin(), index.vector_of(3).end()), (std::vector<float>{1, 1}));
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index.values().size(), 6u);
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
  EXPECT_EQ(std::vector<float>(index.vector_of(1).begin(), index.vector_of(1).end()), (std::vector<float>{1, 0}));
}

}  // namespace
}  // namespace narv::graph
