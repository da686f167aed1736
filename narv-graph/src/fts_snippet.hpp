#pragma once
// FTS5's snippet() for a table of one column, made outside a full-text query from the row's
// text, its tokens and where the query's phrases occur in it: the same passage and marks,
// byte for byte, as "snippet(chunks_fts, 0, open, close, ellipsis, n)" gives for that row.
#include <span>
#include <string>
#include <string_view>

#include "fts_tokens.hpp"

namespace narv::graph::fts {

// One occurrence of a query phrase: which phrase, at which token.
struct Instance {
  int phrase = 0;
  int offset = 0;
};

struct SnippetMarks {
  std::string_view open, close, ellipsis;
  int tokens = 0;  // the most tokens shown
};

// `instances` in FTS5's order (by token, then by phrase); `phrase_sizes` the tokens of each
// phrase; `column_size` the row's size in tokens as the index records it. Throws StoreError
// (the file is damaged) when an instance lies beyond the recorded size, as FTS5 does.
std::string snippet(std::string_view text, const Tokens& tokens, std::span<const Instance> instances,
                    std::span<const int> phrase_sizes, int column_size, const SnippetMarks& marks);

}  // namespace narv::graph::fts
