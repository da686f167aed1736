#include "similarity.hpp"

#include <algorithm>
#include <array>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// How many clusters the two sorted lists share, counting repeats: no more can match.
std::size_t shared_clusters(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  std::size_t shared = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++shared, ++i, ++j;
    }
  }
  return shared;
}

// The best Jaro-Winkler value two names of these lengths, common prefix and at most `matches`
// matched clusters could reach (no transposition). Used to skip pairs that cannot pass.
double best_possible(std::size_t na, std::size_t nb, std::size_t matches, std::size_t prefix) {
  if (matches == 0) return 0.0;
  const double m = static_cast<double>(matches);
  const double jaro = (m / static_cast<double>(na) + m / static_cast<double>(nb) + 1.0) / 3.0;
  return jaro + (0.1 * static_cast<double>(prefix)) * (1.0 - jaro);
}

// Σ min(a[i], b[i]) over `Buckets` buckets (a multiple of 16).
template <int Buckets>
std::size_t smaller_sum(const std::uint8_t* a, const std::uint8_t* b) {
#if defined(__SSE2__)
  __m128i sum = _mm_setzero_si128();
  for (int i = 0; i < Buckets; i += 16) {
    const __m128i m = _mm_min_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    sum = _mm_add_epi64(sum, _mm_sad_epu8(m, _mm_setzero_si128()));
  }
  return static_cast<std::size_t>(_mm_cvtsi128_si32(sum)) + static_cast<std::size_t>(_mm_extract_epi16(sum, 4));
#else
  std::size_t sum = 0;
  for (int i = 0; i < Buckets; ++i) sum += std::min(a[i], b[i]);
  return sum;
#endif
}

std::size_t smaller_counts(const std::uint8_t* a, const std::uint8_t* b) { return smaller_sum<64>(a, b); }

bool is_subset(std::span<const std::uint32_t> small, std::span<const std::uint32_t> large) {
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
                       (md - static_cast<double>(t) / 2.0) / md) /
                      3.0;
  const double l = static_cast<double>(common_prefix(a, b));
  return jaro + (0.1 * l) * (1.0 - jaro);
}

namespace {

constexpr std::size_t dense_id_limit = 1 << 24;
constexpr double margin = spelling_threshold - 1e-9;
// A common prefix counts up to this many clusters (common_prefix).
constexpr std::size_t longest_prefix = 4;
// Names of up to this many words look their word subsets up one by one (2^n - 1 of them).
constexpr std::size_t subset_words = 10;

std::uint64_t mixed(std::uint64_t hash, std::uint64_t value) {
  std::uint64_t z = hash ^ (value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

template <class Ids>
std::uint64_t word_set_key(const Ids& words) {
  std::uint64_t hash = words.size();
  for (auto w : words) hash = mixed(hash, w);
  return hash;
}

// The 64 buckets summed by residue modulo 16 (a bucket modulo 16 holds the four of its
// residue); false when one of them passes a byte.
bool coarse_counts(const std::array<std::uint8_t, 64>& counts, std::array<std::uint8_t, 16>& coarse) {
  std::array<std::size_t, 16> sums{};
  for (std::size_t b = 0; b < counts.size(); ++b) sums[b % 16] += counts[b];
  bool whole = true;
  for (std::size_t b = 0; b < sums.size(); ++b) {
    whole = whole && sums[b] <= std::numeric_limits<std::uint8_t>::max();
    coarse[b] = static_cast<std::uint8_t>(std::min<std::size_t>(sums[b], std::numeric_limits<std::uint8_t>::max()));
  }
  return whole;
}

bool refused(std::string_view a, std::string_view b, std::string_view kind) {
  return a == b || a.empty() || b.empty() || kind == "Amount" || kind == "Date";
}

}  // namespace

bool NameCache::similar(const Entry& a, const Entry& b) const {
  const std::size_t na = a.clusters_size;
  const std::size_t nb = b.clusters_size;
  if (na >= min_clusters_for_words && nb >= min_clusters_for_words) {
    if ((a.word_bits & ~b.word_bits) == 0 && is_subset(words(a), words(b))) return true;
    if ((b.word_bits & ~a.word_bits) == 0 && is_subset(words(b), words(a))) return true;
  }
  if (na < min_clusters_for_spelling || nb < min_clusters_for_spelling) return false;
  // A margin far above rounding error keeps the shortcuts from ever changing an answer. Each
  // bound is the best value the pair could reach: first from the lengths alone with the longest
  // prefix that counts, then with no more matches than the buckets allow, then with the real
  // prefix and the clusters the two really share.
  if (best_possible(na, nb, std::min(na, nb), longest_prefix) < margin) return false;
  const auto a_at = static_cast<std::size_t>(&a - entries_.data());
  const auto b_at = static_cast<std::size_t>(&b - entries_.data());
  if (a.counted && b.counted && a_at < counts_.size() && b_at < counts_.size() &&
      best_possible(na, nb, smaller_counts(counts_[a_at].data(), counts_[b_at].data()), longest_prefix) < margin)
    return false;
  const auto ca = clusters(a);
  const auto cb = clusters(b);
  const std::size_t prefix = common_prefix(ca, cb);
  if (best_possible(na, nb, std::min(na, nb), prefix) < margin) return false;
  if (best_possible(na, nb, shared_clusters(sorted(a), sorted(b)), prefix) < margin) return false;
  return similarity::jaro_winkler(ca, cb) >= spelling_threshold;
}

bool NameCache::might_be_same(std::string_view a, std::string_view b, std::string_view kind) {
  if (refused(a, b, kind)) return false;
  make_room();
  const auto ea = by_text(a);
  const auto eb = by_text(b);
  return similar(entries_[ea], entries_[eb]);
}

double NameCache::jaro_winkler(std::string_view a, std::string_view b) {
  make_room();
  const auto ea = by_text(a);
  const auto eb = by_text(b);
  return similarity::jaro_winkler(clusters(entries_[ea]), clusters(entries_[eb]));
}

NameCache::Probe NameCache::probe(std::string_view name, std::string_view kind) { return Probe(*this, name, kind); }

NameCache::Probe::Probe(NameCache& cache, std::string_view name, std::string_view kind)
    : cache_(cache), name_(name), kind_(kind) {
  cache_.make_room();
}

bool NameCache::Probe::might_be_same(std::int64_t id, std::string_view other) {
  if (refused(name_, other, kind_)) return false;
  if (!prepared_) {
    entry_ = cache_.by_text(name_);
    prepared_ = true;
  }
  const auto stored = cache_.by_id(id, other);
  return cache_.similar(cache_.entries_[entry_], cache_.entries_[stored]);
}

void NameCache::learn_kind(std::string_view kind) { kinds_.try_emplace(std::string(kind)); }

NameCache::Place NameCache::remember(std::string_view kind, std::int64_t id, std::string_view normalized) {
  auto found = kinds_.find(kind);
  if (found == kinds_.end()) return {};  // not known: read whole when it is needed
  auto& names = found->second;
  const auto entry = by_id(id, normalized);
  const auto& e = entries_[entry];
  const auto at = static_cast<std::uint32_t>(names.known.size());
  names.known.push_back({id, entry});
  const Place place{&names, found->first, at};
  // Shorter names pass neither rule: nothing needs to find them.
  if (e.clusters_size < min_clusters_for_words) return place;
  const auto w = words(e);
  for (auto word : w) names.by_word[word].push_back(at);
  names.by_words[word_set_key(w)].push_back(at);
  if (e.clusters_size < min_clusters_for_spelling) return place;
  Sized sized{};
  sized.at = at;
  sized.counted = e.counted && coarse_counts(counts_[entry], sized.coarse);
  const auto c = clusters(e);
  names.by_first[c[0]].push_back({sized, {c[1], c[2], c[3]}, e.clusters_size});
  if (names.by_length.size() <= e.clusters_size) names.by_length.resize(e.clusters_size + 1);
  names.by_length[e.clusters_size].push_back(sized);
  return place;
}

std::vector<std::int64_t> NameCache::similar_in_kind(std::string_view kind, std::string_view name) {
  compared_ = 0;
  if (refused(name, "-", kind)) return {};
  auto found = kinds_.find(kind);
  if (found == kinds_.end()) return {};
  auto& names = found->second;
  const auto probe = by_text(name);
  return similar_among(names, kind, probe, static_cast<std::uint32_t>(names.known.size()), names.scratch, compared_);
}

std::vector<std::int64_t> NameCache::similar_before(Place place, Scratch& scratch) const {
  if (!place.names) return {};
  const auto probe = place.names->known.at(place.at).entry;
  if (refused(text(entries_[probe]), "-", place.kind)) return {};
  std::size_t compared = 0;
  return similar_among(*place.names, place.kind, probe, place.at, scratch, compared);
}

namespace {

// The fewest matches a name of nb clusters sharing a prefix of `level` clusters with a name of
// na clusters needs to pass, by level and nb: the bounds of similar() as integers, worked out as
// lengths are met. Above min(na, nb): no pair of these lengths and prefix can pass.
class NeededMatches {
 public:
  explicit NeededMatches(std::size_t na) : na_(na) {}
  std::size_t operator()(std::size_t level, std::size_t nb) {
    auto& table = tables_[level];
    if (nb >= table.size()) grow(table, level, nb);
    return table[nb];
  }

 private:
  // The bound grows with the matches: the first count that reaches it is found by halving.
  [[gnu::noinline]] void grow(std::vector<std::size_t>& table, std::size_t level, std::size_t nb) const {
    for (std::size_t n = table.size(); n <= nb; ++n) {
      std::size_t low = 0, high = std::min(na_, n) + 1;  // the answer lies in [low, high]
      while (low < high) {
        const std::size_t m = low + (high - low) / 2;
        if (best_possible(na_, n, m, level) < margin) low = m + 1;
        else high = m;
      }
      table.push_back(low);
    }
  }
  std::size_t na_;
  std::array<std::vector<std::size_t>, longest_prefix + 1> tables_;
};

}  // namespace

std::vector<std::int64_t> NameCache::similar_among(const Kind& names, std::string_view kind, std::uint32_t probe,
                                                   std::uint32_t before, Scratch& scratch,
                                                   std::size_t& compared) const {
  std::vector<std::int64_t> out;
  const Entry& p = entries_[probe];
  const std::string_view name = text(p);
  const std::size_t na = p.clusters_size;

  // The known names that neither an index nor a bound rules out, each once. Every list holds
  // positions in ascending order: a list is read up to `before`.
  std::vector<std::uint32_t> candidates;
  scratch.taken.resize(names.known.size(), 0);
  if (++scratch.probes == 0) {
    std::fill(scratch.taken.begin(), scratch.taken.end(), 0);
    scratch.probes = 1;
  }
  auto take = [&](std::uint32_t at) {
    if (scratch.taken[at] == scratch.probes) return;
    scratch.taken[at] = scratch.probes;
    candidates.push_back(at);
  };

  if (na >= min_clusters_for_words) {
    const auto w = words(p);
    // Those holding every word of the name: all of them are in the shortest list of its words.
    const std::vector<std::uint32_t>* shortest = nullptr;
    for (auto word : w) {
      auto listed = names.by_word.find(word);
      if (listed == names.by_word.end()) {
        shortest = nullptr;
        break;
      }
      if (!shortest || listed->second.size() < shortest->size()) shortest = &listed->second;
    }
    if (shortest)
      for (auto at : *shortest) {
        if (at >= before) break;
        take(at);
      }
    // Those whose words are all among the name's.
    if (w.size() <= subset_words) {
      std::vector<std::uint32_t> subset;
      for (std::uint32_t mask = 1; mask < (1u << w.size()); ++mask) {
        subset.clear();
        for (std::size_t i = 0; i < w.size(); ++i)
          if (mask & (1u << i)) subset.push_back(w[i]);
        if (auto listed = names.by_words.find(word_set_key(subset)); listed != names.by_words.end())
          for (auto at : listed->second) {
            if (at >= before) break;
            take(at);
          }
      }
    } else {
      for (auto word : w)
        if (auto listed = names.by_word.find(word); listed != names.by_word.end())
          for (auto at : listed->second) {
            if (at >= before) break;
            if ((entries_[names.known[at].entry].word_bits & ~p.word_bits) == 0) take(at);
          }
    }
  }

  if (na >= min_clusters_for_spelling) {
    const auto c = clusters(p);
    const auto& p_counts = counts_[probe];
    std::array<std::uint8_t, 16> p_coarse{};
    const bool p_counted = p.counted && coarse_counts(p_counts, p_coarse);
    NeededMatches needed(na);
    // Whether the counts leave the pair `least` shared clusters.
    auto may_share = [&](const Sized& known, std::size_t least) {
      if (!known.counted || !p_counted) return true;
      return smaller_sum<16>(p_coarse.data(), known.coarse.data()) >= least &&
             smaller_counts(p_counts.data(), counts_[names.known[known.at].entry].data()) >= least;
    };
    // Those that share the first cluster, with the prefix they share.
    if (auto group = names.by_first.find(c[0]); group != names.by_first.end()) {
      for (const auto& known : group->second) {
        if (known.sized.at >= before) break;
        std::size_t level = 1;
        while (level < longest_prefix && c[level] == known.next[level - 1]) ++level;
        const std::size_t nb = known.clusters_size;
        const auto least = needed(level, nb);
        if (least <= std::min(na, nb) && may_share(known.sized, least)) take(known.sized.at);
      }
    }
    // Every other one could pass with no common prefix only: among the lengths that can.
    for (std::size_t nb = min_clusters_for_spelling; nb < names.by_length.size() && nb <= 2 * na + 2; ++nb) {
      const auto least = needed(0, nb);
      if (least > std::min(na, nb)) continue;
      for (const auto& known : names.by_length[nb]) {
        if (known.at >= before) break;
        if (scratch.taken[known.at] != scratch.probes && may_share(known, least)) take(known.at);
      }
    }
  }
  compared = candidates.size();

  std::vector<std::pair<std::string_view, std::int64_t>> matches;
  for (auto at : candidates) {
    const auto& known = names.known[at];
    const auto& other = entries_[known.entry];
    if (refused(name, text(other), kind)) continue;
    if (similar(p, other)) matches.emplace_back(text(other), known.id);
  }
  // The order in which the pond lists the kind's names (its key on kind and name).
  std::sort(matches.begin(), matches.end());
  for (const auto& match : matches) out.push_back(match.second);
  return out;
}

void NameCache::clear() {
  kinds_.clear();
  counts_.clear();
  pieces_.clear();
  texts_.clear();
  pool_.clear();
  entries_.clear();
  free_texts_.clear();
  dense_ids_.clear();
  sparse_ids_.clear();
}

void NameCache::make_room() {
  if (size() < capacity_) return;
  // The names of the known kinds stay while they are most of what it holds: emptied then, a
  // cache with more of them than its capacity would read them all again at every call.
  std::size_t known = 0;
  for (const auto& [kind, names] : kinds_) known += names.known.size();
  if (size() >= 2 * known) clear();
}

std::uint32_t NameCache::intern(std::string_view piece) {
  auto found = pieces_.find(piece);
  if (found != pieces_.end()) return found->second;
  const auto id = static_cast<std::uint32_t>(pieces_.size());
  pieces_.emplace(std::string(piece), id);
  return id;
}

std::uint32_t NameCache::by_text(std::string_view text) {
  auto found = free_texts_.find(text);
  if (found != free_texts_.end()) return found->second;
  const auto entry = prepare(text);
  free_texts_.emplace(std::string(text), entry);
  return entry;
}

std::uint32_t NameCache::by_id(std::int64_t id, std::string_view text) {
  std::uint32_t* slot = nullptr;
  if (id >= 0 && static_cast<std::uint64_t>(id) < dense_id_limit) {
    const auto at = static_cast<std::size_t>(id);
    if (at >= dense_ids_.size()) dense_ids_.resize(std::max(at + 1, dense_ids_.size() * 2), 0);
    slot = &dense_ids_[at];
  } else {
    slot = &sparse_ids_[id];
  }
  if (*slot == 0 || this->text(entries_[*slot - 1]) != text) *slot = prepare(text) + 1;
  return *slot - 1;
}

std::uint32_t NameCache::prepare(std::string_view name) {
  Entry e{};
  e.text_at = static_cast<std::uint32_t>(texts_.size());
  e.text_size = static_cast<std::uint32_t>(name.size());
  texts_.insert(texts_.end(), name.begin(), name.end());
  e.clusters_at = static_cast<std::uint32_t>(pool_.size());
  for (const auto& cluster : splitter_.split(name)) pool_.push_back(intern(cluster));
  e.clusters_size = static_cast<std::uint32_t>(pool_.size() - e.clusters_at);
  e.sorted_at = static_cast<std::uint32_t>(pool_.size());
  for (std::uint32_t i = 0; i < e.clusters_size; ++i) {
    const auto cluster = pool_[e.clusters_at + i];
    pool_.push_back(cluster);
  }
  std::sort(pool_.begin() + e.sorted_at, pool_.end());
  Counts counts{};
  e.counted = true;
  for (std::uint32_t i = 0; i < e.clusters_size; ++i) {
    auto& bucket = counts[pool_[e.clusters_at + i] % counts.size()];
    if (bucket == std::numeric_limits<std::uint8_t>::max()) e.counted = false;
    else ++bucket;
  }
  std::vector<std::uint32_t> words;
  for (std::size_t start = 0;;) {
    const auto space = name.find(' ', start);
    words.push_back(intern(name.substr(start, space == std::string_view::npos ? space : space - start)));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  e.words_at = static_cast<std::uint32_t>(pool_.size());
  e.words_size = static_cast<std::uint32_t>(words.size());
  for (auto w : words) {
    pool_.push_back(w);
    e.word_bits |= std::uint64_t{1} << (w % 64);
  }
  entries_.push_back(e);
  counts_.push_back(counts);
  return static_cast<std::uint32_t>(entries_.size() - 1);
}

}  // namespace narv::graph::similarity
