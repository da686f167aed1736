#include "narv/platform/json_pieces.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "narv/platform/utf8.hpp"

namespace narv::json {

namespace detail {

bool next_marker(std::string_view skeleton, std::size_t from, std::size_t& at, std::size_t& length, std::size_t& n) {
  static const std::string opening = "{\"" + std::string(kPieceKey) + "\":";
  at = skeleton.find(opening, from);
  if (at == std::string_view::npos) return false;
  const char* digits = skeleton.data() + at + opening.size();
  const char* end = skeleton.data() + skeleton.size();
  auto [stop, ec] = std::from_chars(digits, end, n);
  if (ec != std::errc() || stop == end || *stop != '}') throw std::logic_error("a piece marker without its number");
  length = static_cast<std::size_t>(stop + 1 - (skeleton.data() + at));
  return true;
}

}  // namespace detail

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, char32_t unit) {
  const char e[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
  out.append(e, sizeof e);
}

// The character past ASCII at `at` as its escape (a pair of them past U+FFFF), moving `at` past it.
void append_escaped_code_point(std::string& out, std::string_view text, std::size_t& at) {
  char32_t c = platform::utf8::next_code_point(text, at);
  if (c < 0x10000) {
    append_escape(out, c);
  } else {
    append_escape(out, 0xD800 + ((c - 0x10000) >> 10));
    append_escape(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
  }
}

}  // namespace

void append_ascii(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // ASCII runs are found eight bytes at a time: a text has hundreds of them between two others.
    std::size_t run = at;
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

PiecedText text_in_parts(std::string_view text, std::size_t part_bytes) {
  PiecedText out;
  Json skeleton = Json::array();
  std::size_t at = 0;
  do {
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

Piece plain_piece(std::string text) { return std::make_shared<const PiecedText>(PiecedText{std::move(text), {}}); }

Json piece_marker(std::size_t n) {
  Json marker = Json::object();
  marker[std::string(kPieceKey)] = n;
  return marker;
}

namespace {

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
