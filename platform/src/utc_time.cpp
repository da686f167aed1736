/*
 * Turns UTC instants into text and back, with a JSON reader layered on the parser. Parsing takes
 * the text strictly left to right, and checks the date and time ranges only once the whole text
 * has matched. The JSON reader turns a parse exception into a failure at its node.
 */
#include "narv/platform/utc_time.hpp"

#include <stdexcept>

#include "narv/platform/civil_time.hpp"

namespace narv::platform {

UtcTime utc_now() { return std::chrono::time_point_cast<civil::Nanoseconds>(std::chrono::system_clock::now()); }

std::string format_utc(UtcTime t) {
  const auto f = civil::fields_of(t);
  return civil::format(f, 'T', civil::exact_fraction_digits(f.nanos), "Z");
}

UtcTime parse_utc(std::string_view text) {
  civil::Reader r(text);
  auto check = [&](bool read) {
    // Where the reader stopped tells the two apart: at the end the text was too short, elsewhere a
    // character did not fit.
    if (!read) throw std::invalid_argument(r.done() ? "premature end of input" : "input contains invalid characters");
  };
  civil::Fields f;
  check(r.digits(4, f.year) && r.take('-') && r.digits(2, f.month) && r.take('-') && r.digits(2, f.day) &&
        r.take_any("Tt ") && r.digits(2, f.hour) && r.take(':') && r.digits(2, f.minute) && r.take(':') &&
        r.digits(2, f.second));
  if (r.take('.')) check(r.fraction(f.nanos));
  civil::Offset offset;
  if (!r.take_any("Zz")) {
    check(r.offset(true, offset));
    if (!offset.in_range()) throw std::invalid_argument("input is out of range");
  }
  if (!r.done()) throw std::invalid_argument("trailing input");

  if (!civil::is_valid_date(f.year, f.month, f.day) || f.hour > 23 || f.minute > 59 || f.second > 59)
    throw std::invalid_argument("input is out of range");
  // Local time is ahead of UTC by the offset, so it is subtracted: 05:30:00+05:30 loses 330 * 60 =
  // 19800 seconds and becomes 00:00:00Z.
  const std::int64_t seconds = civil::unix_seconds(f) - std::int64_t{offset.total_minutes()} * 60;
  return UtcTime(std::chrono::seconds(seconds)) + std::chrono::nanoseconds(f.nanos);
}

UtcTime read_utc(const json::Node& n) {
  auto text = json::read_string(n);
  try {
    return parse_utc(text);
  } catch (const std::invalid_argument& e) {
    json::fail_custom(n, e.what());
  }
}

}  // namespace narv::platform
