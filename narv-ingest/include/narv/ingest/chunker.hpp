#pragma once
// Cuts a read document into the passages a pond stores: whole paragraphs where they fit, an
// over-long paragraph at its sentence boundaries, and only a run too long even for that cut
// blindly; then passages packed greedily up to a token budget, each after the first repeating
// the last piece of the one before. Tokens are estimated as one per four grapheme clusters.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "narv/graph/store.hpp"
#include "narv/ingest/document_parser.hpp"

namespace narv::ingest {

class Chunker {
 public:
  explicit Chunker(std::uint32_t max_tokens = 400, bool overlap = true)
      : max_tokens_(max_tokens < 1 ? 1 : max_tokens), overlap_(overlap) {}

  std::uint32_t max_tokens() const { return max_tokens_; }
  bool overlap() const { return overlap_; }

  // The passages of the document's pages, `ord` from 0; `page` from 1, or none for a document
  // of one page. Deterministic; never fails.
  std::vector<graph::PondChunk> chunks(const ParsedDocument& document) const;

 private:
  std::uint32_t max_tokens_;
  bool overlap_;
};

namespace chunker {

// Extended grapheme clusters (UAX #29) in the text.
std::size_t graphemes(std::string_view text);
// The estimated tokens: graphemes / 4, rounded down, at least 1.
std::size_t tokens(std::string_view text);
// The parts between blank lines ("\n\n"), trimmed, empty ones dropped. Views into `text`.
std::vector<std::string_view> split_paragraphs(std::string_view text);
// An over-long paragraph cut at sentence boundaries into groups within `budget` tokens, groups
// over twice the budget cut into runs of 4 x budget grapheme clusters. Views into `paragraph`.
std::vector<std::string_view> split(std::string_view paragraph, std::size_t budget);

}  // namespace chunker
}  // namespace narv::ingest
