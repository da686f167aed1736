/*
 * Checks how settings pass between memory and their JSON file: the exact text of the defaults, the
 * partial or unusual input that is still accepted, and the message for each value that is refused.
 * Parsing is all or nothing, so one bad value throws. Loading turns that failure into the defaults
 * and keeps the bad bytes beside the file under a name ending in ".bad". Saving goes through a
 * temporary file, and a save that fails leaves in place what stood there. Two tests in between
 * cover the step from settings to the options and destination of a run.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_testing.hpp"
#include "narv/core/record_json.hpp"
#include "narv/core/settings.hpp"
#include "narv/platform/stored_file.hpp"

using namespace narv;
using namespace narv::core;
using namespace narv::core::testing;
namespace fs = std::filesystem;

namespace {

// Compared byte for byte, so the order of the keys, the two-space indent and the missing newline
// at the end are all part of the format.
const std::string kDefaultFile = R"({
  "options": {
    "piiGroup": "common_pii",
    "faces": false,
    "imageStyle": "solid",
    "audioMode": "bleep",
    "includeWords": [],
    "keepWords": [],
    "summaryLength": "medium",
    "shareExpiry": 86400,
    "shareMaxDownloads": null
  },
  "destination": null,
  "clipboardShortcut": true,
  "dropShortcut": true,
  "dropOperations": [
    "pii-redact"
  ],
  "sharePondsWithAi": false
})";

Settings with_faces() {
  Settings s;
  s.options.faces = true;
  return s;
}

}  // namespace

TEST(Settings, DefaultsAreWrittenWithEveryKeyInDeclaredOrder) {
  EXPECT_EQ(json::dump_pretty(to_json(Settings{})), kDefaultFile);
  EXPECT_EQ(Settings::parse(kDefaultFile), Settings{});
}

TEST(Settings, AbsentKeysTakeTheirDefaults) {
  struct Case {
    std::string text;
    Settings want;
  };
  // An empty list is a choice of its own: [] in the file must not be replaced by the default
  // pii-redact, which an absent key would give.
  Settings empty_drop;
  empty_drop.drop_operations.clear();
  Settings two_drop;
  two_drop.drop_operations = {Operation::Extract, Operation::Share};
  Settings chosen;
  chosen.destination = "/nowhere/yet";
  // An empty path is set but blank, which differs from null: "" reads as this value, null as no
  // destination.
  Settings empty_path;
  empty_path.destination = fs::path();
  Settings financial;
  financial.options.pii_group = api::PiiGroup::Financial;
  financial.options.faces = true;
  Settings limited;
  // The limit is read as it stands; a negative number is not refused or raised to zero.
  limited.options.share_max_downloads = -3;
  limited.options.share_expiry = ShareExpiry::OneHour;
  // Unknown keys are ignored, and an array is read by position in declared order: ["financial",
  // true] sets piiGroup and faces and leaves the rest at their defaults. Repeated drop operations
  // count once.
  const std::vector<Case> cases = {
      {"{}", Settings{}},
      {R"({"options": {"faces": true}, "newerKey": [1, {"x": 2}]})", with_faces()},
      {R"({"dropOperations": []})", empty_drop},
      {R"({"dropOperations": ["share", "extract", "share"]})", two_drop},
      {R"({"destination": null})", Settings{}},
      {R"({"destination": "/nowhere/yet"})", chosen},
      {R"({"destination": ""})", empty_path},
      {R"({"options": ["financial", true]})", financial},
      {R"({"options": {"shareMaxDownloads": -3, "shareExpiry": 3600}})", limited},
      {R"([{"faces": true}])", with_faces()},
      {"[]", Settings{}},
  };
  for (const auto& c : cases) EXPECT_EQ(Settings::parse(c.text), c.want) << c.text;
  // The operations are written in a fixed order, so a file that said share, extract, share comes
  // back as extract, share.
  EXPECT_EQ(json::dump(to_json(two_drop.drop_operations)), R"(["extract","share"])");
}

TEST(Settings, OneBadValueFailsTheWholeValueWithTheReadersMessage) {
  // The position in a message is where the reader stood when it gave up, counted from column 1. In
  // {"options": {"shareExpiry": 60}} the 60 fills columns 29 and 30, hence column 30; a duplicate
  // field is reported at the end of its second key, before its value is read.
  struct Case {
    std::string text, message;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"options": {"shareExpiry": 60}})", "no share expiry of 60s at line 1 column 30"},
      {R"({"options": {"shareExpiry": 3600.0}})", "invalid type: floating point `3600.0`, expected i64 at line 1 column 34"},
      {R"({"options": {"imageStyle": "blur"}})",
       "unknown variant `blur`, expected `solid` or `pixelate` at line 1 column 33"},
      {R"({"dropOperations": ["redact"]})",
       "unknown variant `redact`, expected one of `extract`, `chunk`, `summarise`, `chat`, `pii-detect`, "
       "`pii-redact`, `share` at line 1 column 28"},
      {R"({"dropShortcut": "true"})", "invalid type: string \"true\", expected a boolean at line 1 column 23"},
      {R"({"faces": 1, "dropShortcut": true, "dropShortcut": false})", "duplicate field `dropShortcut` at line 1 column 49"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {"{}x", "trailing characters at line 1 column 3"},
      {R"([{}, null, true, true, [], false, 7])", "invalid length 7, expected fewer elements in array at line 1 column 36"},
      {R"({"options": [1,2,3,4,5,6,7,8,9,10]})", "invalid length 10, expected fewer elements in array at line 1 column 34"},
      {R"({"options": {"shareMaxDownloads": 1.5}})", "invalid type: floating point `1.5`, expected i64 at line 1 column 37"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { Settings::parse(c.text); }), c.message) << c.text;
  // White space after the value is not counted as trailing characters.
  EXPECT_NO_THROW(Settings::parse("{} \n\t\r"));
}

TEST(Settings, RunOptionsBecomeTheBatchOptionsOfOneRun) {
  RunOptions run;
  run.pii_group = api::PiiGroup::GovernmentIds;
  // The repeated word is passed on twice: this list is copied as it is, not reduced like the drop
  // operations.
  run.include_words = {"ann", "ann"};
  run.keep_words = {"acme"};
  run.share_max_downloads = 2;
  auto batch = run.batch_options();
  EXPECT_EQ(batch.pii_group, api::PiiGroup::GovernmentIds);
  EXPECT_EQ(batch.include_words, run.include_words);
  EXPECT_EQ(batch.keep_words, run.keep_words);
  EXPECT_EQ(batch.share_max_downloads, 2);
  EXPECT_FALSE(batch.combine_summaries);  // unlike a new batch's options
  EXPECT_TRUE(BatchOptions{}.combine_summaries);
  EXPECT_EQ(batch.share_source, ShareSource::Redacted);
  EXPECT_EQ(batch.enrich_window, 2u);
  EXPECT_FALSE(batch.enrich_chunks);
}

TEST(Settings, DestinationIsTheChosenFolderOrTheDefaultOutput) {
  Paths paths;
  paths.default_output = "/home/u/Downloads/File Narvalet";
  Settings s;
  EXPECT_EQ(destination(s, paths), "/home/u/Downloads/File Narvalet");
  // The chosen folder is returned without a look at the disk, so a missing one does not fall back
  // to the default.
  s.destination = "/does/not/exist";
  EXPECT_EQ(destination(s, paths), "/does/not/exist");
}

class SettingsFile : public ::testing::Test {
 protected:
  TempDir folder;
  // The config folder doesn't exist yet. Tests that write the file themselves have to create it
  // first, while save makes it on its own.
  fs::path file = folder.path() / "config" / "settings.json";
};

TEST_F(SettingsFile, AMissingFileGivesTheDefaultsAndCreatesNothing) {
  EXPECT_EQ(Settings::load(file), Settings{});
  // Not even the folder is made by loading, so a first start leaves no trace until something is
  // saved.
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(SettingsFile, SavingWritesTheDocumentOwnerOnlyThroughATemporaryFile) {
  Settings{}.save(file);
  EXPECT_EQ(read_text(file), kDefaultFile);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // The second save replaces a file that already exists. A single entry in the folder afterwards
  // means that the temporary file became the settings file and nothing else stayed behind.
  with_faces().save(file);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "a temporary file is left";
  EXPECT_EQ(Settings::load(file), with_faces());
}

TEST_F(SettingsFile, ReadFromAnEmptyObject) {
  fs::create_directories(file.parent_path());
  write_text(file, "{}");
  EXPECT_EQ(Settings::load(file), Settings{});
  // The defaults filled in by loading are not written back.
  EXPECT_EQ(read_text(file), "{}");
}

TEST_F(SettingsFile, OneBadValueGivesTheDefaultsAndKeepsTheFileAsBad) {
  // A valid destination does not survive a bad image style beside it.
  const std::string bad = R"({"destination": "/media/out", "options": {"imageStyle": "blur"}})";
  fs::create_directories(file.parent_path());
  write_text(file, bad);
  EXPECT_EQ(Settings::load(file), Settings{});
  EXPECT_EQ(read_text(file), bad);  // loading touches nothing
  auto copy = folder.path() / "config" / "settings.json.bad";
  EXPECT_EQ(read_text(copy), bad);
  EXPECT_EQ(mode_of(copy), 0600u);

  // Loading again keeps no second copy of the same bytes; the save then replaces the file.
  Settings::load(file);
  EXPECT_FALSE(fs::exists(folder.path() / "config" / "settings.json 2.bad"));
  Settings{}.save(file);
  EXPECT_EQ(read_text(copy), bad);

  // A different bad file later on goes beside the first copy.
  write_text(file, "{\"faces\": tru}");
  Settings::load(file);
  EXPECT_EQ(read_text(copy), bad);
  // Copies are told apart by their bytes: the same bytes keep the copy there is, different ones
  // take the next number, placed before ".bad".
  EXPECT_EQ(read_text(folder.path() / "config" / "settings.json 2.bad"), "{\"faces\": tru}");
}

TEST_F(SettingsFile, AnEmptyFileOrNullGivesTheDefaultsWithoutACopy) {
  fs::create_directories(file.parent_path());
  // Parsing "null" or empty text throws, yet loading treats both like a file that holds nothing
  // worth keeping, with or without white space around them.
  for (const char* text : {" \n", "", "null", " null\n", "\tnull \r\n"}) {
    write_text(file, text);
    EXPECT_EQ(Settings::load(file), Settings{}) << text;
    EXPECT_FALSE(fs::exists(folder.path() / "config" / "settings.json.bad")) << text;
  }
}

// Every file of the user's is read with a size bound: a file far bigger than any of ours is not
// read into memory, and it is moved aside, as it was, before a save can replace it.
TEST_F(SettingsFile, AFileTooBigToBeOursIsMovedAsideUnread) {
  fs::create_directories(file.parent_path());
  write_text(file, "{}");
  // One byte over the limit. The file still begins with a valid {}, so it is the size and not the
  // first bytes that decides.
  fs::resize_file(file, platform::stored_file::kMaxBytes + 1);  // sparse: nothing is written
  EXPECT_EQ(Settings::load(file), Settings{});
  // A bad file of normal size is copied and stays where it is; this one is moved, so its path is
  // free for the save below.
  EXPECT_FALSE(fs::exists(file));
  auto copy = folder.path() / "config" / "settings.json.bad";
  EXPECT_EQ(fs::file_size(copy), platform::stored_file::kMaxBytes + 1);
  Settings{}.save(file);
  EXPECT_EQ(fs::file_size(copy), platform::stored_file::kMaxBytes + 1);
}

TEST_F(SettingsFile, ADestinationThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  Settings{}.save(file);
  Settings s;
  // The byte 0xff never occurs in valid UTF-8, so this path can't be written as a JSON string.
  s.destination = fs::path("/media/\xff");
  EXPECT_EQ(failure_of([&] { s.save(file); }), "path contains invalid UTF-8 characters");
  EXPECT_THROW(s.save(file), WriteError);
  // The refusal comes before the file is replaced, so the earlier settings are still there in
  // full.
  EXPECT_EQ(read_text(file), kDefaultFile);
}

TEST_F(SettingsFile, ADiskFailureIsReturnedAndWhatStoodThereStays) {
  // The folder at the file's own path isn't empty, so the finished temporary file can't take its
  // place and the save fails at its last step.
  fs::create_directories(file / "x");  // a folder can't be replaced by a file
  EXPECT_THROW(with_faces().save(file), std::system_error);
  EXPECT_TRUE(fs::is_directory(file / "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "a temporary file is left";
}
