#include <gtest/gtest.h>

#include "narv/platform/utc_time.hpp"

using namespace narv;
using namespace narv::platform;
using namespace std::chrono;

TEST(UtcTime, FractionsAreWrittenOnlyWhenNeededIn369Digits) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
      {"2024-05-01T10:00:00.250Z", "2024-05-01T10:00:00.250Z"},
      {"2024-05-01T10:00:00.000100Z", "2024-05-01T10:00:00.000100Z"},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T12:30:00+02:00", "2024-05-01T10:30:00Z"},
      {"2024-05-01t00:30:00-01:00", "2024-05-01T01:30:00Z"},
      {"2024-03-01 00:00:00+00:01", "2024-02-29T23:59:00Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc(parse_utc(c.in)), c.out) << c.in;
}

TEST(UtcTime, RefusesWhatIsNotAnRfc3339DateTime) {
  struct Case {
    std::string in, reason;
  };
  const std::vector<Case> cases = {
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01T10:00:00Zx", "trailing input"},
      {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"2024-13-01T10:00:00Z", "input is out of range"},
      {"2023-02-29T10:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024/05/01T10:00:00Z", "input contains invalid characters"},
      {"10000-01-01T00:00:00Z", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    try {
      parse_utc(c.in);
      ADD_FAILURE() << c.in << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.reason) << c.in;
    }
  }
}

TEST(UtcTime, TimesUseTheFewestExactFractionDigitsAndReadBack) {
  auto base = sys_days(2024y / 3 / 5);
  struct Case {
    UtcTime t;
    const char* text;
  };
  const Case cases[] = {
      {base, "2024-03-05T00:00:00Z"},
      {base + 123ms, "2024-03-05T00:00:00.123Z"},
      {base + 100ms, "2024-03-05T00:00:00.100Z"},
      {base + 123456us, "2024-03-05T00:00:00.123456Z"},
      {base + 1ns, "2024-03-05T00:00:00.000000001Z"},
      {base + 23h + 59min + 59s + 999999999ns, "2024-03-05T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_utc(c.t), c.text);
    EXPECT_EQ(parse_utc(c.text), c.t);
  }
  EXPECT_EQ(parse_utc("2024-03-04t19:00:00.1234567891-05:00"), base + 123456789ns);
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-03-05T24:00:00Z", "2024-03-05T00:00:00.Z",
                          "2024-03-05T00:00:00+0100", "2024-03-05", ""})
    EXPECT_THROW(parse_utc(bad), std::invalid_argument) << bad;
}

TEST(UtcTime, EveryDateOfAFourDigitYearReadsBackExactly) {
  for (const char* text : {"0000-01-01T00:00:00Z", "0001-01-01T00:00:00.000000001Z", "1066-10-14T09:00:00Z",
                           "1677-09-21T00:12:43.145224191Z", "1970-01-01T00:00:00Z", "2262-04-11T23:47:16.854775808Z",
                           "2300-01-01T00:00:00.500Z", "9999-12-31T23:59:59.999999999Z"}) {
    auto t = parse_utc(text);
    EXPECT_EQ(format_utc(t), text);
  }
  EXPECT_LT(parse_utc("1600-01-01T00:00:00Z"), parse_utc("1970-01-01T00:00:00Z"));
  EXPECT_TRUE(parse_utc("2300-01-01T00:00:00Z") - parse_utc("2299-12-31T00:00:00Z") == hours(24));
}
