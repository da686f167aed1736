#include <gtest/gtest.h>

#include "narv/core/utc_time.hpp"
#include "narv/core/uuid.hpp"

using namespace narv;
using namespace narv::core;

TEST(Uuid, RandomIdsAreVersionFourAndWrittenLowerCaseHyphenated) {
  auto a = Uuid::random(), b = Uuid::random();
  EXPECT_NE(a, b);
  auto text = a.to_string();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(Uuid::parse(text), a);
}

TEST(Uuid, ReadsTheUsualTextForms) {
  const std::string want = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (std::string form : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    auto id = Uuid::parse(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(id->to_string(), want);
  }
  for (std::string bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b_d9cb-469f-a165-70867728950e",
                          "0f8fad5b-d9cb-469f-a165-70867728950g", "0f8fad5bd9cb469fa16570867728950e0"})
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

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
