/*
 * Converts between DbDate and the text, numbers and SQLite columns that hold dates. The text forms
 * fill civil::Fields through shared readers and go through to_date into from_unix, which admits
 * only years 0 to 9999; plain numbers reach the same check through from_unix_seconds.
 * DbDate::parse tries the forms in a fixed order and takes the first that fits. Output has one
 * layout with two variants, for the database and for JSON.
 */
#include "narv/graph/db_date.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "narv/platform/civil_time.hpp"
#include "narv/platform/utf8.hpp"
#include "sql.hpp"

namespace narv::graph {
namespace {

using namespace std::chrono;

namespace civil = platform::civil;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kMaxNanos = 999'999'999;

// The first second of year 0 and the last second of year 9999, the span that a four-digit year can
// write.
const std::int64_t kMinSeconds = civil::days_from_civil(0, 1, 1) * kSecondsPerDay;
// days_from_civil leads only to the midnight that opens the last day, so the rest of that day is
// added: 86399 seconds.
const std::int64_t kMaxSeconds = civil::days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

// "YYYY-MM-DD" then the separator, "HH:MM".
bool read_date_and_minutes(civil::Reader& r, std::string_view separators, civil::Fields& c) {
  return r.digits(4, c.year) && r.take('-') && r.digits(2, c.month) && r.take('-') && r.digits(2, c.day) &&
         r.take_any(separators) && r.digits(2, c.hour) && r.take(':') && r.digits(2, c.minute);
}

// Fields are read as local to the offset, which is subtracted to reach UTC: 12:00 at +02:00
// becomes 10:00. from_unix checks the range after that shift, so a time early in year 0 with a
// positive offset can still give none. Second 60 is refused.
std::optional<DbDate> to_date(const civil::Fields& c, std::int64_t offset_seconds = 0) {
  if (!civil::is_valid_date(c.year, c.month, c.day) || c.hour > 23 || c.minute > 59 || c.second > 59)
    return std::nullopt;
  return DbDate::from_unix(civil::unix_seconds(c) - offset_seconds, c.nanos);
}

// read_date_and_minutes, then ":SS" and an optional point with a fraction of `exact` digits
// (any number of them when 0).
bool read_seconds(civil::Reader& r, std::string_view separators, std::size_t exact, civil::Fields& c) {
  if (!read_date_and_minutes(r, separators, c) || !r.take(':') || !r.digits(2, c.second)) return false;
  // The fraction is optional, but a point commits to it: with `exact` 3, ".5" fails and ".500"
  // passes.
  if (!r.take('.')) return true;
  std::size_t count = 0;
  return r.fraction(c.nanos, &count) && (exact == 0 || count == exact);
}

// "%Y-%m-%d %H:%M:%S" with an optional point and exactly three digits: the stored form.
std::optional<DbDate> stored_form(std::string_view text) {
  civil::Reader r(text);
  civil::Fields c;
  if (!read_seconds(r, " ", 3, c) || !r.done()) return std::nullopt;
  return to_date(c);
}

// "%Y-%m-%dT%H:%M:%S" with an optional fraction of any length.
std::optional<DbDate> iso_form(std::string_view text) {
  civil::Reader r(text);
  civil::Fields c;
  if (!read_seconds(r, "T", 0, c) || !r.done()) return std::nullopt;
  return to_date(c);
}

// "%Y-%m-%d %H:%M".
std::optional<DbDate> minutes_form(std::string_view text) {
  civil::Reader r(text);
  civil::Fields c;
  if (!read_date_and_minutes(r, " ", c) || !r.done()) return std::nullopt;
  return to_date(c);
}

// RFC 3339 with its own offset ("Z" or "+HH:MM").
std::optional<DbDate> rfc3339_form(std::string_view text) {
  civil::Reader r(text);
  civil::Fields c;
  if (!read_seconds(r, "Tt ", 0, c)) return std::nullopt;
  civil::Offset offset;
  // Either a Z or a numeric offset has to follow; text with neither is refused here, and so is an
  // offset out of range.
  if (!r.take_any("Zz") && (!r.offset(true, offset) || !offset.in_range())) return std::nullopt;
  if (!r.done()) return std::nullopt;
  return to_date(c, std::int64_t{offset.total_minutes()} * 60);
}

// A decimal number: sign, digits with an optional fraction, optional exponent.
std::optional<DbDate> number_form(std::string_view text) {
  std::string_view body = text;
  // std::from_chars takes no leading plus, so one is removed first. The check after it keeps "+-5"
  // from being read as -5.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') return std::nullopt;
  }
  // from_chars would also read "inf" and "nan"; they end in a letter and are refused here.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.back())) || body.back() == '.'))
    return std::nullopt;
  for (char c : body)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // A number too large for a double, such as "1e999", is reported as an error and gives none.
  if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return DbDate::from_unix_seconds(value);
}

std::string civil_text(const DbDate& d, char separator, std::string_view suffix) {
  return civil::format(civil::fields_of(d.unix_seconds(), d.nanos()), separator, 3, suffix);
}

}  // namespace

DbDate DbDate::now() {
  auto since = system_clock::now().time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since);
  // duration_cast rounds toward zero, so a time before 1970 needs one second less to keep the
  // nanoseconds from going negative: -0.25 s becomes second -1 plus 750000000 ns.
  if (since < seconds) seconds -= std::chrono::seconds(1);
  return DbDate(seconds.count(), static_cast<std::uint32_t>(duration_cast<nanoseconds>(since - seconds).count()));
}

std::optional<DbDate> DbDate::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos > kMaxNanos) return std::nullopt;
  return DbDate(seconds, nanos);
}

std::optional<DbDate> DbDate::from_unix_seconds(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // Rounding down keeps the fraction positive for negative values: -1.25 becomes second -2 and
  // 750000000 ns. The range is checked before the cast, since converting a double that does not
  // fit an integer is undefined.
  double whole = std::floor(value);
  if (whole < static_cast<double>(kMinSeconds) || whole > static_cast<double>(kMaxSeconds)) return std::nullopt;
  double nanos = std::round((value - whole) * 1e9);
  // Rounding can reach a full 1000000000, as with 0.9999999999; it is held at 999999999 and not
  // carried into the seconds.
  nanos = std::clamp(nanos, 0.0, static_cast<double>(kMaxNanos));
  return from_unix(static_cast<std::int64_t>(whole), static_cast<std::uint32_t>(nanos));
}

std::optional<DbDate> DbDate::parse(std::string_view text) {
  std::string_view trimmed = platform::utf8::trim_white_space(text);
  std::string_view bare = trimmed;
  while (!bare.empty() && bare.back() == 'Z') bare.remove_suffix(1);
  // These three forms carry no offset and count as UTC, which is why a trailing Z could be dropped
  // from `bare`.
  if (auto d = stored_form(bare)) return d;
  if (auto d = iso_form(bare)) return d;
  if (auto d = minutes_form(bare)) return d;
  // This form needs its Z or offset, so it gets the text with the Z still on. Numbers come last.
  if (auto d = rfc3339_form(trimmed)) return d;
  return number_form(trimmed);
}

std::string DbDate::to_db_string() const { return civil_text(*this, ' ', ""); }

std::string DbDate::to_json_string() const { return civil_text(*this, 'T', "Z"); }

std::chrono::sys_time<std::chrono::nanoseconds> DbDate::to_sys_time() const {
  return std::chrono::sys_time<nanoseconds>(std::chrono::seconds(seconds_) + nanoseconds(nanos_));
}

DbDate read_date(const SQLite::Statement& row, int index) {
  auto column = row.getColumn(index);
  std::optional<DbDate> date;
  if (column.isText()) {
    std::string text = column.getString();
    // Text that is not valid UTF-8 leaves `date` unset and ends in the same failure as text that
    // does not parse.
    if (platform::utf8::is_valid(text)) date = DbDate::parse(text);
  } else if (column.isFloat()) {
    date = DbDate::from_unix_seconds(column.getDouble());
  } else if (column.isInteger()) {
    date = DbDate::from_unix(column.getInt64());
  }
  // NULL, blobs, unreadable text and numbers out of range all arrive here. The dereference below
  // relies on this call not returning.
  if (!date) sql::fail_column_type(row, index);
  return *date;
}

// Only NULL counts as no date; a value that is present but unreadable still fails in read_date.
std::optional<DbDate> read_optional_date(const SQLite::Statement& row, int index) {
  if (row.getColumn(index).isNull()) return std::nullopt;
  return read_date(row, index);
}

void bind_date(SQLite::Statement& statement, int index, const DbDate& date) {
  statement.bind(index, date.to_db_string());
}

// An absent date is bound as NULL, which read_optional_date turns back into none.
void bind_date(SQLite::Statement& statement, int index, const std::optional<DbDate>& date) {
  if (date) bind_date(statement, index, *date);
  else statement.bind(index);
}

void to_json(json::Json& out, const DbDate& date) { out = date.to_json_string(); }

json::Json date_json(const std::optional<DbDate>& date) {
  if (!date) return nullptr;
  return date->to_json_string();
}

}  // namespace narv::graph
