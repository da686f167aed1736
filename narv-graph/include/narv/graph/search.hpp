#pragma once
// The records and helpers of hybrid search (PondStore::search, in store.hpp): full-text
// candidates from `chunks_fts` and nearest neighbours from the vector index, fused by
// reciprocal rank.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "narv/platform/json.hpp"

namespace narv::graph {

namespace search {
inline constexpr std::size_t kKeywordCandidates = 50;
inline constexpr std::size_t kVectorCandidates = 50;
inline constexpr double kFusionOffset = 60;  // a list's rank r adds 1 / (60 + r)
inline constexpr int kSnippetTokens = 24;
// Words of a query past this many are not searched: no typed query or question comes near it,
// and it bounds the work (and the connection lock) one query can take.
inline constexpr std::size_t kMaxQueryTerms = 64;
}  // namespace search

// A passage's words around what the query matched: its text as the passage has it ("…" where it
// was cut, its own « and » its own), and where the matched words lie in that text, as byte
// ranges [from, to), in order and apart.
struct Snippet {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> marks;
  friend bool operator==(const Snippet&, const Snippet&) = default;
};

// Whether a search's full-text hits carry their snippet: a reader of whole passages (the MCP
// server) is spared making them.
enum class Snippets { Made, None };

struct SearchHit {
  std::int64_t chunk_id = 0;
  std::int64_t document_id = 0;
  std::string title;
  std::string path;
  std::optional<std::int64_t> page;
  std::string text;
  // None when the passage came only from the vector list, or when the search made no snippets.
  std::optional<Snippet> snippet;
  double score = 0;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// {"chunkId", "documentId", "title", "path", "page", "text", "snippet", "marks", "score"}, in
// this order: the snippet's text (null when none), and its marks as [from, to) pairs counted in
// UTF-16 code units, as the pages' strings count them (empty when there is no snippet).
void to_json(json::Json& out, const SearchHit& hit);

// One full-text candidate: the chunk and its snippet.
struct KeywordMatch {
  std::int64_t chunk_id = 0;
  Snippet snippet;
  friend bool operator==(const KeywordMatch&, const KeywordMatch&) = default;
};

// The FTS5 expression for a query: each run of letters and digits as a quoted prefix term,
// joined by " OR ", for the first search::kMaxQueryTerms runs. Nothing else reaches the
// expression, so no query can be an FTS5 syntax error or an operator (AND, NOT, NEAR are
// searched as words). Empty when the query holds no letter or digit.
std::string fts_pattern(std::string_view query);

}  // namespace narv::graph
