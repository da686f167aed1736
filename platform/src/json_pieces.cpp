#include "narv/platform/json_pieces.hpp"

#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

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
