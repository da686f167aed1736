/*
 * Fixes the saved form of the history and the way its file behaves. The first tests turn entries
 * into JSON text and back in memory, including the exact messages for records that can't be read.
 * The later ones go through a real file: open() fills the entries, changes are made on them and
 * saved, and a second open() shows what reached the disk. Both groups share one sample entry and
 * its expected text, which must be changed together.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_testing.hpp"
#include "narv/core/history.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/stored_file.hpp"

using namespace narv;
using namespace narv::core;
using namespace narv::core::testing;
namespace fs = std::filesystem;

namespace {

// Fills every optional value except the summary, so one entry covers both set and null keys. The
// id is fixed, so tests that put a second entry beside it give that one a random id.
HistoryEntry shared_entry() {
  HistoryEntry e;
  e.id = *platform::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  e.date = platform::parse_utc("2024-05-01T10:00:00.123456789Z");
  e.filename = "scan.pdf";
  e.source = "/home/u/scan.pdf";
  e.operations = {Operation::PiiDetect, Operation::PiiRedact, Operation::Share};
  e.failed = {Operation::Summarise};
  e.outputs = {"/home/u/out/scan_redacted.pdf"};
  e.pii_found = 5;
  e.link = HistoryLink{"https://s.example/x", "doc-1", "share-1", platform::parse_utc("2024-05-02T10:00:00Z"), false};
  return e;
}

// Must match shared_entry() byte for byte, key order included.
const std::string kSharedEntry =
    R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","date":"2024-05-01T10:00:00.123456789Z",)"
    R"("filename":"scan.pdf","source":"/home/u/scan.pdf","operations":["pii-detect","pii-redact","share"],)"
    R"("failed":["summarise"],"outputs":["/home/u/out/scan_redacted.pdf"],"piiFound":5,"summary":null,)"
    R"("link":{"url":"https://s.example/x","documentId":"doc-1","shareId":"share-1",)"
    R"("expiresAt":"2024-05-02T10:00:00Z","revoked":false}})";

// Leaves out piiFound, summary and link, and uses an upper-case id and a +02:00 offset to show
// what reading evens out.
const std::string kMinimalEntry =
    R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","date":"2024-05-01T12:00:00+02:00","filename":"a.txt",)"
    R"("source":"/a.txt","operations":["extract"],"failed":[],"outputs":[]})";

}  // namespace

TEST(HistoryRecords, AreWrittenWithEveryKeyInDeclaredOrder) {
  EXPECT_EQ(json::dump(to_json(shared_entry())), kSharedEntry);
  EXPECT_EQ(parse_history("[" + kSharedEntry + "]"), std::vector<HistoryEntry>{shared_entry()});
}

// Writing back is not a plain copy: the id comes out in lower case, 12:00 at +02:00 becomes
// 10:00Z, and the three absent keys appear as null.
TEST(HistoryRecords, OptionalKeysMayBeAbsentAndAreWrittenBackAsNull) {
  auto entries = parse_history("[" + kMinimalEntry + "]");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(json::dump(to_json(entries[0])),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","date":"2024-05-01T10:00:00Z","filename":"a.txt",)"
            R"("source":"/a.txt","operations":["extract"],"failed":[],"outputs":[],"piiFound":null,)"
            R"("summary":null,"link":null})");
}

// Operations are a list and not a set: the second `share` survives and nothing is sorted.
TEST(HistoryRecords, ListsKeepOrderAndRepeats) {
  auto entries = parse_history(R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","date":"2024-05-01T10:00:00Z",
      "filename":"a","source":"/a","operations":["share","extract","share"],"failed":[],"outputs":[]}])");
  EXPECT_EQ(json::dump(to_json(entries[0].operations)), R"(["share","extract","share"])");
}

// A record may also be an array without keys, where position alone gives the meaning. All ten
// values must be there, with null for the missing summary, and the link is an array of five in the
// same way.
TEST(HistoryRecords, ArrayFormsHoldEveryValueInKeyOrder) {
  auto entries = parse_history(
      R"([["0f8fad5b-d9cb-469f-a165-70867728950e","2024-05-01T10:00:00.123456789Z","scan.pdf",)"
      R"("/home/u/scan.pdf",["pii-detect","pii-redact","share"],["summarise"],["/home/u/out/scan_redacted.pdf"],)"
      R"(5,null,["https://s.example/x","doc-1","share-1","2024-05-02T10:00:00Z",false]]])");
  EXPECT_EQ(entries, std::vector<HistoryEntry>{shared_entry()});
}

// Messages carry the column where reading stopped. In the bad UUID case the value opens at column
// 8, its ten characters end at 18, and the error is placed on the closing quote at 19. In `[] []`
// it is the second opening bracket, at column 4.
TEST(HistoryRecords, OneBadRecordFailsTheList) {
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","date":"2024-05-01T10:00:00Z","filename":"a",)"
       R"("source":"/a","operations":[],"failed":[]}])",
       "missing field `outputs` at line 1 column 133"},
      {R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","id":"0f8fad5b-d9cb-469f-a165-70867728950e"}])",
       "duplicate field `id` at line 1 column 50"},
      {R"([{"id":"not-a-uuid"}])", "invalid UUID `not-a-uuid` at line 1 column 19"},
      {R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","date":"2024-02-30T10:00:00Z"}])",
       "input is out of range at line 1 column 75"},
      {R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","date":"yesterday"}])",
       "input contains invalid characters at line 1 column 64"},
      {R"([["0f8fad5b-d9cb-469f-a165-70867728950e","2024-05-01T10:00:00Z","a","/a",[],[],[],null,null]])",
       "invalid length 9, expected struct HistoryEntry with 10 elements at line 1 column 92"},
      {R"([["0f8fad5b-d9cb-469f-a165-70867728950e","2024-05-01T10:00:00Z","a","/a",[],[],[],null,null,null,1]])",
       "trailing characters at line 1 column 98"},
      {R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","date":"2024-05-01T10:00:00Z","filename":"a",)"
       R"("source":"/a","operations":["redact"],"failed":[],"outputs":[]}])",
       "unknown variant `redact`, expected one of `extract`, `chunk`, `summarise`, `chat`, `pii-detect`, "
       "`pii-redact`, `share` at line 1 column 127"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  // A text that is wrongly accepted gives "(no failure)", which matches none of the messages.
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { parse_history(c.text); }), c.message) << c.text;
}

// The `data` folder is not created here, so tests that save without making it also check that
// save() does.
class HistoryFile : public ::testing::Test {
 protected:
  TempDir folder;
  fs::path file = folder.path() / "data" / "history.json";
};

TEST_F(HistoryFile, SavedEntriesReadBackEqualToTheNanosecond) {
  // A file that doesn't exist opens as an empty history, not as a failure.
  auto h = History::open(file);
  EXPECT_TRUE(h.entries.empty());
  auto second = shared_entry();
  second.id = platform::Uuid::random();
  second.date = platform::parse_utc("2024-05-01T10:00:00.5Z");
  second.link.reset();
  h.entries = {shared_entry(), second};
  h.save();
  EXPECT_EQ(History::open(file).entries, h.entries);
  // Only the owner may read or write the file, as it holds file names and share links.
  EXPECT_EQ(mode_of(file), 0600u);
  // A count of 1 means that history.json stands alone in its folder after the save.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "a temporary file is left";
  auto text = read_text(file);
  EXPECT_NE(text.find("\"date\": \"2024-05-01T10:00:00.500Z\""), std::string::npos) << text;
  // The file is indented by two spaces a level, unlike the compact text compared above.
  EXPECT_EQ(text.substr(0, 8), "[\n  {\n  ");
}

TEST_F(HistoryFile, AnEmptyHistoryIsWrittenAsAnEmptyArray) {
  History::open(file).save();
  EXPECT_EQ(read_text(file), "[]");
}

// The first record is good, but one broken record empties the whole list. The original bytes are
// therefore copied to history.json.bad, and the later clear() must replace the file without
// touching that copy.
TEST_F(HistoryFile, AnEntryWithoutOutputsEmptiesTheHistoryButTheFileIsKeptAsBad) {
  fs::create_directories(file.parent_path());
  const std::string text = "[" + kSharedEntry + "," +
                           R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950f","date":"2024-05-01T10:00:00Z",)"
                           R"("filename":"a","source":"/a","operations":[],"failed":[]}])";
  write_text(file, text);
  auto h = History::open(file);
  EXPECT_TRUE(h.entries.empty());
  EXPECT_EQ(read_text(folder.path() / "data" / "history.json.bad"), text);
  h.clear();
  EXPECT_EQ(read_text(file), "[]");
  EXPECT_EQ(read_text(folder.path() / "data" / "history.json.bad"), text);
}

TEST_F(HistoryFile, RemoveAndClearAlwaysSave) {
  auto h = History::open(file);
  h.entries = {shared_entry()};
  h.save();
  // An unknown id is no error and leaves the other entry in place.
  h.remove(platform::Uuid::random());
  EXPECT_EQ(History::open(file).entries.size(), 1u);
  h.remove(shared_entry().id);
  EXPECT_EQ(read_text(file), "[]");
}

TEST_F(HistoryFile, MarkRevokedSavesOnlyWhenTheEntryHasALink) {
  auto h = History::open(file);
  auto plain = shared_entry();
  plain.id = platform::Uuid::random();
  plain.link.reset();
  h.entries = {plain, shared_entry()};
  h.save();
  // A second save would write the same content, so comparing text couldn't reveal it; the file's
  // identity is compared instead.
  const auto saved = platform::files::identity(file);

  // Neither an entry without a link nor an unknown id gives anything to revoke, so the file must
  // stay untouched.
  h.mark_revoked(plain.id);
  h.mark_revoked(platform::Uuid::random());
  EXPECT_EQ(platform::files::identity(file), saved) << "saved again";

  h.mark_revoked(shared_entry().id);
  auto back = History::open(file).entries;
  ASSERT_EQ(back.size(), 2u);
  // The revoked entry keeps its place behind the plain one.
  EXPECT_TRUE(back[1].link->revoked);
}

// The byte ff can't occur in UTF-8, so this path has no JSON form. Putting the entry straight into
// the list goes around record(), which would have replaced the byte, and save() must then fail
// before the old file is changed.
TEST_F(HistoryFile, AnUnwritablePathKeepsThePreviousFile) {
  auto h = History::open(file);
  h.entries = {shared_entry()};
  h.save();
  auto before = read_text(file);
  auto bad = shared_entry();
  bad.source = fs::path("/home/u/\xff.pdf");
  h.entries.push_back(bad);
  try {
    h.save();
    ADD_FAILURE() << "saved";
  } catch (const platform::SaveError& e) {
    EXPECT_STREQ(e.what(), "Couldn't save the history: path contains invalid UTF-8 characters");
  }
  EXPECT_EQ(read_text(file), before);
  EXPECT_THROW(to_json(bad), std::runtime_error);
}

// Null and blank files count as empty rather than broken, so no .bad copy is made for them.
TEST_F(HistoryFile, AFileHoldingNullIsAnEmptyHistoryWithoutACopy) {
  fs::create_directories(file.parent_path());
  for (const char* text : {"null", " null\n", "", "\n"}) {
    write_text(file, text);
    EXPECT_TRUE(History::open(file).entries.empty()) << text;
    EXPECT_FALSE(fs::exists(folder.path() / "data" / "history.json.bad")) << text;
  }
}

// Signed 64-bit nanoseconds from 1970 reach from about 1677 to 2262. The years 1601, 2300 and 9999
// all fall outside, so they would overflow such a count, and the nine digits in 2300 must still
// survive.
TEST_F(HistoryFile, DatesFarFromTodayReadBack) {
  auto h = History::open(file);
  auto late = shared_entry();
  late.date = platform::parse_utc("2300-05-01T10:00:00.123456789Z");
  late.link->expires_at = platform::parse_utc("9999-12-31T23:59:59Z");
  auto early = shared_entry();
  early.id = platform::Uuid::random();
  early.date = platform::parse_utc("1601-01-01T00:00:00Z");
  h.entries = {late, early};
  h.save();
  EXPECT_EQ(History::open(file).entries, h.entries);
  auto text = read_text(file);
  EXPECT_NE(text.find("\"date\": \"2300-05-01T10:00:00.123456789Z\""), std::string::npos) << text;
  // If a date had been refused on reading, the file would have been copied as bad.
  EXPECT_FALSE(fs::exists(folder.path() / "data" / "history.json.bad"));
}
