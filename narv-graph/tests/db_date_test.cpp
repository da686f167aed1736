/*
 * Pins how DbDate reads, prints and stores times, first on bare values and then through a pond
 * file. Text is parsed to seconds and nanoseconds since 1970, then printed in a stored form and a
 * JSON form, both in UTC with three decimals. The pond tests put values of several SQL types into
 * modified_at and read them back through the store, which either gives a time or throws a
 * StoreError. Stored text cuts a time to milliseconds, so comparisons after a round trip allow for
 * that loss.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pond_fixture.hpp"

namespace narv::graph {
namespace {

TEST(DbDateForms, TextParseAndJson) {
  // 2024-05-01 10:20:30 UTC
  constexpr std::int64_t t = 1714558830;
  struct Case {
    std::string text;
    std::optional<DbDate> expected;  // none: reads as no time
    std::string stored;              // its stored text form, when a time
    std::string json;                // its JSON form, when a time
  };
  // Nanoseconds count forward from the second, also before 1970: -1.5 is second -2 plus
  // 500'000'000 ns, which prints as 23:59:58.500.
  auto d = [](std::int64_t s, std::uint32_t ns) { return DbDate::from_unix(s, ns); };
  const std::vector<Case> cases = {
      {"2024-05-01 10:20:30.123", d(t, 123'000'000), "2024-05-01 10:20:30.123", "2024-05-01T10:20:30.123Z"},
      {"2024-05-01T10:20:30.123Z", d(t, 123'000'000), "2024-05-01 10:20:30.123", "2024-05-01T10:20:30.123Z"},
      {"2024-05-01T10:20:30.123", d(t, 123'000'000), "2024-05-01 10:20:30.123", "2024-05-01T10:20:30.123Z"},
      {"2024-05-01T12:20:30.123+02:00", d(t, 123'000'000), "2024-05-01 10:20:30.123", "2024-05-01T10:20:30.123Z"},
      {"  2024-05-01 10:20:30.123ZZ \n", d(t, 123'000'000), "2024-05-01 10:20:30.123", "2024-05-01T10:20:30.123Z"},
      {"2024-05-01 10:20:30", d(t, 0), "2024-05-01 10:20:30.000", "2024-05-01T10:20:30.000Z"},
      {"2024-05-01 10:20:30.5", std::nullopt, "", ""},
      {"2024-05-01 10:20:30.1234", std::nullopt, "", ""},
      {"2024-05-01T10:20:30.5", d(t, 500'000'000), "2024-05-01 10:20:30.500", "2024-05-01T10:20:30.500Z"},
      {"2024-05-01T10:20:30.1239999999", d(t, 123'999'999), "2024-05-01 10:20:30.123", "2024-05-01T10:20:30.123Z"},
      {"2024-05-01 10:20", d(t - 30, 0), "2024-05-01 10:20:00.000", "2024-05-01T10:20:00.000Z"},
      {"2024-05-01 08:20:30-02:00", d(t, 0), "2024-05-01 10:20:30.000", "2024-05-01T10:20:30.000Z"},
      {"1714558830.25", d(t, 250'000'000), "2024-05-01 10:20:30.250", "2024-05-01T10:20:30.250Z"},
      {"-1.5", d(-2, 500'000'000), "1969-12-31 23:59:58.500", "1969-12-31T23:59:58.500Z"},
      {"0", d(0, 0), "1970-01-01 00:00:00.000", "1970-01-01T00:00:00.000Z"},
      {"2024-02-30 10:20:30", std::nullopt, "", ""},
      {"2024-05-01 24:00:00", std::nullopt, "", ""},
      {"yesterday", std::nullopt, "", ""},
      {"", std::nullopt, "", ""},
      {"1e400", std::nullopt, "", ""},
      {"nan", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = DbDate::parse(c.text);
    // Both sides are optionals, so this also checks the texts that must give no time. A mismatch
    // ends the whole test, later cases included.
    ASSERT_EQ(parsed, c.expected) << c.text;
    // Cases without a time leave stored and json empty, and there is no value to print.
    if (!parsed) continue;
    EXPECT_EQ(parsed->to_db_string(), c.stored) << c.text;
    EXPECT_EQ(parsed->to_json_string(), c.json) << c.text;
    json::Json j = *parsed;
    EXPECT_EQ(j, c.json) << c.text;
    // The stored form drops everything below a millisecond, so the expected value is cut the same
    // way: 123'999'999 / 1'000'000 * 1'000'000 gives 123'000'000.
    EXPECT_EQ(DbDate::parse(c.stored),
              DbDate::from_unix(parsed->unix_seconds(), parsed->nanos() / 1'000'000 * 1'000'000));
  }
  // An absent time becomes JSON null, not an empty string.
  EXPECT_EQ(date_json(std::nullopt), nullptr);
}

TEST(DbDateForms, StoredTextsSortInTimeOrder) {
  // The list must stay in rising order, as each time is compared with the one before it. It
  // crosses 1970 and includes two times one millisecond apart, 5.001 and 5.002 seconds.
  // Fixed-width fields, largest unit first, are what let plain text comparison follow time.
  std::vector<DbDate> times = {*DbDate::from_unix(-86400 * 365), *DbDate::from_unix(5, 1'000'000),
                               *DbDate::from_unix(5, 2'000'000), *DbDate::from_unix(1714558830)};
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1].to_db_string(), times[i].to_db_string());
}

TEST(DbDateForms, NowIsRepresentable) {
  auto now = DbDate::now();
  // Only whole seconds are compared, because the text cannot carry the nanoseconds of the current
  // time.
  EXPECT_EQ(DbDate::parse(now.to_db_string())->unix_seconds(), now.unix_seconds());
}

class DateColumnTest : public testing::PondTest {};

TEST_F(DateColumnTest, StoredValuesOfEveryTypeReadByTheRules) {
  auto store = open();
  store->save(testing::document("/a/x.pdf"), {});
  struct Case {
    std::string value;                  // an SQL literal stored in modified_at
    std::optional<std::string> stored;  // the time read, none: reading fails
  };
  const std::vector<Case> cases = {
      {"'2024-05-01 10:20:30.123'", "2024-05-01 10:20:30.123"},
      {"1714558830.25", "2024-05-01 10:20:30.250"},
      {"0", "1970-01-01 00:00:00.000"},
      {"'word'", std::nullopt},
      {"x'00'", std::nullopt},
      {"1e300", std::nullopt},
      {"CAST(x'ff' AS TEXT)", std::nullopt},
  };
  for (const auto& c : cases) {
    // The value is pasted in as an SQL literal, not bound, so quoted text, numbers and blobs each
    // arrive as their own type. No WHERE is needed: the pond holds one document.
    raw().exec("UPDATE documents SET modified_at = " + c.value);
    if (c.stored) {
      auto documents = store->documents();
      ASSERT_EQ(documents.size(), 1u);
      EXPECT_EQ(documents[0].modified_at.to_db_string(), *c.stored) << c.value;
      // The column graph_at was never set, and it must read as no time, not as 1970.
      EXPECT_EQ(documents[0].graph_at, std::nullopt);
    } else {
      try {
        store->documents();
        // Records a failure without throwing, so the remaining values are still tried.
        ADD_FAILURE() << c.value << " read as a time";
      } catch (const StoreError& e) {
        // The cause is the same for a blob, a number out of range and text that is no date.
        EXPECT_EQ(e.cause(), StoreError::Cause::InvalidColumnType) << c.value;
        EXPECT_NE(std::string(e.what()).find("modified_at"), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(DateColumnTest, TimesAreStoredAsText) {
  auto store = open();
  auto d = testing::document("/a/x.pdf");
  // The nanoseconds sit just under the next millisecond, so rounding would show as .124 where
  // cutting gives .123.
  d.modified_at = *DbDate::from_unix(1714558830, 123'999'999);
  store->save(d, {});
  auto db = raw();
  // typeof reports how SQLite really holds each value, which reading it as a string would hide by
  // converting it.
  SQLite::Statement q(db, "SELECT typeof(modified_at), modified_at, typeof(graph_at) FROM documents");
  q.executeStep();
  EXPECT_EQ(q.getColumn(0).getString(), "text");
  EXPECT_EQ(q.getColumn(1).getString(), "2024-05-01 10:20:30.123");
  EXPECT_EQ(q.getColumn(2).getString(), "null");
}

}  // namespace
}  // namespace narv::graph
