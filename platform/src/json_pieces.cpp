/*
 * Builds JSON text out of a skeleton and numbered pieces, and cuts the text of a long list into
 * runs. A skeleton is JSON in which a small marker object stands wherever a piece belongs, and a
 * piece may have a skeleton and pieces of its own; joining copies the text between markers and
 * descends into each piece in turn. The append functions write the ASCII-only text that pieces are
 * made of. The list walker works on raw text without building values, keeping its place between
 * calls until it ends or fails for good.
 */
#include "narv/platform/json_pieces.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "narv/platform/utf8.hpp"

namespace narv::json {

namespace detail {

// Matches the exact bytes that a dumped piece_marker gives, with no blanks inside. When nothing is
// found `at` is npos, and `length` and `n` keep their old values.
bool next_marker(std::string_view skeleton, std::size_t from, std::size_t& at, std::size_t& length, std::size_t& n) {
  static const std::string opening = "{\"" + std::string(kPieceKey) + "\":";
  at = skeleton.find(opening, from);
  if (at == std::string_view::npos) return false;
  const char* digits = skeleton.data() + at + opening.size();
  const char* end = skeleton.data() + skeleton.size();
  auto [stop, ec] = std::from_chars(digits, end, n);
  // Missing digits or a number too large for size_t show up in `ec`. Testing `stop == end` first
  // keeps the read of `*stop` inside the skeleton.
  if (ec != std::errc() || stop == end || *stop != '}') throw std::logic_error("a piece marker without its number");
  length = static_cast<std::size_t>(stop + 1 - (skeleton.data() + at));
  return true;
}

}  // namespace detail

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Uses only the low 16 bits of `unit`, so a code point past U+FFFF has to be split into two units
// first.
void append_escape(std::string& out, char32_t unit) {
  const char e[6] = {'\\',           'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                     kHex[unit & 15]};
  out.append(e, sizeof e);
}

// The character past ASCII at `at` as its escape (a pair of them past U+FFFF), moving `at` past it.
void append_escaped_code_point(std::string& out, std::string_view text, std::size_t& at) {
  char32_t c = platform::utf8::next_code_point(text, at);
  if (c < 0x10000) {
    append_escape(out, c);
  } else {
    // U+1F600 less 0x10000 is 0xF600: its upper bits, 0x3D, give d83d and its low ten bits, 0x200,
    // give de00.
    append_escape(out, 0xD800 + ((c - 0x10000) >> 10));
    append_escape(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
  }
}

}  // namespace

// Quotes, backslashes and control characters pass through unchanged, so this suits text that is
// already JSON; append_string_ascii is the one that quotes raw text.
void append_ascii(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // ASCII runs are found eight bytes at a time: a text has hundreds of them between two others.
    std::size_t run = at;
    // The mask tests the top bit of eight bytes at once, and memcpy allows any alignment. The byte
    // loop after it finds the exact place in the word that stopped the run, and covers a tail
    // shorter than eight bytes.
    for (std::uint64_t word; run + 8 <= text.size(); run += 8) {
      std::memcpy(&word, text.data() + run, 8);
      if (word & 0x8080808080808080ull) break;
    }
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    out.append(text, at, run - at);
    at = run;
    if (at == text.size()) break;
    append_escaped_code_point(out, text, at);
  }
}

bool append_bytes_ascii(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.reserve(start + text.size() + text.size() / 8);
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      append_escape(out, c);
      continue;
    }
    out += static_cast<char>(c);
    if (c != '\\' || at + 1 >= text.size()) continue;
    // The byte after a backslash is copied along with it, so in two backslashes followed by
    // `u00e9` the second is used up as the first one's partner and the `u` is plain text.
    out += text[++at];
    if (text[at] != 'u') continue;
    // An escape of its own: one past ASCII would not be a byte.
    if (at + 4 >= text.size() || text.substr(at + 1, 2) != "00" || text[at + 3] > '7') {
      out.resize(start);
      return false;
    }
  }
  return true;
}

void append_string_ascii(std::string& out, std::string_view text) {
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t run = at;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(text, at, run - at);
    at = run;
    if (at == text.size()) break;
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      append_escaped_code_point(out, text, at);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++at;
    } else {
      append_escape(out, c);
      ++at;
    }
  }
  out += '"';
}

// The skeleton is an array with one marker per part, so joining it gives an array of strings whose
// contents add up to `text`. The loop runs at least once: an empty text gives one empty string,
// not an empty array.
PiecedText text_in_parts(std::string_view text, std::size_t part_bytes) {
  PiecedText out;
  Json skeleton = Json::array();
  std::size_t at = 0;
  do {
    // Taking at least 4 bytes keeps the loop moving when `part_bytes` is 0. The next loop pushes a
    // cut that lands inside a character past its end: with 5 bytes a part, "abcdéf" is cut after
    // the é, at byte 6.
    std::size_t cut = std::min(text.size(), at + std::max<std::size_t>(part_bytes, 4));
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    std::string piece;
    piece.reserve(cut - at + (cut - at) / 8 + 2);
    append_string_ascii(piece, text.substr(at, cut - at));
    skeleton.push_back(piece_marker(out.pieces.size()));
    out.pieces.push_back(plain_piece(std::move(piece)));
    at = cut;
  } while (at < text.size());
  out.skeleton = skeleton.dump();
  return out;
}

namespace {

constexpr auto npos = std::string_view::npos;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool in_number(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The place past the closing quote of the string that opens at `at`, or npos.
std::size_t past_string(std::string_view text, std::size_t at) {
  for (std::size_t from = at + 1; from < text.size();) {
    const void* quote = std::memchr(text.data() + from, '"', text.size() - from);
    if (!quote) return npos;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
    // An even count of backslashes pairs off among itself and leaves the quote to close the
    // string; an odd one escapes it. The count stops short of the opening quote.
    std::size_t slashes = 0;
    while (end - slashes > at + 1 && text[end - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return end + 1;
    from = end + 1;
  }
  return npos;
}

// Whether the string `quoted` (with its quotes) names the key __proto__, however it is escaped.
bool is_proto(std::string_view quoted) {
  constexpr std::string_view proto = "__proto__";
  const std::string_view inside = quoted.substr(1, quoted.size() - 2);
  if (inside.find('\\') == npos) return inside == proto;
  try {
    return nlohmann::json::parse(quoted).get<std::string>() == proto;
  } catch (const nlohmann::json::exception&) {
    return true;  // not a JSON string: the list is not read as values
  }
}

}  // namespace

// The failure sticks: later calls to next return nullopt at once. The end of the list gives
// nullopt too, so the flags are what tell the two apart.
std::optional<std::string_view> ListRuns::fail() {
  failed_ = true;
  return std::nullopt;
}

// Cuts only at commas of the outermost list, once the run is at least `bytes` long: `[1,22,333]`
// with 3 gives `1,22` and then `333`. Runs are handed out before the rest is looked at, so a
// failure can follow good runs.
std::optional<std::string_view> ListRuns::next(std::size_t bytes) {
  if (ended_ || failed_) return std::nullopt;
  if (!started_) {
    while (at_ < list_.size() && blank(list_[at_])) ++at_;
    if (at_ == list_.size() || list_[at_] != '[') return fail();
    open_ += list_[at_++];
    run_ = at_;
    started_ = true;
  }
  // The items from the run's start to `end`, none when blank; the next run starts past `end`.
  auto cut = [&](std::size_t end) -> std::optional<std::string_view> {
    std::string_view items = list_.substr(run_, end - run_);
    run_ = end + 1;
    if (items.find_first_not_of(" \t\n\r") == npos) return std::nullopt;
    return items;
  };
  while (at_ < list_.size()) {
    const char c = list_[at_];
    switch (c) {
      case '"': {
        const std::size_t end = past_string(list_, at_);
        if (end == npos) return fail();
        last_string_ = list_.substr(at_, end - at_);
        at_ = end;
        continue;
      }
      case '[':
      case '{': open_ += c; break;
      case ']':
      case '}':
        // `open_` holds the brackets still open, outermost first. It is not empty here, because
        // closing the outermost one ends the walk.
        if (open_.back() != (c == ']' ? '[' : '{')) return fail();
        open_.pop_back();
        if (open_.empty()) {
          auto items = cut(at_);
          for (++at_; at_ < list_.size(); ++at_)
            if (!blank(list_[at_])) return fail();
          // Set before the last run is returned, so the call after it reports the end.
          ended_ = true;
          return items;
        }
        break;
      case ',':
        if (open_.size() == 1 && at_ - run_ >= bytes) {
          // Steps past the comma before returning, so the next call starts on the item after it.
          if (auto items = cut(at_++)) return items;
          continue;
        }
        break;
      case ':':
        // In a JavaScript object literal a `__proto__` key sets the prototype instead of adding a
        // property, so a list with one is refused.
        if (last_string_.empty() || is_proto(last_string_)) return fail();
        break;
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (list_.substr(at_, word.size()) != word) return fail();
        at_ += word.size();
        // A word run on would be a script's name (nulls reads a global).
        if (at_ < list_.size() &&
            (std::isalnum(static_cast<unsigned char>(list_[at_])) || list_[at_] == '_' || list_[at_] == '$'))
          return fail();
        continue;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          while (++at_ < list_.size() && in_number(list_[at_])) {
          }
          continue;
        }
        if (!blank(c)) return fail();
    }
    ++at_;
  }
  // The text ran out before the outermost bracket closed.
  return fail();
}

Piece plain_piece(std::string text) { return std::make_shared<const PiecedText>(PiecedText{std::move(text), {}}); }

// Gives back last round's piece when nothing changed, so an unchanged text keeps its pointer from
// round to round. Nested pieces compare by pointer, not by content: a parent is reused only if its
// children were reused first.
Piece KeptPieces::Round::take(std::string id, PiecedText written) {
  Piece piece;
  if (auto last = kept_.last_.find(id);
      last != kept_.last_.end() && last->second->skeleton == written.skeleton && last->second->pieces == written.pieces)
    piece = last->second;
  else piece = std::make_shared<const PiecedText>(std::move(written));
  now_.insert_or_assign(std::move(id), piece);
  return piece;
}

// Must stay an object with this single key and a plain number, or next_marker won't recognise its
// dump.
Json piece_marker(std::size_t n) {
  Json marker = Json::object();
  marker[std::string(kPieceKey)] = n;
  return marker;
}

namespace {

// Counts the markers too, though joining drops them; the result only sizes a reserve.
std::size_t joined_size(const PiecedText& text) {
  std::size_t size = text.skeleton.size();
  for (const auto& p : text.pieces) size += joined_size(*p);
  return size;
}

void append_joined(std::string& out, const PiecedText& text) {
  // A plain piece holds no marker: its text is written as it is, unread.
  if (text.pieces.empty()) {
    out += text.skeleton;
    return;
  }
  std::size_t copied = 0;
  // `copied` is the end of what has been written from the skeleton, so each step adds the text
  // since the last marker and then the piece, nested ones included.
  text.for_each_marker([&](std::size_t n, std::size_t at, std::size_t length) {
    if (n >= text.pieces.size()) throw std::logic_error("a piece marker past the pieces");
    out.append(text.skeleton, copied, at - copied);
    append_joined(out, *text.pieces[n]);
    copied = at + length;
  });
  out.append(text.skeleton, copied);
}

}  // namespace

std::string PiecedText::joined() const {
  std::string out;
  out.reserve(joined_size(*this));
  append_joined(out, *this);
  return out;
}

}  // namespace narv::json
