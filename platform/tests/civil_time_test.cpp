/*
 * Exercises the calendar arithmetic, the formatter and the text reader that timestamp parsing is
 * built on. Instants go to fields, to text and back to seconds, with cases at the epoch, a leap
 * day and both ends of years 0 to 9999.
 */
#include "narv/platform/civil_time.hpp"

#include <gtest/gtest.h>

namespace narv::platform::civil {
namespace {

TEST(CivilTime, DaysAndFieldsBothWaysAcrossTheEpochAndTheCalendarsEnds) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  };
  // Nanoseconds count forward from the second even before the epoch: -1 with 999'999'999 is one
  // nanosecond before 1970. Printed to three digits it is cut to .999, not rounded up.
  for (const auto& c : {Case{0, 0, "1970-01-01 00:00:00"}, Case{-1, 999'999'999, "1969-12-31 23:59:59.999"},
                        Case{951'782'400, 5'000'000, "2000-02-29 00:00:00.005"},
                        Case{days_from_civil(0, 1, 1) * 86400, 0, "0000-01-01 00:00:00"},
                        Case{days_from_civil(9999, 12, 31) * 86400 + 86399, 0, "9999-12-31 23:59:59"}}) {
    SCOPED_TRACE(c.text);
    const auto f = fields_of(c.seconds, c.nanos);
    EXPECT_EQ(format(f, ' ', c.nanos ? 3 : 0, ""), c.text);
    EXPECT_EQ(unix_seconds(f), c.seconds);
  }
  EXPECT_EQ(format(fields_of(Instant(std::chrono::nanoseconds(1'500))), 'T', 9, "Z"), "1970-01-01T00:00:00.000001500Z");
  // The digit count is the smallest of 0, 3, 6 and 9 that loses nothing.
  EXPECT_EQ(exact_fraction_digits(0), 0);
  EXPECT_EQ(exact_fraction_digits(250'000'000), 3);
  EXPECT_EQ(exact_fraction_digits(1'000), 6);
  EXPECT_EQ(exact_fraction_digits(1), 9);
}

TEST(CivilTime, RealDaysOnly) {
  EXPECT_TRUE(is_valid_date(2024, 2, 29));
  EXPECT_TRUE(is_valid_date(2000, 2, 29));
  // Centuries are leap years only when divisible by 400, so 1900 is not and 2000 is.
  EXPECT_FALSE(is_valid_date(1900, 2, 29));
  EXPECT_FALSE(is_valid_date(2023, 2, 29));
  EXPECT_FALSE(is_valid_date(2024, 4, 31));
  EXPECT_FALSE(is_valid_date(2024, 13, 1));
  EXPECT_FALSE(is_valid_date(2024, 0, 1));
  EXPECT_FALSE(is_valid_date(2024, 1, 0));
}

TEST(CivilTime, ReaderStopsWhereTheTextGoesWrong) {
  int value = 0;
  Reader short_text("20");
  EXPECT_FALSE(short_text.digits(4, value));
  // After a failed read, done() separates text that ran out from a wrong character; parse_utc
  // picks its message by this.
  EXPECT_TRUE(short_text.done());
  Reader wrong("20x4");
  EXPECT_FALSE(wrong.digits(4, value));
  EXPECT_FALSE(wrong.done());
  Reader few("7-");
  EXPECT_TRUE(few.digits(1, 2, value));
  EXPECT_EQ(value, 7);

  std::uint32_t nanos = 0;
  std::size_t count = 0;
  Reader fraction("1234567891Z");
  // Ten digits are consumed and counted, but only nine fit in nanoseconds; the following take
  // shows that the tenth was passed over.
  EXPECT_TRUE(fraction.fraction(nanos, &count));
  EXPECT_EQ(nanos, 123'456'789u);
  EXPECT_EQ(count, 10u);
  EXPECT_TRUE(fraction.take('Z'));

  Offset o;
  EXPECT_TRUE(Reader("-05:30").offset(true, o));
  // The sign covers the minutes too: -(5 * 60 + 30) = -330.
  EXPECT_EQ(o.total_minutes(), -330);
  // The flag makes the colon mandatory.
  EXPECT_FALSE(Reader("+0530").offset(true, o));
  EXPECT_TRUE(Reader("+0530").offset(false, o));
  // Reading checks only the shape, so callers must ask in_range() separately.
  EXPECT_TRUE(Reader("+24:00").offset(true, o));
  EXPECT_FALSE(o.in_range());
}

}  // namespace
}  // namespace narv::platform::civil
