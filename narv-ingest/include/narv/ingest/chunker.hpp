#pragma once
// Cuts a read document into the passages a pond stores: whole paragraphs where they fit, an
// over-long paragraph at its sentence boundaries, and only a run too long even for that cut
// blindly; then passages packed greedily up to a token budget, each after the first repeating
// the last piece of the one before. Tokens are estimated as one per four grapheme clusters.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

// The passages of a document whose text comes in parts, exactly those Chunker::chunks gives for
// the whole text, each handed on as soon as it is certain, in order. Pages are numbered from 1
// whatever their number: the passages of a document that turns out to have one page are stored
// without (PondStore::save_spooled).
//
// What it holds is the unfinished rest of the current paragraph: past a paragraph's first
// budget, the sentences after the last piece cut (a budget or two of text) and the stretch after
// the last letter, whose sentence ends the text to come may still move. Text without letters
// for a long stretch (digits, symbols) is held until a letter or the paragraph's end settles it.
class ChunkStream {
 public:
  using Output = std::function<void(graph::PondChunk)>;
  ChunkStream(const Chunker& chunker, Output out);
  ~ChunkStream();
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;

  // Starts the next page; text given before any page starts the first.
  void page();
  // Starts the next page with its whole text, which ends it.
  void page(std::string_view whole);
  // More of the current page's text, valid UTF-8 cut between characters.
  void text(std::string_view part);
  // The document ends: what is held is cut and the last passage handed on.
  void finish();

  std::int64_t pages() const { return page_; }
  // Bytes of text held now.
  std::size_t held() const;

 private:
  struct Piece {
    std::string text;
    std::int64_t page = 0;
    std::size_t tokens = 0;
  };
  void text(std::string_view part, bool more);
  void cut(bool page_ends);
  void paragraph_ends(std::string_view rest);
  void advance_paragraph();
  std::size_t advance_split(std::size_t from);
  std::size_t emit_runs(std::size_t from, std::size_t limit);
  void group(std::string_view text);
  void piece(std::string_view text);
  void pack(Piece piece);
  void close();

  std::size_t budget_;
  bool overlap_;
  Output out_;
  std::int64_t page_ = 0;
  // The current page's text not yet cut, with CR LF as LF; a CR at its very end waits for the
  // next part in `cr_`.
  std::string held_;
  bool cr_ = false;
  // Where the unfinished paragraph (or, past its first pieces, the rest to cut) begins in
  // held_, and where the search for the blank line that ends it goes on.
  std::size_t open_ = 0;
  std::size_t scan_ = 0;
  // The open paragraph is over budget: it is cut at its sentences as they become certain. With
  // `running_`, open_ lies inside one sentence over twice the budget, being cut into runs.
  bool splitting_ = false;
  bool running_ = false;
  // The size of the open stretch when it was last looked at without settling anything: it is
  // looked at again once it has doubled, so text held for long costs its size a few times.
  std::size_t looked_ = 0;
  // Packing.
  std::vector<Piece> group_;
  std::size_t tally_ = 0;
  std::size_t carried_ = 0;
  std::int64_t ord_ = 0;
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
