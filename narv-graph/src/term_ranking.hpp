#pragma once
// The full-text candidates of a query, ranked term by term: the result of "... MATCH <the OR of
// the terms> ORDER BY bm25(chunks_fts) LIMIT 50" with its snippets, the same rows, order, scores
// and snippets, without FTS5 walking the OR of every term to rank and mark it.
//
// The rarer terms' rows give every row's score but for the share of the terms found in half the
// rows or more (bm25 gives those next to nothing: at most 2.2e-6 each). Only the rows whose
// score, with that share at its most, reaches the 50th best are scored exactly, from their text
// read with the index's own tokenizer, and only the best 50 get their snippet.
#include <optional>
#include <string>
#include <vector>

#include "narv/graph/search.hpp"
#include "term_index.hpp"

namespace narv::graph::fts {

// Under the connection lock, inside a read transaction that `index` was refreshed in. `terms`
// are the query's letters-and-digits pieces, in order (as fts_pattern quotes them). None when
// this way cannot tell the result: a term that is not one token, or fewer than 50 rows holding
// a rarer term where the common terms' rows would then count.
std::optional<std::vector<KeywordMatch>> rank_by_terms(sqlite3* db, TermIndex& index,
                                                       const std::vector<std::string>& terms);

}  // namespace narv::graph::fts
