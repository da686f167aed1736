#include "similarity.hpp"

#include <algorithm>
#include <array>

namespace narv::graph::similarity {
namespace {

constexpr std::size_t min_clusters_for_words = 3;
constexpr std::size_t min_clusters_for_spelling = 5;
constexpr double spelling_threshold = 0.9;

std::size_t common_prefix(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  std::size_t l = 0;
  while (l < 4 && l < a.size() && l < b.size() && a[l] == b[l]) ++l;
  return l;
}

// The best Jaro-Winkler value two names of these lengths and common prefix could reach: every
// cluster of the shorter matched, no transposition. Used to skip pairs that cannot pass.
double best_possible(std::size_t na, std::size_t nb, std::size_t prefix) {
  const double m = static_cast<double>(std::min(na, nb));
  const double jaro = (m / static_cast<double>(na) + m / static_cast<double>(nb) + 1.0) / 3.0;
  return jaro + (0.1 * static_cast<double>(prefix)) * (1.0 - jaro);
}

bool is_subset(const std::vector<std::uint32_t>& small, const std::vector<std::uint32_t>& large) {
  return std::includes(large.begin(), large.end(), small.begin(), small.end());
}

}  // namespace

double jaro_winkler(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  const std::size_t na = a.size();
  const std::size_t nb = b.size();
  if (na == 0 || nb == 0) return 0.0;
  const std::size_t half = std::max(na, nb) / 2;
  const std::size_t window = half > 0 ? half - 1 : 0;

  std::array<std::uint8_t, 256> small{};
  std::vector<std::uint8_t> large;
  std::uint8_t* matched_a = small.data();
  if (na + nb > small.size()) {
    large.assign(na + nb, 0);
    matched_a = large.data();
  }
  std::uint8_t* matched_b = matched_a + na;

  std::size_t m = 0;
  for (std::size_t i = 0; i < na; ++i) {
    const std::size_t from = i > window ? i - window : 0;
    const std::size_t to = std::min(i + window, nb - 1);
    for (std::size_t j = from; j <= to; ++j) {
      if (!matched_b[j] && a[i] == b[j]) {
        matched_a[i] = matched_b[j] = 1;
        ++m;
        break;
      }
    }
  }
  if (m == 0) return 0.0;

  std::size_t t = 0;
  for (std::size_t i = 0, j = 0; i < na; ++i) {
    if (!matched_a[i]) continue;
    while (!matched_b[j]) ++j;
    if (a[i] != b[j]) ++t;
    ++j;
  }
  const double md = static_cast<double>(m);
  const double jaro = (md / static_cast<double>(na) + md / static_cast<double>(nb) +
                       (md - static_cast<double>(t) / 2.0) / md) / 3.0;
  const double l = static_cast<double>(common_prefix(a, b));
  return jaro + (0.1 * l) * (1.0 - jaro);
}

bool NameCache::might_be_same(std::string_view a, std::string_view b, std::string_view kind) {
  if (a == b || a.empty() || b.empty()) return false;
  if (kind == "Amount" || kind == "Date") return false;
  make_room();
  const auto& pa = prepared(a);
  const auto& pb = prepared(b);
  const std::size_t na = pa.clusters.size();
  const std::size_t nb = pb.clusters.size();
  if (na >= min_clusters_for_words && nb >= min_clusters_for_words &&
      (is_subset(pa.words, pb.words) || is_subset(pb.words, pa.words)))
    return true;
  if (na < min_clusters_for_spelling || nb < min_clusters_for_spelling) return false;
  // A margin far above rounding error keeps the shortcut from ever changing an answer.
  if (best_possible(na, nb, common_prefix(pa.clusters, pb.clusters)) < spelling_threshold - 1e-9)
    return false;
  return similarity::jaro_winkler(pa.clusters, pb.clusters) >= spelling_threshold;
}

double NameCache::jaro_winkler(std::string_view a, std::string_view b) {
  make_room();
  const auto& pa = prepared(a);
  const auto& pb = prepared(b);
  return similarity::jaro_winkler(pa.clusters, pb.clusters);
}

void NameCache::clear() {
  names_.clear();
  pieces_.clear();
}

void NameCache::make_room() {
  if (names_.size() >= capacity_) clear();
}

std::uint32_t NameCache::intern(std::string_view piece) {
  auto found = pieces_.find(piece);
  if (found != pieces_.end()) return found->second;
  const auto id = static_cast<std::uint32_t>(pieces_.size());
  pieces_.emplace(std::string(piece), id);
  return id;
}

const PreparedName& NameCache::prepared(std::string_view name) {
  auto found = names_.find(name);
  if (found != names_.end()) return found->second;
  PreparedName p;
  for (const auto& cluster : splitter_.split(name)) p.clusters.push_back(intern(cluster));
  for (std::size_t start = 0;;) {
    const auto space = name.find(' ', start);
    p.words.push_back(intern(name.substr(start, space == std::string_view::npos ? space : space - start)));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  std::sort(p.words.begin(), p.words.end());
  p.words.erase(std::unique(p.words.begin(), p.words.end()), p.words.end());
  return names_.emplace(std::string(name), std::move(p)).first->second;
}

}  // namespace narv::graph::similarity
