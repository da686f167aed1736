/*
 * Pins the time format down from both sides: accepted texts are parsed and written again in UTC,
 * and refused texts must give an exact reason. Both tests walk a table and name the input on a
 * mismatch.
 */
#include <gtest/gtest.h>

#include "narv/core/utc_time.hpp"

using namespace narv;
using namespace narv::core;

TEST(UtcTime, FractionsAreWrittenOnlyWhenNeededIn369Digits) {
  struct Case {
    std::string in, out;
  };
  // Digits come in groups of three: .5 becomes .500, while .000100 needs six. A tenth digit is cut
  // off. Offsets are taken away and may cross a date: 00:00 at +00:01 on 1 March 2024 is 23:59 on
  // 29 February.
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
  // The last case is well formed, but its year lies beyond the range this parser takes.
  const std::vector<Case> cases = {
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01T10:00:00Zx", "trailing input"},
      {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"2024-13-01T10:00:00Z", "input is out of range"},
      {"2023-02-29T10:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024/05/01T10:00:00Z", "input contains invalid characters"},
      {"9999-01-01T00:00:00Z", "input is out of range"},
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
