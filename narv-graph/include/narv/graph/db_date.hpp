#pragma once
// A UTC time with nanosecond resolution, as pond files store it ("2024-05-01 10:20:30.123",
// TEXT even in REAL columns) and as the pages receive it ("2024-05-01T10:20:30.123Z").
//
// Representable times are those whose stored text has a four-digit year: 0000-01-01 00:00:00
// to 9999-12-31 23:59:59.999999999 UTC.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "narv/platform/json.hpp"

namespace SQLite {
class Column;
class Statement;
}  // namespace SQLite

namespace narv::graph {

class DbDate {
 public:
  // The Unix epoch.
  DbDate() = default;

  static DbDate now();
  // None outside the representable range or with nanos above 999,999,999.
  static std::optional<DbDate> from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  // Unix seconds with a fraction: the floor gives the seconds, the fraction the nanoseconds
  // (rounded, kept below one second). None for a non-finite or unrepresentable value.
  static std::optional<DbDate> from_unix_seconds(double seconds);
  // Any text a pond file may hold as a time (stored form, ISO forms, RFC 3339 with an offset,
  // Unix seconds); none when it reads as no time.
  static std::optional<DbDate> parse(std::string_view text);

  // "2024-05-01 10:20:30.123": the milliseconds cut, not rounded.
  std::string to_db_string() const;
  // "2024-05-01T10:20:30.123Z".
  std::string to_json_string() const;

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t nanos() const { return nanos_; }
  std::chrono::sys_time<std::chrono::nanoseconds> to_sys_time() const;  // years 1678 to 2261 only

  friend auto operator<=>(const DbDate&, const DbDate&) = default;

 private:
  DbDate(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// Reading a time column: TEXT by DbDate::parse, REAL as Unix seconds, INTEGER as whole Unix
// seconds. Anything else (NULL, a BLOB, text that is no time, a number out of range) throws
// StoreError of the invalid-column-type cause.
DbDate read_date(const SQLite::Statement& row, int index);
// As read_date, with NULL read as no time.
std::optional<DbDate> read_optional_date(const SQLite::Statement& row, int index);

// Binds the stored text form; an absent time binds NULL.
void bind_date(SQLite::Statement& statement, int index, const DbDate& date);
void bind_date(SQLite::Statement& statement, int index, const std::optional<DbDate>& date);

// The JSON form; an absent time is null.
void to_json(json::Json& out, const DbDate& date);
json::Json date_json(const std::optional<DbDate>& date);

}  // namespace narv::graph
