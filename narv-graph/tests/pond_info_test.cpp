/*
 * Pins down the JSON text of the pond list and the behaviour of an entry's passphrase lock.
 * small_library and kSmallLibrary are the same two entries as objects and as text, so a change of
 * format has to change both. Hand-built text then tests where the reader is strict, throwing
 * json::Error for the whole list, and where it is lenient, with missing optional keys and unknown
 * ones. The last test follows a single PondInfo as its passphrase is set, cleared and replaced by
 * something unreadable.
 */
#include <gtest/gtest.h>

#include "narv/graph/pond_info.hpp"

namespace narv::graph {
namespace {
using namespace std::chrono;

Instant at(const char* text) { return platform::parse_utc(text); }

// The first entry fills in each field, while the second leaves folders, mode, masking, passphrase
// and cloud_answers alone, so that the written text also shows their defaults: an empty list,
// "local", null, null and false.
std::vector<PondInfo> small_library() {
  PondInfo a;
  // Parsed from capitals but expected in lower case in the written list.
  a.id = *platform::Uuid::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  a.name = "Client \"A\" \\ caf\xC3\xA9\t";
  a.folders = {"/home/ann/Clients/A", "/home/ann/Mail"};
  a.mode = PondMode::Cloud;
  a.template_name = "legal";
  a.created_at = at("2024-05-01T10:20:30.123Z");
  a.masking = Masking::DetailsAndNames;
  a.passphrase = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA";
  a.cloud_answers = true;
  PondInfo b;
  b.id = *platform::Uuid::parse("00000000-0000-4000-8000-000000000001");
  b.name = "Notes";
  b.template_name = "general";
  b.created_at = at("2024-01-02T03:04:05Z");
  return {a, b};
}

// A raw string, so the backslashes are the escapes as they stand in the file. The text ends at the
// closing bracket without a newline, and a time has a fraction only where there is one: ".123Z" in
// the first entry, plain "Z" in the second.
constexpr const char* kSmallLibrary = R"([
  {
    "id": "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
    "name": "Client \"A\" \\ café\t",
    "folders": [
      "/home/ann/Clients/A",
      "/home/ann/Mail"
    ],
    "mode": "cloud",
    "template": "legal",
    "createdAt": "2024-05-01T10:20:30.123Z",
    "masking": "detailsAndNames",
    "passphrase": "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA",
    "cloudAnswers": true
  },
  {
    "id": "00000000-0000-4000-8000-000000000001",
    "name": "Notes",
    "folders": [],
    "mode": "local",
    "template": "general",
    "createdAt": "2024-01-02T03:04:05Z",
    "masking": null,
    "passphrase": null,
    "cloudAnswers": false
  }
])";

TEST(PondList, WritesTheListFileByteForByte) {
  auto text = write_pond_list(small_library());
  // The tab in the name is escaped; other than control characters only quotes and backslashes are.
  EXPECT_EQ(text, kSmallLibrary);
  EXPECT_EQ(write_pond_list({}), "[]");
}

TEST(PondList, ReadsBackWhatItWrote) {
  auto ponds = read_pond_list(write_pond_list(small_library()));
  ASSERT_EQ(ponds.size(), 2u);
  // Comparing the written forms covers all the written fields at once, so a value lost in reading
  // would show as a difference in the text.
  EXPECT_EQ(write_pond_list(ponds), write_pond_list(small_library()));
  EXPECT_EQ(ponds[0].folders[1], "/home/ann/Mail");
  EXPECT_EQ(ponds[0].masking, Masking::DetailsAndNames);
  EXPECT_FALSE(ponds[1].passphrase);
}

// The id, name and folders are already there, so members must supply the rest. Passing another
// "name" is what makes the "key twice" case.
std::string entry(const std::string& members) {
  return "[{\"id\": \"3f2504e0-4f89-41d3-9a0c-0305e82c3301\", \"name\": \"n\", \"folders\": [], " + members + "}]";
}

TEST(PondList, OneBadValueMakesTheWholeFileUnreadable) {
  // The three other required keys with good values. The optional ones may be missing, so a case
  // that adds to this text is wrong only in what it adds.
  const std::string ok = "\"mode\": \"local\", \"template\": \"general\", \"createdAt\": \"2024-01-01T00:00:00Z\"";
  struct Case {
    const char* name;
    std::string text;
  };
  // In "folder not a text" the offset is found in a second, equal string. The first "[]" is the
  // value of folders, because the list's own opening bracket is followed by a brace.
  const Case cases[] = {
      {"no template", entry("\"mode\": \"local\", \"createdAt\": \"2024-01-01T00:00:00Z\"")},
      {"mode in capitals", entry("\"mode\": \"Local\", \"template\": \"g\", \"createdAt\": \"2024-01-01T00:00:00Z\"")},
      {"unknown masking", entry(ok + ", \"masking\": \"names\"")},
      {"key twice", entry(ok + ", \"name\": \"again\"")},
      {"wrong type", entry(ok + ", \"cloudAnswers\": \"yes\"")},
      {"folder not a text", entry(ok).replace(entry(ok).find("[]"), 2, "[1]")},
      {"time without offset",
       entry("\"mode\": \"local\", \"template\": \"g\", \"createdAt\": \"2024-01-01T00:00:00\"")},
      {"id that is a path", "[{\"id\": \"../../x\", \"name\": \"n\", \"folders\": [], " + ok + "}]"},
      {"text after the list", entry(ok) + " []"},
      {"not a list", "{}"},
      {"bad syntax", "[{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(read_pond_list(c.text), json::Error);
  }
}

TEST(PondList, MissingOptionalKeysTakeTheirDefaultsAndUnknownKeysAreIgnored) {
  auto ponds = read_pond_list(
      "[{\"id\": \"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}\", \"name\": \"n\", \"folders\": [\"/a\"], \"mode\": \"cloud\","
      " \"template\": \"general\", \"createdAt\": \"2024-05-01T12:20:30.5+02:00\", \"colour\": \"blue\"}]  \n");
  ASSERT_EQ(ponds.size(), 1u);
  EXPECT_FALSE(ponds[0].masking);
  EXPECT_FALSE(ponds[0].passphrase);
  EXPECT_FALSE(ponds[0].cloud_answers);
  // 12:20:30.5 at two hours ahead of UTC is 10:20:30.5, and the fraction is written with three
  // digits, as .500.
  EXPECT_EQ(ponds[0].created_at, at("2024-05-01T10:20:30.500Z"));
  auto written = write_pond_list(ponds);
  EXPECT_NE(written.find("\"id\": \"3f2504e0-4f89-41d3-9a0c-0305e82c3301\""), std::string::npos);
  EXPECT_NE(
      written.find("\"createdAt\": \"2024-05-01T10:20:30.500Z\",\n    \"masking\": null,\n    \"passphrase\": null,"
                   "\n    \"cloudAnswers\": false"),
      std::string::npos)
      << written;
}

TEST(PondInfo, NewEntriesAndTheirLock) {
  auto before = system_clock::now();
  auto info = PondInfo::make("Pond", {"/a"}, PondMode::Local, "general");
  // Not strictly greater, because both clock readings may fall on the same tick.
  EXPECT_GE(info.created_at, time_point_cast<nanoseconds>(before));
  EXPECT_NE(info.id, PondInfo::make("Pond", {}, PondMode::Local, "general").id);
  EXPECT_FALSE(info.masking);
  EXPECT_FALSE(info.cloud_answers);

  // Without a passphrase there is no lock, so whatever is typed opens the pond.
  EXPECT_TRUE(info.opens_with(""));
  EXPECT_TRUE(info.opens_with("anything"));
  info.set_passphrase("open sesame");
  ASSERT_TRUE(info.passphrase);
  EXPECT_TRUE(info.opens_with("open sesame"));
  EXPECT_FALSE(info.opens_with("open sesame "));
  info.set_passphrase(std::nullopt);
  EXPECT_TRUE(info.opens_with(""));

  // A passphrase that is present but doesn't parse as a hash keeps the pond shut, even for its own
  // text or an empty entry. Treating it like a missing one would open a pond whose lock was
  // damaged.
  info.passphrase = "not a hash";
  EXPECT_FALSE(info.opens_with("not a hash"));
  EXPECT_FALSE(info.opens_with(""));
}

}  // namespace
}  // namespace narv::graph
