#pragma once
// The full-text candidates of a query, ranked term by term: the result of "... MATCH <the OR of
// the terms> ORDER BY bm25(chunks_fts) LIMIT n" with its snippets, the same rows, order, scores
// and snippets, without FTS5 walking the OR of every term to rank and mark it.
//
// The rarer terms' rows give every row's score but for the share of the terms found in half the
// rows or more (bm25 gives those next to nothing: at most 2.2e-6 each). Only the rows whose
// score, with that share at its most, reaches the last one kept are scored exactly, from their
// text read with the index's own tokenizer; without common terms the sums are the scores. When
// the rarer terms cannot tell (a query of common words alone, or fewer rarer rows than are
// kept), the common terms' rows are walked too. Only the rows kept get their snippet.
#include <optional>
#include <string>
#include <vector>

#include "fts_snippet.hpp"
#include "narv/graph/search.hpp"
#include "term_index.hpp"

namespace narv::graph::fts {

// Under the connection lock, inside a read transaction that `index` was refreshed in. `terms`
// are the query's letters-and-digits pieces, in order (as fts_pattern quotes them). The best
// `wanted` (at most 50), as the ranked query with that LIMIT gives them; their snippets only
// when `snippets` (else empty: TermSnippets makes them later for the rows that are kept). None
// when this way cannot tell the result: a term that is not one token, or a text the tokenizer
// cannot read again as the index has it.
std::optional<std::vector<KeywordMatch>> rank_by_terms(sqlite3* db, TermIndex& index,
                                                       const std::vector<std::string>& terms, std::size_t wanted,
                                                       bool snippets);

// Each term's one token as the index's tokenizer reads it in a query; none when a term gives
// no token or several.
std::optional<std::vector<std::string>> one_token_terms(TermIndex& index, const std::vector<std::string>& terms);

// A row read as FTS5's snippet() sees it: its text, tokens, where the query's terms occur and
// its size as the index records it.
struct ReadRow {
  std::string text;
  Tokens tokens;
  std::vector<Instance> instances;
  int size = 0;
};

// The snippets of one query's rows made from their stored text, each the one
// "snippet(chunks_fts, 0, open, close, '…', 24)" gives for the row. Used like the index: under the
// connection lock, inside the read transaction it was refreshed in.
class TermSnippets {
 public:
  // `tokens` as one_token_terms gives them.
  TermSnippets(TermIndex& index, std::vector<std::string> tokens);
  // False when the index records no size for the row or its tokens cannot be read again as the
  // index has them; FTS5's own snippet() tells then.
  bool read(std::int64_t row, std::string text, ReadRow& out);
  Snippet of(const ReadRow& row) const;
  // The two in one; none where read() fails.
  std::optional<Snippet> of(std::int64_t row, std::string text);

 private:
  TermIndex& index_;
  std::vector<std::string> tokens_;
  std::vector<int> phrase_sizes_;
  ReadRow scratch_;
};

}  // namespace narv::graph::fts
