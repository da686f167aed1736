/*
 * Pins down how dates are read from text: `iso_day` on whole sentences, then the `dates` functions
 * for single tokens and for checking and writing a date. Numeric dates depend on the locale
 * variables of the process, so those tests run on a fixture that clears the variables and later
 * restores them. The cases are tables of input and expected result, where `std::nullopt` means
 * that no date may be returned.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "narv/graph/dates.hpp"

namespace narv::graph {
namespace {

// Sets the three locale variables for one test and puts them back afterwards.
class Locale : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : names) {
      const char* v = std::getenv(name);
      // Copied into a string before the variable is removed, as the pointer from getenv may not
      // outlive that. An unset variable is kept apart from an empty one, so it is restored as
      // unset.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(names); ++i) {
      if (saved_[i]) ::setenv(names[i], saved_[i]->c_str(), 1);
      else ::unsetenv(names[i]);
    }
  }
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }

  static constexpr const char* names[] = {"LC_ALL", "LC_TIME", "LANG"};
  // Filled in the order of `names`, so the same index serves both in `TearDown`. GoogleTest makes
  // a new fixture object per test, so it starts empty.
  std::vector<std::optional<std::string>> saved_;
};

using IsoDay = Locale;

// The first non-empty variable decides, in the order LC_ALL, LC_TIME, LANG: with an empty LC_ALL,
// en_CA in LC_TIME beats fr_FR in LANG and 03/04 is 4 March. The US, Canadian and Philippine
// locales here put the month first; the others, and no locale at all, put the day first. Where
// that order gives no real month the other is tried, so 13/04 is 13 April even under en_US, while
// 13/13 has no reading.
TEST_F(IsoDay, ReadsNumericDatesInTheLocalesOrder) {
  struct Case {
    const char* lc_all;
    const char* lc_time;
    const char* lang;
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", "Signed on 03/04/2024 in Paris", "2024-03-04"},
      {nullptr, nullptr, "de_DE.UTF-8", "Signed on 03/04/2024 in Paris", "2024-04-03"},
      {nullptr, nullptr, nullptr, "Signed on 03/04/2024 in Paris", "2024-04-03"},
      {"", "en_CA.UTF-8", "fr_FR.UTF-8", "03/04/2024", "2024-03-04"},
      {"fr_FR.UTF-8", "en_CA.UTF-8", "en_US.UTF-8", "03/04/2024", "2024-04-03"},
      {nullptr, "en_PH", nullptr, "03.04.24", "2024-03-04"},
      {nullptr, nullptr, "en_GB.UTF-8", "03/04/2024", "2024-04-03"},
      {nullptr, nullptr, "en_US.UTF-8", "13/04/2024", "2024-04-13"},
      {nullptr, nullptr, "de_DE.UTF-8", "04/13/2024", "2024-04-13"},
      {nullptr, nullptr, "en_US.UTF-8", "13/13/2024", std::nullopt},
      {nullptr, nullptr, nullptr, "05-06-24", "2024-06-05"},
      {"\xFF\xFE", nullptr, "en_US.UTF-8", "03/04/2024", "2024-03-04"},  // not UTF-8: unset
  };
  for (const auto& c : cases) {
    // The fixture clears the variables once per test, so without this a case would inherit values
    // from the one before.
    for (const char* name : names) ::unsetenv(name);
    if (c.lc_all) set("LC_ALL", c.lc_all);
    if (c.lc_time) set("LC_TIME", c.lc_time);
    if (c.lang) set("LANG", c.lang);
    EXPECT_EQ(iso_day(c.text), c.expected) << c.text << " with LANG " << (c.lang ? c.lang : "(unset)");
  }
}

// Fails if the locale is remembered from the first call.
TEST_F(IsoDay, ReadsTheLocaleAtEveryCall) {
  set("LANG", "en_US.UTF-8");
  EXPECT_EQ(iso_day("03/04/2024"), "2024-03-04");
  set("LANG", "de_DE.UTF-8");
  EXPECT_EQ(iso_day("03/04/2024"), "2024-04-03");
}

TEST_F(IsoDay, TakesTheFirstDateShapedGroup) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // The text with the no-break space is split before 2023 because a hex escape takes in each hex
  // digit that follows it.
  const Case cases[] = {
      {"2024.02.30 and 2024-03-01", std::nullopt},
      {"1.2.3 then 2024-03-01", std::nullopt},
      {"5th March 2024", "2024-03-05"},
      {"March 5th, 2024", "2024-03-05"},
      {"(5 Sept. 24)", "2024-09-05"},
      {"31 February 2024 and 1 March 2024", std::nullopt},
      {"Mar 2024", std::nullopt},
      {"on 5 March 2024.", std::nullopt},
      {"29 February 2024", "2024-02-29"},
      {"29 February 2023", std::nullopt},
      {"29 Feb 2000", "2000-02-29"},
      {"29 Feb 2100", std::nullopt},
      {"2024-3-5", "2024-03-05"},
      {"1999/12/31", "1999-12-31"},
      {"0099-01-01", "0099-01-01"},
      {"5 March -999", "-0999-03-05"},
      {"4294967296/1/2024 then 2024-03-01", std::nullopt},  // beyond 32 bits decides
      {"12/12/12345", std::nullopt},
      {"no date here", std::nullopt},
      {"", std::nullopt},
      {"ref 12-34 on 21st\xC2\xA0june\xE2\x80\x83"
       "2023",
       "2023-06-21"},  // no-break and em spaces
      {"due,5,may,2030", "2030-05-05"},
      {"5 mayo 2024", std::nullopt},
      {"((1 Jan 99))", "2099-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_day(c.text), c.expected) << c.text;
}

// The type varies because years can be negative, while days and months are unsigned.
template <class T>
struct TokenCase {
  const char* token;
  std::optional<T> expected;
};

// A day may carry one plus sign and an ordinal ending in either case. The ending need not suit the
// number, so 21th counts as 21.
TEST(DateReaders, ReadSingleTokens) {
  // clang-format off
  const TokenCase<std::uint32_t> days[] = {
      {"5", 5u},   {"+5", 5u},          {"05", 5u},          {"21st", 21u},      {"21th", 21u},
      {"3RD", 3u}, {"0", std::nullopt}, {"32", std::nullopt}, {"++5", std::nullopt}, {"5x", std::nullopt},
      {"th", std::nullopt}, {"5.", std::nullopt}, {"99999999999", std::nullopt},
  };
  // clang-format on
  for (const auto& c : days) EXPECT_EQ(dates::day(c.token), c.expected) << c.token;

  // A month is a beginning of its English name, in either case, with an optional full stop. "ju"
  // is refused, and so are words running past the name, such as "mayo".
  const TokenCase<std::uint32_t> months[] = {
      {"Jan", 1u},  {"janu", 1u},           {"Sept.", 9u},        {"SEPTEMBER", 9u},
      {"may.", 5u}, {"mayo", std::nullopt}, {"ju", std::nullopt}, {"septembers", std::nullopt},
  };
  for (const auto& c : months) EXPECT_EQ(dates::month(c.token), c.expected) << c.token;

  // The accepted tokens have two or four characters, sign included: "+5" is short and becomes
  // 2005, while "-999" is taken as it stands.
  const TokenCase<std::int32_t> years[] = {
      {"24", 2024},        {"99", 2099},          {"2024", 2024},          {"+5", 2005},           {"-999", -999},
      {"5", std::nullopt}, {"202", std::nullopt}, {"20245", std::nullopt}, {"2o24", std::nullopt},
  };
  for (const auto& c : years) EXPECT_EQ(dates::year(c.token), c.expected) << c.token;
}

TEST(DateReaders, ValidWritesOnlyRealDates) {
  EXPECT_EQ(dates::valid(2024, 2, 29), "2024-02-29");
  EXPECT_EQ(dates::valid(2023, 2, 29), std::nullopt);
  EXPECT_EQ(dates::valid(2024, 4, 31), std::nullopt);
  EXPECT_EQ(dates::valid(2024, 13, 1), std::nullopt);
  EXPECT_EQ(dates::valid(2024, 0, 1), std::nullopt);
  // Years are padded to four digits after any minus sign, and longer ones get a plus sign.
  EXPECT_EQ(dates::valid(7, 1, 2), "0007-01-02");
  EXPECT_EQ(dates::valid(-1, 1, 2), "-0001-01-02");
  EXPECT_EQ(dates::valid(12345, 1, 2), "+12345-01-02");
  // The leap rule reaches below year 0: -400 is divisible by 400, so it has a 29 February.
  EXPECT_EQ(dates::valid(-400, 2, 29), "-0400-02-29");
}

}  // namespace
}  // namespace narv::graph
