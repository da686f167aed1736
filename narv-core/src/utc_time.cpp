/*
 * Converts between nanosecond UTC time points and RFC 3339 style text. parse_utc walks the text
 * once with a Scanner, whose position only moves forward, then checks the ranges and takes off the
 * zone offset. format_utc writes the shortest of its fraction lengths that loses nothing. Bad text
 * raises std::invalid_argument, which read_utc turns into a JSON error at the node.
 */
#include "narv/core/utc_time.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace narv::core {
namespace {

using namespace std::chrono;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Takes exactly `count` digits; a sign or a space fails, so the result is never negative.
  int digits(std::size_t count) {
    int v = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (i_ >= text_.size()) throw std::invalid_argument("premature end of input");
      char c = text_[i_];
      if (c < '0' || c > '9') throw std::invalid_argument("input contains invalid characters");
      v = v * 10 + (c - '0');
      ++i_;
    }
    return v;
  }
  void expect(std::string_view accepted) {
    if (i_ >= text_.size()) throw std::invalid_argument("premature end of input");
    if (accepted.find(text_[i_]) == std::string_view::npos)
      throw std::invalid_argument("input contains invalid characters");
    ++i_;
  }
  std::optional<char> peek() const {
    if (i_ >= text_.size()) return std::nullopt;
    return text_[i_];
  }
  // Checks no bounds: call it only after peek has returned a character.
  void skip() { ++i_; }
  bool done() const { return i_ >= text_.size(); }

 private:
  std::string_view text_;
  std::size_t i_ = 0;
};

}  // namespace

UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_utc(UtcTime t) {
  // floor, unlike truncation, keeps the time of day from going negative before 1970: one second
  // before the epoch is 23:59:59 of the previous day.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss clock{floor<nanoseconds>(t - day)};
  auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                         clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  auto nanos = clock.subseconds().count();
  // 500,000,000 ns is written ".500", and 1,500 ns needs all nine digits, ".000001500".
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  return out + "Z";
}

UtcTime parse_utc(std::string_view text) {
  Scanner s(text);
  int y = s.digits(4);
  s.expect("-");
  int mo = s.digits(2);
  s.expect("-");
  int d = s.digits(2);
  s.expect("Tt ");
  int h = s.digits(2);
  s.expect(":");
  int mi = s.digits(2);
  s.expect(":");
  int sec = s.digits(2);
  long long nanos = 0;
  if (s.peek() == '.') {
    s.skip();
    int count = 0;
    while (s.peek() && *s.peek() >= '0' && *s.peek() <= '9') {
      // ".5" gives 5, which the loop below multiplies by ten eight times to 500,000,000. Digits
      // after the ninth are read but dropped without rounding.
      if (count < 9) nanos = nanos * 10 + (*s.peek() - '0');
      ++count;
      s.skip();
    }
    if (count == 0) throw std::invalid_argument(s.done() ? "premature end of input" : "input contains invalid characters");
    for (; count < 9; ++count) nanos *= 10;
  }
  minutes offset{0};
  auto sign = s.peek();
  if (!sign) throw std::invalid_argument("premature end of input");
  if (*sign == 'Z' || *sign == 'z') {
    s.skip();
  } else if (*sign == '+' || *sign == '-') {
    s.skip();
    int oh = s.digits(2);
    s.expect(":");
    int om = s.digits(2);
    if (oh > 23 || om > 59) throw std::invalid_argument("input is out of range");
    // The sign covers hours and minutes together: -05:30 is -330 minutes. The offset is subtracted
    // later, so 12:00:00+02:00 becomes 10:00 UTC.
    offset = minutes{(oh * 60 + om) * (*sign == '-' ? -1 : 1)};
  } else {
    throw std::invalid_argument("input contains invalid characters");
  }
  if (!s.done()) throw std::invalid_argument("trailing input");

  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A second of 60 is refused, so a leap second can't be read.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) throw std::invalid_argument("input is out of range");
  // Nanosecond time points span the years 1677 to 2262.
  auto whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - offset;
  constexpr auto kFirst = sys_days{year{1678} / 1 / 1};
  constexpr auto kLast = sys_days{year{2262} / 1 / 1};
  // This has to come before the cast to nanoseconds, which would overflow for years far outside
  // the range.
  if (whole < kFirst || whole >= kLast) throw std::invalid_argument("input is out of range");
  return time_point_cast<nanoseconds>(whole) + nanoseconds{nanos};
}

UtcTime read_utc(const json::Node& n) {
  auto text = json::read_string(n);
  try {
    return parse_utc(text);
  } catch (const std::invalid_argument& e) {
    json::fail_custom(n, e.what());
  }
}

}  // namespace narv::core
