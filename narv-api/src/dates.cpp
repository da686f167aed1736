#include "narv/api/dates.hpp"

#include <cstdint>
#include <limits>

#include "narv/platform/civil_time.hpp"

namespace narv::api::dates {
namespace {

namespace civil = platform::civil;

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of a well-formed UTF-8 sequence of `n` bytes at `p`.
char32_t decode(const char* p, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(p[k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

std::size_t sequence_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = sequence_length(static_cast<unsigned char>(s.front()));
    if (n > s.size() || !is_white_space(decode(s.data(), n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = s.size() - start;
    if (n != sequence_length(static_cast<unsigned char>(s[start])) || !is_white_space(decode(s.data() + start, n)))
      break;
    s.remove_suffix(n);
  }
  return s;
}

// "." and one or more digits, kept to the nanosecond; nothing when no "." follows.
bool fraction(civil::Reader& r, std::uint32_t& nanos) {
  nanos = 0;
  return !r.take('.') || r.fraction(nanos);
}

// Sign, hours and minutes; with `colon_required`, ":" between them, else optional.
bool offset(civil::Reader& r, bool colon_required, int& minutes) {
  civil::Offset o;
  if (!r.offset(colon_required, o) || !o.in_range()) return false;
  minutes = o.total_minutes();
  return true;
}

std::optional<Instant> to_instant(const civil::Fields& f, int offset_minutes) {
  if (!civil::is_valid_date(f.year, f.month, f.day) || f.hour > 23 || f.minute > 59 || f.second > 60)
    return std::nullopt;
  // A leap second (":60") counts as the first second of the next minute.
  const std::int64_t seconds = civil::unix_seconds(f) - std::int64_t{offset_minutes} * 60;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return Instant(std::chrono::nanoseconds(seconds * 1'000'000'000 + f.nanos));
}

std::optional<Instant> read_rfc3339(std::string_view s) {
  civil::Reader r(s);
  civil::Fields f;
  int offset_minutes = 0;
  if (!r.digits(4, f.year) || !r.take('-') || !r.digits(2, f.month) || !r.take('-') || !r.digits(2, f.day) ||
      !r.take_any("Tt ") || !r.digits(2, f.hour) || !r.take(':') || !r.digits(2, f.minute) || !r.take(':') ||
      !r.digits(2, f.second) || !fraction(r, f.nanos))
    return std::nullopt;
  if (!r.take_any("Zz") && !offset(r, true, offset_minutes)) return std::nullopt;
  if (!r.done()) return std::nullopt;
  return to_instant(f, offset_minutes);
}

// "%Y-%m-%dT%H:%M:%S%.f%z": fields of one or two digits, an offset with or without its colon.
std::optional<Instant> read_pattern(std::string_view s) {
  civil::Reader r(s);
  civil::Fields f;
  int offset_minutes = 0;
  if (!r.digits(1, 4, f.year) || !r.take('-') || !r.digits(1, 2, f.month) || !r.take('-') ||
      !r.digits(1, 2, f.day) || !r.take('T') || !r.digits(1, 2, f.hour) || !r.take(':') ||
      !r.digits(1, 2, f.minute) || !r.take(':') || !r.digits(1, 2, f.second) || !fraction(r, f.nanos) ||
      !offset(r, false, offset_minutes) || !r.done())
    return std::nullopt;
  return to_instant(f, offset_minutes);
}

}  // namespace

std::optional<Instant> parse_date(std::string_view text) {
  std::string s(trim_white_space(text));
  bool has_offset = !s.empty() && (s.back() == 'Z' || s.back() == 'z');
  if (!has_offset) {
    auto t = s.rfind('T');
    has_offset = t != std::string::npos && s.find_first_of("+-", t + 1) != std::string::npos;
  }
  if (!has_offset) s += 'Z';
  if (auto instant = read_rfc3339(s)) return instant;
  return read_pattern(s);
}

Instant iso(const json::Node& n) {
  const std::string text = json::read_string(n);
  auto instant = parse_date(text);
  if (!instant) json::fail_custom(n, "not an ISO 8601 date: " + text);
  return *instant;
}

std::optional<Instant> iso_opt(const json::Node& n) { return json::read_optional(n, [](const json::Node& v) { return iso(v); }); }

std::string iso(Instant t) { return civil::format(civil::fields_of(t), 'T', 3, "Z"); }

}  // namespace narv::api::dates
