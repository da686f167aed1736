/*
 * Pins how service date-times are read and written. Reading text gives an instant or nothing,
 * while the JSON readers report unreadable text as a failure that quotes it and gives its
 * position. Writing produces UTC with three fraction digits. The expected instants are built from
 * calendar parts by a helper, so they do not lean on the parser under test.
 */
#include "narv/api/dates.hpp"

#include <date/date.h>
#include <gtest/gtest.h>

#include "reading.hpp"

using namespace narv;
using namespace narv::api;
using namespace std::chrono;
using narv::api::testing::failure_of;

namespace {

// The date becomes an Instant before the time of day is added, so the sum starts from Instant's
// own duration type. This matters for the rows of the years 2300 and 9999, as a signed 64-bit
// count of nanoseconds from 1970 ends in 2262.
dates::Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return dates::Instant(date::sys_days(date::year{y} / mo / d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

TEST(Dates, ReadsTheServiceDateTimes) {
  struct Case {
    std::string text;
    std::optional<dates::Instant> instant;
  };
  const auto ten = utc(2024, 5, 1, 10, 0, 0);
  // An offset is subtracted to reach UTC: 10:00 at -05:00 is 15:00, and 10:00 at +02:30 is 07:30.
  // Fraction digits past the ninth are dropped, not rounded, so .1234567899 gives 123456789 ns.
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00Z", ten},
      {"2024-05-01T10:00:00z", ten},
      {"2024-05-01t10:00:00Z", ten},
      {"2024-05-01T10:00:00", ten},
      {"2024-05-01T10:00:00.5", utc(2024, 5, 1, 10, 0, 0, 500'000'000)},
      {"2024-05-01T10:00:00.123456789Z", utc(2024, 5, 1, 10, 0, 0, 123'456'789)},
      {"2024-05-01T10:00:00.1234567899Z", utc(2024, 5, 1, 10, 0, 0, 123'456'789)},
      {"2024-05-01T10:00:00-05:00", utc(2024, 5, 1, 15, 0, 0)},
      {"2024-05-01T10:00:00+02:30", utc(2024, 5, 1, 7, 30, 0)},
      // Without the offset's colon the strict reading fails and the pattern reads it.
      {"2024-05-01T10:00:00-0500", utc(2024, 5, 1, 15, 0, 0)},
      {"2024-05-01T10:00:00.25+0530", utc(2024, 5, 1, 4, 30, 0, 250'000'000)},
      {"2024-5-1T10:00:00+0000", ten},
      {"2024-05-01 10:00:00", ten},
      // A space and an offset: "Z" lands behind the offset, as no uppercase "T" announced one.
      {"2024-05-01 10:00:00+02:00", std::nullopt},
      {"2024-05-01t10:00:00+02:00", std::nullopt},
      {"  2024-05-01T10:00:00Z\n", ten},
      {"\xC2\xA0"
       "2024-05-01T10:00:00Z\xE3\x80\x80",
       ten},
      {"2024-05-01", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:60:00Z", std::nullopt},
      {"2024-05-01T10:00:00+24:00", std::nullopt},
      {"2024-05-01T10:00:00.Z", std::nullopt},
      {"2024-05-01T10:00:00Z trailing", std::nullopt},
      {"2024-05-01T10:00Z", std::nullopt},
      // Far from today, still to the nanosecond.
      {"2300-01-01T00:00:00Z", utc(2300, 1, 1, 0, 0, 0)},
      {"9999-12-31T23:59:59.999999999Z", utc(9999, 12, 31, 23, 59, 59, 999'999'999)},
      {"0001-01-01T00:00:00Z", utc(1, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(dates::parse_date(c.text), c.instant) << c.text;
}

// The message keeps the surrounding spaces even though parse_date accepts padded text. The column
// counts JSON source up to the closing quote: ten characters and two quotes give 12, and two
// spaces more give 14.
TEST(Dates, FieldReadersNameTheStringAsReceived) {
  struct Case {
    std::string json, failure;
  };
  const std::vector<Case> cases = {
      {R"("2024-05-01")", "not an ISO 8601 date: 2024-05-01 at line 1 column 12"},
      {R"(" 2024-05-01 ")", "not an ISO 8601 date:  2024-05-01  at line 1 column 14"},
      {R"(5)", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {R"(null)", "invalid type: null, expected a string at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { dates::iso(json::parse(c.json)); }), c.failure) << c.json;
  // Null means no date to iso_opt, while iso fails on it. Text that is present but unreadable
  // fails in both.
  EXPECT_EQ(dates::iso_opt(json::parse("null")), std::nullopt);
  EXPECT_EQ(dates::iso_opt(json::parse(R"("2024-05-01T10:00:00Z")")), utc(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(failure_of([] { dates::iso_opt(json::parse(R"("soon")")); }),
            "not an ISO 8601 date: soon at line 1 column 6");
}

TEST(Dates, WritesThreeFractionDigitsTruncated) {
  EXPECT_EQ(dates::iso(utc(2024, 5, 1, 10, 0, 0)), "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(dates::iso(utc(2024, 5, 1, 10, 0, 0, 123'456'000)), "2024-05-01T10:00:00.123Z");
  EXPECT_EQ(dates::iso(utc(2024, 12, 31, 23, 59, 59, 999'999'999)), "2024-12-31T23:59:59.999Z");
  // This instant lies 100 microseconds before 1970, so its count from there is negative. Cutting
  // toward zero would write 1970-01-01T00:00:00.000Z; the expected .999 needs rounding down.
  EXPECT_EQ(dates::iso(utc(1969, 12, 31, 23, 59, 59, 999'900'000)), "1969-12-31T23:59:59.999Z");
  // Whole milliseconds survive a write and a read unchanged; finer digits would not.
  EXPECT_EQ(dates::parse_date(dates::iso(utc(2001, 2, 3, 4, 5, 6, 7'000'000))), utc(2001, 2, 3, 4, 5, 6, 7'000'000));
}

}  // namespace

TEST(Dates, DatesFarFromTodayAreWrittenBack) {
  EXPECT_EQ(dates::iso(*dates::parse_date("2300-06-01T10:00:00.123456Z")), "2300-06-01T10:00:00.123Z");
  EXPECT_EQ(dates::iso(*dates::parse_date("1500-06-01T10:00:00+01:00")), "1500-06-01T09:00:00.000Z");
}
