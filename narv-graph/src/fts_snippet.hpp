#pragma once
// FTS5's snippet() for a table of one column, made outside a full-text query from the row's
// text, its tokens and where the query's phrases occur in it: the same passage, byte for byte,
// as "snippet(chunks_fts, 0, open, close, ellipsis, n)" gives for that row, with its marks
// where that puts `open` and `close`, kept beside the text instead of in it.
#include <span>
#include <string>
#include <string_view>

#include "fts_tokens.hpp"
#include "narv/graph/search.hpp"

namespace narv::graph::fts {

// One occurrence of a query phrase: which phrase, at which token.
struct Instance {
  int phrase = 0;
  int offset = 0;
};

struct SnippetForm {
  std::string_view ellipsis;
  int tokens = 0;  // the most tokens shown
};

// `instances` in FTS5's order (by token, then by phrase); `phrase_sizes` the tokens of each
// phrase; `column_size` the row's size in tokens as the index records it. Throws StoreError
// (the file is damaged) when an instance lies beyond the recorded size, as FTS5 does.
Snippet snippet(std::string_view text, const Tokens& tokens, std::span<const Instance> instances,
                std::span<const int> phrase_sizes, int column_size, const SnippetForm& form);

// Where FTS5 makes the snippet itself, it writes its marks into the text, where a passage's own
// characters could pass for them. So it is asked twice, with other marks each time: the two
// texts differ only where the marks are. `marked_twice()` is the pair of columns to select (FTS5's
// snippet() of the first column of chunks_fts, "…" and the search's number of tokens), and
// `from_markings` the snippet those two texts give.
const std::string& marked_twice();
Snippet from_markings(std::string_view first, std::string_view second);

}  // namespace narv::graph::fts
