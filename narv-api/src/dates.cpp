/*
 * Turns ISO 8601 text into an Instant and an Instant back into text ending in "Z". parse_date()
 * trims its input, adds "Z" where it finds no offset, then tries the strict RFC 3339 reader before
 * the looser one. Both readers collect fields and leave range checks and the offset to
 * to_instant(). The JSON functions build on this and report bad text as an error at its node.
 */
#include "narv/api/dates.hpp"

#include <cstdint>
#include <limits>

#include "narv/platform/civil_time.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::api::dates {
namespace {

namespace civil = platform::civil;

// "." and one or more digits, kept to the nanosecond; nothing when no "." follows.
bool fraction(civil::Reader& r, std::uint32_t& nanos) {
  // Zero stands when there is no fraction; a "." without digits after it fails.
  nanos = 0;
  return !r.take('.') || r.fraction(nanos);
}

// Sign, hours and minutes; with `colon_required`, ":" between them, else optional.
bool offset(civil::Reader& r, bool colon_required, int& minutes) {
  civil::Offset o;
  // minutes is written only on success, so a caller's value survives a failed read.
  if (!r.offset(colon_required, o) || !o.in_range()) return false;
  minutes = o.total_minutes();
  return true;
}

std::optional<Instant> to_instant(const civil::Fields& f, int offset_minutes) {
  // Second 60 is accepted in any minute, not just where a leap second really occurred.
  if (!civil::is_valid_date(f.year, f.month, f.day) || f.hour > 23 || f.minute > 59 || f.second > 60)
    return std::nullopt;
  // A leap second (":60") counts as the first second of the next minute.
  const std::int64_t seconds = civil::unix_seconds(f) - std::int64_t{offset_minutes} * 60;
  // The offset has been taken off by now: 12:00 at +02:00 loses 120 * 60 = 7200 seconds and
  // becomes 10:00 UTC.
  return Instant(std::chrono::seconds(seconds)) + std::chrono::nanoseconds(f.nanos);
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
  // Text left over after the offset makes the whole date invalid.
  if (!r.done()) return std::nullopt;
  return to_instant(f, offset_minutes);
}

// "%Y-%m-%dT%H:%M:%S%.f%z": fields of one or two digits, an offset with or without its colon.
std::optional<Instant> read_pattern(std::string_view s) {
  // Starts again from the first character. "2024-1-5T7:03:09+0200" passes here, though the strict
  // reader stops at its one-digit month.
  civil::Reader r(s);
  civil::Fields f;
  int offset_minutes = 0;
  if (!r.digits(1, 4, f.year) || !r.take('-') || !r.digits(1, 2, f.month) || !r.take('-') || !r.digits(1, 2, f.day) ||
      !r.take('T') || !r.digits(1, 2, f.hour) || !r.take(':') || !r.digits(1, 2, f.minute) || !r.take(':') ||
      !r.digits(1, 2, f.second) || !fraction(r, f.nanos) || !offset(r, false, offset_minutes) || !r.done())
    return std::nullopt;
  return to_instant(f, offset_minutes);
}

}  // namespace

std::optional<Instant> parse_date(std::string_view text) {
  std::string s(platform::utf8::trim_white_space(text));
  bool has_offset = !s.empty() && (s.back() == 'Z' || s.back() == 'z');
  if (!has_offset) {
    auto t = s.rfind('T');
    // The search starts after the "T" because the hyphens of the date would otherwise pass for an
    // offset sign.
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

std::optional<Instant> iso_opt(const json::Node& n) {
  // The lambda picks the overload that takes a node; the bare name iso would be ambiguous.
  return json::read_optional(n, [](const json::Node& v) { return iso(v); });
}

std::string iso(Instant t) { return civil::format(civil::fields_of(t), 'T', 3, "Z"); }

}  // namespace narv::api::dates
