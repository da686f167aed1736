#include "narv/api/dates.hpp"

#include <cstdint>
#include <limits>

#include <date/date.h>

namespace narv::api::dates {
namespace {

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

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool take_any(std::string_view set, char& got) {
    if (i_ < s_.size() && set.find(s_[i_]) != std::string_view::npos) {
      got = s_[i_++];
      return true;
    }
    return false;
  }
  // Between `min` and `max` decimal digits.
  bool number(std::size_t min, std::size_t max, int& out) {
    std::size_t n = 0;
    out = 0;
    while (n < max && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      out = out * 10 + (s_[i_++] - '0');
      ++n;
    }
    return n >= min;
  }
  // "." and one or more digits, kept to the nanosecond; nothing when no "." follows.
  bool fraction(std::int64_t& nanos) {
    nanos = 0;
    if (!take('.')) return true;
    std::size_t n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s_[i_] - '0');
      ++n;
      ++i_;
    }
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
    return n > 0;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offset_minutes = 0;
};

std::optional<Instant> to_instant(const Fields& f) {
  const date::year_month_day ymd{date::year{f.year}, date::month(static_cast<unsigned>(f.month)),
                                 date::day(static_cast<unsigned>(f.day))};
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 60 || f.offset_minutes <= -24 * 60 ||
      f.offset_minutes >= 24 * 60)
    return std::nullopt;
  // A leap second (":60") counts as the first second of the next minute.
  const std::int64_t seconds = std::int64_t{date::sys_days(ymd).time_since_epoch().count()} * 86400 +
                               f.hour * 3600 + f.minute * 60 + f.second - std::int64_t{f.offset_minutes} * 60;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return Instant(std::chrono::nanoseconds(seconds * 1'000'000'000 + f.nanos));
}

// Sign, hours and minutes; with `colon` required, ":" between them, else optional.
bool offset(Cursor& c, bool colon_required, int& minutes) {
  char sign;
  int hours = 0, mins = 0;
  if (!c.take_any("+-", sign) || !c.number(2, 2, hours)) return false;
  if (!c.take(':') && colon_required) return false;
  if (!c.number(2, 2, mins) || mins > 59) return false;
  minutes = (sign == '-' ? -1 : 1) * (hours * 60 + mins);
  return true;
}

std::optional<Instant> read_rfc3339(std::string_view s) {
  Cursor c(s);
  Fields f;
  char separator;
  if (!c.number(4, 4, f.year) || !c.take('-') || !c.number(2, 2, f.month) || !c.take('-') ||
      !c.number(2, 2, f.day) || !c.take_any("Tt ", separator) || !c.number(2, 2, f.hour) || !c.take(':') ||
      !c.number(2, 2, f.minute) || !c.take(':') || !c.number(2, 2, f.second) || !c.fraction(f.nanos))
    return std::nullopt;
  char zulu;
  if (!c.take_any("Zz", zulu) && !offset(c, true, f.offset_minutes)) return std::nullopt;
  if (!c.done()) return std::nullopt;
  return to_instant(f);
}

// "%Y-%m-%dT%H:%M:%S%.f%z": fields of one or two digits, an offset with or without its colon.
std::optional<Instant> read_pattern(std::string_view s) {
  Cursor c(s);
  Fields f;
  if (!c.number(1, 4, f.year) || !c.take('-') || !c.number(1, 2, f.month) || !c.take('-') ||
      !c.number(1, 2, f.day) || !c.take('T') || !c.number(1, 2, f.hour) || !c.take(':') ||
      !c.number(1, 2, f.minute) || !c.take(':') || !c.number(1, 2, f.second) || !c.fraction(f.nanos) ||
      !offset(c, false, f.offset_minutes) || !c.done())
    return std::nullopt;
  return to_instant(f);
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

std::string iso(Instant t) { return date::format("%FT%TZ", date::floor<std::chrono::milliseconds>(t)); }

}  // namespace narv::api::dates
