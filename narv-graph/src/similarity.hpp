#pragma once
// The similarity test over names prepared once: grapheme clusters and words interned as
// integers and kept in flat arrays, so that comparing a new name with the stored names of its
// kind is only the Jaro-Winkler loop, for the few that bounds and indexes don't rule out.
// Results are those of the plain functions in names.hpp.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "unicode.hpp"

namespace narv::graph::similarity {

double jaro_winkler(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// Keeps prepared forms of the names it has seen: free texts by text, stored entity names by
// entity id (checked against the text, so an id that now names another text is prepared again).
// Not thread-safe: its owner serialises use.
class NameCache {
 public:
  explicit NameCache(std::size_t capacity = 200'000) : capacity_(capacity) {}

  bool might_be_same(std::string_view a, std::string_view b, std::string_view kind);
  double jaro_winkler(std::string_view a, std::string_view b);
  std::size_t size() const { return entries_.size(); }
  void clear();
  // Empties the cache when it holds its capacity of names, unless most of them are the known
  // names of the kinds.
  void make_room();

  // One new name compared with many stored ones.
  class Probe {
   public:
    // Whether the probe's name might be the same as entity `id`, whose canonical name is `other`.
    bool might_be_same(std::int64_t id, std::string_view other);

   private:
    friend class NameCache;
    Probe(NameCache& cache, std::string_view name, std::string_view kind);
    NameCache& cache_;
    std::string_view name_;
    std::string_view kind_;
    std::uint32_t entry_ = 0;
    bool prepared_ = false;
  };
  // Valid while `name` lives and no other probe of this cache is made.
  Probe probe(std::string_view name, std::string_view kind);

  // The stored names of each kind, kept between calls so that a new name is compared without
  // reading every row again. The owner keeps them in step with the pond: remember() for a name
  // it stores, forget_kinds() for any change it did not make.
  bool knows_kind(std::string_view kind) const { return kinds_.count(kind) != 0; }
  // Starts a kind with no names (its stored names are then remembered one by one).
  void learn_kind(std::string_view kind);
  struct Kind;
  // Where remember() put a name among the known names of its kind (no kind when it isn't known).
  struct Place {
    const Kind* names = nullptr;
    std::string_view kind;
    std::uint32_t at = 0;
  };
  Place remember(std::string_view kind, std::int64_t id, std::string_view normalized);
  void forget_kinds() { kinds_.clear(); }
  // The ids of the known names of `kind` that might be the same as `name` (might_be_same), in
  // the byte order of those names. Kinds whose names are never compared give none.
  std::vector<std::int64_t> similar_in_kind(std::string_view kind, std::string_view name);
  // How many known names the last similar_in_kind compared with its name in full.
  std::size_t compared() const { return compared_; }

  // What one thread's comparisons mark as they go; a thread keeps one for all its calls.
  class Scratch {
   private:
    friend class NameCache;
    std::vector<std::uint32_t> taken;  // by position: the last probe that took it as a candidate
    std::uint32_t probes = 0;
  };
  // What similar_in_kind gave for the name remembered at `place` just before it was
  // remembered: the ids of the names of its kind remembered before it that might be the same.
  // It only reads the cache, so that the names of a batch, remembered in turn, are compared on
  // several threads at once (each with a scratch of its own) while nothing changes the cache.
  std::vector<std::int64_t> similar_before(Place place, Scratch& scratch) const;
  // Scratches kept for `threads` threads' calls, from one call to the next.
  std::span<Scratch> scratches(std::size_t threads) {
    if (scratches_.size() < threads) scratches_.resize(threads);
    return {scratches_.data(), threads};
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // A prepared name: its text, clusters and sorted words as ranges of the pools below.
  struct Entry {
    std::uint32_t text_at, text_size;
    std::uint32_t clusters_at, clusters_size;
    std::uint32_t words_at, words_size;
    std::uint32_t sorted_at;  // the clusters again, sorted: a bound on matches before the full loop
    std::uint64_t word_bits;  // one bit per word id modulo 64: a quick test of word-set inclusion
    bool counted;             // `counts` holds every cluster (no bucket reached its limit)
  };
  // Clusters per bucket of cluster id modulo 64: the sum of the smaller counts of two names
  // bounds how many clusters they share, in a few instructions.
  using Counts = std::array<std::uint8_t, 64>;
  // A known name: its id and its prepared entry.
  struct Known {
    std::int64_t id;
    std::uint32_t entry;
  };
  // What the spelling scans read of a known name long enough for that rule, side by side so
  // that a scan streams through memory: its clusters counted by id modulo 16 (a looser bound
  // than the 64 buckets, read first), where it lies among the kind's names, and for the names
  // that share their first cluster, the next three and the length.
  struct Sized {
    std::array<std::uint8_t, 16> coarse;
    std::uint32_t at;
    bool counted;  // both counts hold every cluster
  };
  struct Headed {
    Sized sized;
    std::array<std::uint32_t, 3> next;
    std::uint32_t clusters_size;
  };
  // The known names of one kind, and where to find those a new name might be the same as. A
  // pair passes by words only when one name's words are all among the other's: `by_word` lists
  // the names holding a word (those that hold every word of a new name are all in the list of
  // each of its words), `by_words` the names by their whole word set (a name whose words are
  // all among a new name's has one of its subsets). A pair passes by spelling only when its
  // Jaro-Winkler value reaches the threshold, which takes at least as many shared clusters as
  // the two lengths and their common prefix fix, bounded by the counts of their clusters: the
  // names that share the new one's first cluster are scanned with the prefix they share
  // (`by_first`), the others with none, among the lengths that can reach the threshold so
  // (`by_length`).
  // Every list holds positions in `known` in the order they were remembered.
 public:
  struct Kind {
    std::vector<Known> known;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> by_word;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_words;
    std::unordered_map<std::uint32_t, std::vector<Headed>> by_first;
    std::vector<std::vector<Sized>> by_length;
    Scratch scratch;  // similar_in_kind's
  };

 private:
  bool similar(const Entry& a, const Entry& b) const;
  // The ids of the names of `names` at positions below `before` that might be the same as the
  // name of entry `probe`, in their byte order; `compared` is set to how many were compared in full.
  std::vector<std::int64_t> similar_among(const Kind& names, std::string_view kind, std::uint32_t probe,
                                          std::uint32_t before, Scratch& scratch, std::size_t& compared) const;
  std::span<const std::uint32_t> clusters(const Entry& e) const {
    return {pool_.data() + e.clusters_at, e.clusters_size};
  }
  std::span<const std::uint32_t> words(const Entry& e) const { return {pool_.data() + e.words_at, e.words_size}; }
  std::span<const std::uint32_t> sorted(const Entry& e) const { return {pool_.data() + e.sorted_at, e.clusters_size}; }
  std::string_view text(const Entry& e) const { return {texts_.data() + e.text_at, e.text_size}; }

  std::uint32_t by_text(std::string_view text);
  std::uint32_t by_id(std::int64_t id, std::string_view text);
  std::uint32_t prepare(std::string_view text);
  std::uint32_t intern(std::string_view piece);

  std::size_t capacity_;
  unicode::GraphemeSplitter splitter_;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> pieces_;
  std::vector<char> texts_;
  std::vector<std::uint32_t> pool_;
  std::vector<Entry> entries_;
  std::vector<Counts> counts_;  // by entry
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> free_texts_;
  std::vector<std::uint32_t> dense_ids_;  // entry + 1 by entity id, 0 for none: row ids are mostly dense
  std::unordered_map<std::int64_t, std::uint32_t> sparse_ids_;
  std::unordered_map<std::string, Kind, Hash, std::equal_to<>> kinds_;
  std::size_t compared_ = 0;
  std::vector<Scratch> scratches_;
};

}  // namespace narv::graph::similarity
