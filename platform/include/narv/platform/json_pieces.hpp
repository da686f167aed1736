#pragma once
// A JSON text whose big values travel apart, as shared pieces, so that a reader who already
// holds a piece needs to be told only where it goes. The skeleton is the text with the object
// {"__narvPiece":N} in place of the N-th piece's value; the pieces are immutable JSON texts,
// shared by every text that holds them (the same piece may stand in several places). A piece may
// itself be pieced, its markers naming its own pieces: a reader who holds it holds those too.
//
// The marker cannot be mistaken for data: inside a JSON string every quote is escaped, so the
// bytes {"__narvPiece": appear in a written text only where a marker was written.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "narv/platform/json.hpp"

namespace narv::json {

inline constexpr std::string_view kPieceKey = "__narvPiece";

struct PiecedText;
// A piece without pieces of its own is its skeleton alone: a plain JSON text.
using Piece = std::shared_ptr<const PiecedText>;

struct PiecedText {
  std::string skeleton;
  std::vector<Piece> pieces;

  // The whole JSON text: every marker replaced by its piece, joined.
  std::string joined() const;
  // Calls `each(n, at, length)` for every marker of the skeleton, in order: the piece's index and
  // the marker's place in the skeleton.
  template <class F>
  void for_each_marker(F&& each) const;
};

// Appends the JSON text `text` (valid UTF-8) with every character past ASCII written as its
// \u escape, a pair of them past U+FFFF: the same JSON value, in ASCII alone. A webview takes a
// script of ASCII as one byte a character; a single other character makes it two bytes each,
// converted and sent so on the window's thread.
void append_ascii(std::string& out, std::string_view text);

// Appends the JSON text `text` (valid UTF-8) with every string holding its UTF-8 bytes as its
// characters, each byte past ASCII written as its \u00XX escape: ASCII alone, and read as JSON,
// no string has a character past U+00FF, which a webview holds as one byte. Answers false (and
// appends nothing) for a text that already holds an escape past ASCII.
bool append_bytes_ascii(std::string& out, std::string_view text);

// Appends `text` (UTF-8) as a JSON string, in ASCII alone as append_ascii writes it.
void append_string_ascii(std::string& out, std::string_view text);

// A long text cut into parts of about `part_bytes` bytes (never inside a character), each piece
// the JSON string of its part, the skeleton the list of their markers: joined, the pieces are
// the text again.
PiecedText text_in_parts(std::string_view text, std::size_t part_bytes);

// The items of the JSON list `list` in runs of whole items, cut as they are asked for, each run
// the text of its items and of the commas between them. The text is read only as far as the run
// asked for, so that a run can go while the rest is cut; it is not copied, and must outlive this.
// It turns out not to be read by a script as JSON.parse reads it when it holds, outside strings,
// anything but JSON's own tokens, brackets that do not match, or an object key __proto__ (a
// script's literal makes it the object's prototype).
class ListRuns {
 public:
  explicit ListRuns(std::string_view list) : list_(list) {}
  // The next run: it ends at the first comma between two items past `bytes` bytes from its
  // start, or at the list's end. None after the last (an empty list has none), and once the text
  // has turned out otherwise: failed() then.
  std::optional<std::string_view> next(std::size_t bytes);
  bool failed() const { return failed_; }

 private:
  std::optional<std::string_view> fail();
  std::string_view list_;
  std::size_t at_ = 0, run_ = 0;
  std::string open_;  // the brackets open, innermost last
  std::string_view last_string_;
  bool started_ = false, ended_ = false, failed_ = false;
};

// A piece without pieces of its own.
Piece plain_piece(std::string text);

// The pieces a list was last written with, by each item's own name, so that an item written as it
// was then is the same piece again: a reader who holds that piece is not sent it twice.
class KeptPieces {
 public:
  // One writing of the list, under the lock of what is kept: `take` gives each item's piece, and
  // at the round's end only the pieces taken in it are kept.
  class Round {
   public:
    explicit Round(KeptPieces& kept) : kept_(kept), lock_(kept.mutex_) {}
    Round(const Round&) = delete;
    Round& operator=(const Round&) = delete;
    ~Round() { kept_.last_ = std::move(now_); }
    // The piece kept for `id` when it was written as `written`, else `written` as a new piece.
    Piece take(std::string id, PiecedText written);

   private:
    KeptPieces& kept_;
    std::lock_guard<std::mutex> lock_;
    std::unordered_map<std::string, Piece> now_;
  };

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Piece> last_;
};

// The marker of the n-th piece, to put where its value goes before the skeleton is written.
Json piece_marker(std::size_t n);

namespace detail {
// The next marker at or after `from`: its place, length and index; false when there is none.
bool next_marker(std::string_view skeleton, std::size_t from, std::size_t& at, std::size_t& length, std::size_t& n);
}  // namespace detail

template <class F>
void PiecedText::for_each_marker(F&& each) const {
  std::size_t at = 0, length = 0, n = 0;
  for (std::size_t from = 0; detail::next_marker(skeleton, from, at, length, n); from = at + length)
    each(n, at, length);
}

}  // namespace narv::json
