/*
 * Reads the parts of written date-times and converts between calendar fields and seconds counted
 * from 1970-01-01. The Reader methods move one shared position through the text, so they must be
 * called in the order the parts are written. The conversions round down rather than toward zero,
 * which keeps times before 1970 right. No conversion applies an offset.
 */
#include "narv/platform/civil_time.hpp"

#include <fmt/format.h>

namespace narv::platform::civil {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Rounds down where `/` cuts toward zero: for -1 and 86400 the quotient 0 is lowered to -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

bool Reader::take(char c) {
  if (done() || text_[at_] != c) return false;
  ++at_;
  return true;
}

bool Reader::take_any(std::string_view choices) {
  if (done() || choices.find(text_[at_]) == std::string_view::npos) return false;
  ++at_;
  return true;
}

// Stops after `max` digits and leaves further ones unread. On too few it returns false with the
// position already past those it read, unlike `take`, which moves only on a match.
bool Reader::digits(std::size_t min, std::size_t max, int& value) {
  std::size_t n = 0;
  value = 0;
  while (n < max && !done() && is_digit(text_[at_])) {
    value = value * 10 + (text_[at_++] - '0');
    ++n;
  }
  return n >= min;
}

bool Reader::fraction(std::uint32_t& nanos, std::size_t* count) {
  std::size_t n = 0;
  nanos = 0;
  for (; !done() && is_digit(text_[at_]); ++at_, ++n)
    if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[at_] - '0');
  // Scales a short fraction to nanoseconds: "25" becomes 250000000.
  for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  if (count) *count = n;
  return n > 0;
}

bool Reader::offset(bool colon_required, Offset& out) {
  if (done() || (text_[at_] != '+' && text_[at_] != '-')) return false;
  out.sign = text_[at_++] == '-' ? -1 : 1;
  if (!digits(2, out.hours)) return false;
  if (!take(':') && colon_required) return false;
  return digits(2, out.minutes);
}

bool is_valid_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked first, since it indexes the table below.
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return day <= (month == 2 && leap ? 29 : kLengths[month - 1]);
}

std::int64_t days_from_civil(int year, int month, int day) {
  using namespace std::chrono;
  return sys_days(year_month_day(std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                 std::chrono::day(static_cast<unsigned>(day))))
      .time_since_epoch()
      .count();
}

void civil_from_days(std::int64_t days, Fields& out) {
  using namespace std::chrono;
  year_month_day ymd{sys_days(std::chrono::days(days))};
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
}

std::int64_t unix_seconds(const Fields& f) {
  return days_from_civil(f.year, f.month, f.day) * kSecondsPerDay + std::int64_t{f.hour} * 3600 + f.minute * 60 +
         f.second;
}

Fields fields_of(std::int64_t seconds, std::uint32_t nanos) {
  Fields f;
  // Second -1 gives day -1 and 86399 seconds into it, so 1969-12-31 23:59:59.
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t in_day = seconds - days * kSecondsPerDay;
  civil_from_days(days, f);
  f.hour = static_cast<int>(in_day / 3600);
  f.minute = static_cast<int>(in_day / 60 % 60);
  f.second = static_cast<int>(in_day % 60);
  f.nanos = nanos;
  return f;
}

Fields fields_of(Instant t) {
  // Rounding down keeps the remainder from being negative, as the unsigned nanos need: half a
  // second before 1970 is second -1 plus 500000000.
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return fields_of(whole.time_since_epoch().count(), static_cast<std::uint32_t>((t - whole).count()));
}

std::string format(const Fields& f, char separator, int fraction_digits, std::string_view suffix) {
  auto out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", f.year, f.month, f.day, separator, f.hour, f.minute,
                         f.second);
  if (fraction_digits > 0) {
    out += '.';
    // Padding to nine digits first keeps leading zeros, and the cut never rounds up: 1000
    // nanoseconds in 6 digits give "000001".
    out += fmt::format("{:09}", f.nanos).substr(0, static_cast<std::size_t>(fraction_digits));
  }
  out += suffix;
  return out;
}

int exact_fraction_digits(std::uint32_t nanos) {
  if (nanos == 0) return 0;
  if (nanos % 1'000'000 == 0) return 3;
  if (nanos % 1'000 == 0) return 6;
  return 9;
}

}  // namespace narv::platform::civil
