#include "narv/platform/json_pieces.hpp"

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

void append_ascii(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  auto escape = [&out](char32_t unit) {
    const char e[6] = {'\\', 'u', hex[(unit >> 12) & 15], hex[(unit >> 8) & 15], hex[(unit >> 4) & 15], hex[unit & 15]};
    out.append(e, sizeof e);
  };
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
    char32_t c = platform::utf8::next_code_point(text, at);
    if (c < 0x10000) {
      escape(c);
    } else {
      escape(0xD800 + ((c - 0x10000) >> 10));
      escape(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
}

Json piece_marker(std::size_t n) {
  Json marker = Json::object();
  marker[std::string(kPieceKey)] = n;
  return marker;
}

std::string PiecedText::joined() const {
  std::size_t size = skeleton.size();
  for (const auto& p : pieces) size += p->size();
  std::string out;
  out.reserve(size);
  std::size_t copied = 0;
  for_each_marker([&](std::size_t n, std::size_t at, std::size_t length) {
    if (n >= pieces.size()) throw std::logic_error("a piece marker past the pieces");
    out.append(skeleton, copied, at - copied);
    out += *pieces[n];
    copied = at + length;
  });
  out.append(skeleton, copied);
  return out;
}

}  // namespace narv::json
