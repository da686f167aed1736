#pragma once
// The mechanics under our date-time texts: reading digits, fractions of a second and UTC
// offsets; civil dates to days since 1970-01-01 and back; writing with a chosen number of
// fraction digits. Each text rule (the service's lenient one, the system's own records, the pond
// file's stored form) is written on these and keeps its own checks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace narv::platform::civil {

// Nanoseconds counted in 128 bits: 64 bits hold only the years 1678 to 2261, and our files may
// hold any date of a four-digit year (and the arithmetic between two of them).
__extension__ using WideCount = __int128;
using Nanoseconds = std::chrono::duration<WideCount, std::nano>;
// A UTC instant to the nanosecond, for every date from the year 0 to 9999 and far beyond.
using Instant = std::chrono::time_point<std::chrono::system_clock, Nanoseconds>;

// A date and time of day as written, before any range check.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
};

// A UTC offset as written: its sign, hours and minutes, not yet checked.
struct Offset {
  int sign = 1, hours = 0, minutes = 0;
  bool in_range() const { return hours <= 23 && minutes <= 59; }
  int total_minutes() const { return sign * (hours * 60 + minutes); }
};

// A cursor over one candidate text. A read that fails leaves the cursor where it stopped, so
// `done()` then tells a text that ended early from one with a wrong character.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return at_ >= text_.size(); }
  bool take(char c);
  bool take_any(std::string_view choices);
  // Between `min` and `max` ASCII digits, as many as stand there.
  bool digits(std::size_t min, std::size_t max, int& value);
  bool digits(std::size_t count, int& value) { return digits(count, count, value); }
  // One or more digits of a fraction of a second, kept to the nanosecond (digits past the ninth
  // add nothing); `count` receives how many were written.
  bool fraction(std::uint32_t& nanos, std::size_t* count = nullptr);
  // A sign, two digits of hours, ":" (required, or else optional), two digits of minutes.
  bool offset(bool colon_required, Offset& out);

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// A real day of the proleptic Gregorian calendar.
bool is_valid_date(std::int64_t year, std::int64_t month, std::int64_t day);
// Days since 1970-01-01 of a valid date, and back.
std::int64_t days_from_civil(int year, int month, int day);
void civil_from_days(std::int64_t days, Fields& out);  // sets year, month and day

// Seconds since the epoch of the fields read as UTC; no range check.
std::int64_t unix_seconds(const Fields& f);
// The fields of a moment in UTC.
Fields fields_of(std::int64_t unix_seconds, std::uint32_t nanos);
Fields fields_of(Instant t);

// "YYYY-MM-DD", the separator, "HH:MM:SS", then "." and the first `fraction_digits` digits of
// the nanoseconds (cut, not rounded) unless there are none, then the suffix.
std::string format(const Fields& f, char separator, int fraction_digits, std::string_view suffix);
// 0, 3, 6 or 9: the fewest of these that show the nanoseconds exactly.
int exact_fraction_digits(std::uint32_t nanos);

}  // namespace narv::platform::civil
