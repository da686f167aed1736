/*
 * Checks how the outcome of a batch run becomes history entries. Batch items with chosen operation
 * states go into record() with a fixed time, and the tests then compare the entries in memory with
 * the file they were saved to. The two must agree after each change, also when saving fails.
 */
#include <functional>

#include <gtest/gtest.h>

#include "core_testing.hpp"
#include "narv/core/batch_state.hpp"
#include "narv/core/history.hpp"
#include "narv/platform/stored_file.hpp"

using namespace narv;
using namespace narv::core;
using namespace narv::core::testing;
namespace fs = std::filesystem;

namespace {

// Builds an item as a batch would hold it after a run. Nothing is read from disk, so the path
// needn't exist, and each item gets a fresh random id.
BatchItem item(const std::string& path, std::map<Operation, OpState> ops) {
  api::FileUpload f;
  f.path = path;
  f.filename = fs::path(path).filename().string();
  f.mime_type = "application/pdf";
  f.size = 1;
  return BatchItem{platform::Uuid::random(), f, std::move(ops), std::nullopt, std::nullopt};
}

// A finished detection with `spans` blank entities, since just their number matters here. Without
// a value, `faces` stands for a result that has no face count, which differs from zero.
OpState detected(std::size_t spans, std::optional<std::int64_t> faces) {
  return OpState::done(OpResult{OpResult::PiiDetect{std::vector<api::PiiEntity>(spans), faces}});
}

// The folder is declared before the history because members are initialised in that order and the
// history's path is built from it. The time is fixed so that recorded dates can be compared
// exactly.
class RecordingHistory : public ::testing::Test {
 protected:
  TempDir folder;
  History history = History::open(folder.path() / "history.json");
  platform::UtcTime now = platform::parse_utc("2024-05-01T10:00:00.123Z");
};

}  // namespace

TEST_F(RecordingHistory, ItemsWithAFinishedOperationGoInFrontInRunOrder) {
  HistoryEntry older;
  older.id = platform::Uuid::random();
  older.date = platform::parse_utc("2024-04-01T00:00:00Z");
  older.filename = "old.pdf";
  older.source = "/old.pdf";
  older.operations = {Operation::Extract};
  history.entries = {older};
  history.save();

  auto done = OpState::done(OpResult{OpResult::Extract{"t", std::nullopt}});
  history.record(
      {item("/a.pdf", {{Operation::Extract, done}, {Operation::Summarise, OpState::error("The summary failed")}}),
       item("/b.pdf", {{Operation::PiiRedact, OpState::skipped("The narv can't chew this file type")}}),
       item("/never.pdf", {}), item("/c.pdf", {{Operation::Extract, done}})},
      now);
  ASSERT_EQ(history.entries.size(), 3u);
  EXPECT_EQ(history.entries[0].filename, "a.pdf");
  EXPECT_EQ(history.entries[0].operations, std::vector<Operation>{Operation::Extract});
  EXPECT_EQ(history.entries[0].failed, std::vector<Operation>{Operation::Summarise});
  EXPECT_EQ(history.entries[1].source, "/c.pdf");
  EXPECT_EQ(history.entries[0].date, now);
  EXPECT_EQ(history.entries[1].date, now);
  // Both entries share the run's date, so the id is what tells them apart.
  EXPECT_NE(history.entries[0].id, history.entries[1].id);
  EXPECT_EQ(history.entries[2], older);
  EXPECT_EQ(History::open(history.path).entries, history.entries);
}

// The detection of a.pdf gives 3 spans and 2 faces, so 5 were found; the redaction's own 5 is not
// added on top. For b.pdf there is no face count, which leaves 3, and its failed redaction doesn't
// remove that number.
TEST_F(RecordingHistory, ResultsFillTheFoundCountOutputsSummaryAndLink) {
  auto share = OpResult::Share{"https://s/x",         "d1", "s1", platform::parse_utc("2024-05-02T10:00:00Z"), 3,
                               ShareSource::Redacted, false};
  history.record({item("/a.pdf", {{Operation::Summarise, OpState::done(OpResult{OpResult::Summarise{"A summary"}})},
                                  {Operation::PiiDetect, detected(3, 2)},
                                  {Operation::PiiRedact,
                                   OpState::done(OpResult{OpResult::PiiRedact{"/out/a_redacted.pdf", 5, std::nullopt,
                                                                              std::nullopt, false, false}})},
                                  {Operation::Share, OpState::done(OpResult{share})}}),
                  item("/b.pdf", {{Operation::PiiDetect, detected(3, std::nullopt)},
                                  {Operation::PiiRedact, OpState::error("Redaction failed")}}),
                  item("/c.pdf", {{Operation::PiiRedact, OpState::error("Redaction failed")}})},
                 now);
  ASSERT_EQ(history.entries.size(), 3u);
  const auto& a = history.entries[0];
  EXPECT_EQ(a.pii_found, 5);
  EXPECT_EQ(a.summary, "A summary");
  EXPECT_EQ(a.outputs, std::vector<fs::path>{"/out/a_redacted.pdf"});
  EXPECT_EQ(a.link, (HistoryLink{"https://s/x", "d1", "s1", platform::parse_utc("2024-05-02T10:00:00Z"), false}));
  const auto& b = history.entries[1];
  EXPECT_EQ(b.pii_found, 3);
  EXPECT_EQ(b.operations, std::vector<Operation>{Operation::PiiDetect});
  EXPECT_EQ(b.failed, std::vector<Operation>{Operation::PiiRedact});
  EXPECT_TRUE(b.outputs.empty());
  // An item whose operations all failed is still recorded, but its count stays unset instead of
  // becoming 0.
  EXPECT_EQ(history.entries[2].pii_found, std::nullopt);
  EXPECT_EQ(history.entries[2].link, std::nullopt);
}

// A skipped operation alone makes no entry, yet the file must be written.
TEST_F(RecordingHistory, ARunWithNothingToRecordStillSaves) {
  history.record(
      {item("/a.pdf", {{Operation::Share, OpState::skipped("Not shared because this file could not be redacted")}})},
      now);
  EXPECT_TRUE(history.entries.empty());
  EXPECT_EQ(read_text(history.path), "[]");
}

// A change that can't be saved is not made: the entries and the file stay as they were.
TEST_F(RecordingHistory, AChangeThatCannotBeSavedIsNotMade) {
  auto done = OpState::done(OpResult{OpResult::Extract{"t", std::nullopt}});
  history.record({item("/a.pdf", {{Operation::Extract, done}})}, now);
  // Copies taken before the failing changes, so that both memory and disk can be compared after
  // each one. The changes run one after another on the same history, so each relies on the one
  // before having left it whole.
  const auto entries = history.entries;
  const auto before = read_text(history.path);
  // The folder's lock can't be taken while a folder stands at its name.
  fs::remove(folder.path() / ".lock");
  // The inner folder keeps `.lock` from being empty, so a plain remove of that name would fail
  // too. Unlike a permission bit, this stops every user from opening it as a file for writing.
  fs::create_directories(folder.path() / ".lock" / "busy");
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"clear", [&] { history.clear(); }},
      {"remove", [&] { history.remove(entries[0].id); }},
      {"record",
       [&] {
         history.record({item("/b.pdf", {{Operation::Extract, done}})}, now);
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    try {
      change();
      ADD_FAILURE() << "saved";
    } catch (const platform::SaveError& e) {
      // The message joins a fixed opening with the system's reason for the failed save.
      EXPECT_STREQ(e.what(), "Couldn't save the history: Is a directory");
    }
    EXPECT_EQ(history.entries, entries);
    EXPECT_EQ(read_text(history.path), before);
  }
}

// Files named on another system are recorded with the invalid bytes of their names replaced, so
// that every record can be saved and the history goes on saving.
TEST_F(RecordingHistory, NamesFromAnotherSystemAreRecordedAsValidText) {
  // A lone byte e9 is not valid UTF-8. It is replaced by U+FFFD, whose UTF-8 form is the three
  // bytes ef bf bd expected below, in the filename, the source and the outputs alike.
  auto redacted = OpState::done(OpResult{OpResult::PiiRedact{"/out/caf\xe9_redacted.txt"}});
  auto odd = item("/in/caf\xe9.txt", {{Operation::PiiRedact, redacted}});
  odd.file.filename = "caf\xe9.txt";
  history.record({odd}, now);
  ASSERT_EQ(history.entries.size(), 1u);
  EXPECT_EQ(history.entries[0].filename, "caf\xef\xbf\xbd.txt");
  EXPECT_EQ(history.entries[0].source, fs::path("/in/caf\xef\xbf\xbd.txt"));
  EXPECT_EQ(history.entries[0].outputs, std::vector<fs::path>{"/out/caf\xef\xbf\xbd_redacted.txt"});
  EXPECT_EQ(History::open(history.path).entries, history.entries);
  history.clear();
  EXPECT_EQ(read_text(history.path), "[]");
}
