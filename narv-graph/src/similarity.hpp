#pragma once
// The similarity test over names prepared once: grapheme clusters and words interned as
// integers, so that comparing a new name with every stored name of its kind is only the
// Jaro-Winkler loop. Results are those of the plain functions in names.hpp.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "unicode.hpp"

namespace narv::graph::similarity {

struct PreparedName {
  std::vector<std::uint32_t> clusters;  // in text order
  std::vector<std::uint32_t> words;     // the set of words cut at single spaces, sorted
};

double jaro_winkler(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// Keeps prepared forms of the names it has seen. Not thread-safe: its owner serialises use.
class NameCache {
 public:
  explicit NameCache(std::size_t capacity = 200'000) : capacity_(capacity) {}

  bool might_be_same(std::string_view a, std::string_view b, std::string_view kind);
  double jaro_winkler(std::string_view a, std::string_view b);
  std::size_t size() const { return names_.size(); }
  void clear();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>>;

  const PreparedName& prepared(std::string_view name);
  std::uint32_t intern(std::string_view piece);
  void make_room();

  std::size_t capacity_;
  unicode::GraphemeSplitter splitter_;
  Table pieces_;
  std::unordered_map<std::string, PreparedName, Hash, std::equal_to<>> names_;
};

}  // namespace narv::graph::similarity
