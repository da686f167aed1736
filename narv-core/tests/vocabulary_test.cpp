/*
 * Pins the small fixed vocabularies of the core: operation names and the files they take, share
 * lifetimes, and the rules for file extensions, size limits, size texts, redacted names and
 * grouping. Tables list an input beside its exact expected output. Names and lifetimes are also
 * read from JSON, where a refused value must give an exact message with its position. No file is
 * opened: paths are treated as text.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_testing.hpp"
#include "narv/core/file_kinds.hpp"
#include "narv/core/operation.hpp"
#include "narv/core/share_expiry.hpp"

using namespace narv;
using namespace narv::core;
using namespace narv::core::testing;

// Only the name's extension counts, in any letter case. A dot in a folder does not help:
// "dir.pdf/readme" has no extension. Share takes every row, and the text formats md, htm and csv
// are refused by pii-redact alone.
TEST(Operation, TakesFilesByTheirExtensionAlone) {
  // Which of extract, chunk, summarise, chat, pii-detect, pii-redact, share take the file.
  struct Case {
    std::string path;
    std::string takes;  // one letter per operation, in operation order
  };
  const std::vector<Case> cases = {
      {"notes.md", "yyyyyny"},  {"deck.pptx", "yyyyyyy"},  {"scan.pdf", "yyyyyyy"},   {"/a/b/clip.mp4", "yyyyyyy"},
      {"memo.WAV", "yyyyyyy"},  {"Photo.JPG", "yyyyyyy"},  {"photo.Jpg", "yyyyyyy"},  {"page.htm", "yyyyyny"},
      {"table.csv", "yyyyyny"}, {"photo.jfif", "nnnnnny"}, {"photo.gif", "nnnnnny"},  {"archive", "nnnnnny"},
      {".env", "nnnnnny"},      {"notes.", "nnnnnny"},     {"bundle.zip", "nnnnnny"}, {"dir.pdf/readme", "nnnnnny"},
  };
  for (const auto& c : cases) {
    std::string got;
    // The letters follow the order of kAll, so reordering the operations would change every row.
    for (auto op : Operation::kAll) got += Operation(op).accepts(c.path) ? 'y' : 'n';
    EXPECT_EQ(got, c.takes) << c.path;
  }
}

// Each name must lead back to its operation. Names are case-sensitive and separate from labels, so
// "Extract", which is a label, is not found.
TEST(Operation, NamesAndLabelsFollowTheDeclaredOrder) {
  std::vector<std::string> names, labels;
  for (auto op : Operation::kAll) {
    names.emplace_back(Operation(op).name());
    labels.emplace_back(Operation(op).label());
    EXPECT_EQ(Operation::from_name(Operation(op).name()), Operation(op));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"extract", "chunk", "summarise", "chat", "pii-detect", "pii-redact", "share"}));
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Extract", "Chunk", "Summarise", "Chat", "Sniff PII", "Redact", "Share"}));
  EXPECT_FALSE(Operation::from_name("Extract"));
}

// Reading as a set drops the repeated "share" and puts "extract" first, while reading as a list
// keeps both the repeat and the given order.
TEST(Operation, SetsAreWrittenInOperationOrderAndListsAsGiven) {
  auto node = json::parse(R"(["share", "extract", "share"])");
  EXPECT_EQ(json::dump(to_json(read_operation_set(node))), R"(["extract","share"])");
  EXPECT_EQ(json::dump(to_json(read_operation_list(node))), R"(["share","extract","share"])");
  EXPECT_EQ(json::dump(to_json(read_operation_set(json::parse("[]")))), "[]");
  // The one-key map form of a name.
  EXPECT_EQ(Operation::read(json::parse(R"({"pii-redact": null})")), Operation::PiiRedact);
}

// The column is that of the last character of the refused value, counting from 1: "Share" with its
// quotes fills columns 13 to 19. For a map with two names it is the closing brace.
TEST(Operation, ReadingRefusesAnythingButTheSevenNames) {
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {R"(["extract", "Share"])",
       "unknown variant `Share`, expected one of `extract`, `chunk`, `summarise`, `chat`, `pii-detect`, "
       "`pii-redact`, `share` at line 1 column 19"},
      {R"([{"chat": 1}])", "invalid type: integer `1`, expected unit variant at line 1 column 11"},
      {R"([{"chat": null, "share": null}])", "expected a map with exactly one operation name at line 1 column 30"},
      {R"([5])", "invalid type: integer `5`, expected string or map at line 1 column 2"},
      {R"("extract")", "invalid type: string \"extract\", expected a sequence at line 1 column 9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_of([&] { read_operation_set(json::parse(c.text)); }), c.message) << c.text;
}

// A number given directly fails without a position, while one read from JSON has its line and
// column added. The type matters as well: 3600.0 equals an accepted lifetime but is refused for
// being a floating point number.
TEST(ShareExpiry, KnowsFourLifetimesAndRefusesEveryOtherNumber) {
  EXPECT_EQ(ShareExpiry::try_from(900), ShareExpiry::FifteenMinutes);
  EXPECT_EQ(ShareExpiry::try_from(3600), ShareExpiry::OneHour);
  EXPECT_EQ(ShareExpiry::try_from(86400), ShareExpiry::OneDay);
  EXPECT_EQ(ShareExpiry::try_from(604800), ShareExpiry::OneWeek);
  EXPECT_EQ(ShareExpiry(ShareExpiry::OneWeek).seconds(), 604800);
  EXPECT_EQ(failure_of([] { ShareExpiry::try_from(60); }), "no share expiry of 60s");
  EXPECT_EQ(failure_of([] { ShareExpiry::try_from(-900); }), "no share expiry of -900s");
  EXPECT_EQ(failure_of([] { ShareExpiry::read(json::parse("7200")); }), "no share expiry of 7200s at line 1 column 4");
  EXPECT_EQ(failure_of([] { ShareExpiry::read(json::parse("3600.0")); }),
            "invalid type: floating point `3600.0`, expected i64 at line 1 column 6");
  EXPECT_EQ(ShareExpiry::read(json::parse("3600")), ShareExpiry::OneHour);
}

// A leading dot starts a hidden name, not an extension, and a final dot leaves an empty one.
// Lower-casing covers non-ASCII letters, and an invalid byte becomes the Unicode replacement
// character, three bytes in UTF-8.
TEST(FileKinds, ExtensionIsTheLowerCasedTextAfterTheLastDotOfTheName) {
  struct Case {
    std::string path, ext;
  };
  const std::vector<Case> cases = {
      {"report.PDF", "pdf"}, {"scan.tar.gz", "gz"}, {".bashrc", ""}, {"notes.", ""},
      {"README", ""},        {"a.b/c", ""},         {"/x/y.Ä", "ä"}, {"bad.\xff", "\xef\xbf\xbd"},
      {"dir/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(file_kinds::ext(c.path), c.ext) << c.path;
}

// Limits are multiples of 1024 but are shown in decimal units, so 100 times 1024 times 1024 bytes
// reads as 104.9 MB. Going through a job raises both a video and a document to the same limit.
TEST(FileKinds, SizeLimitsGoByKindAndTheJobFlag) {
  struct Case {
    std::string path;
    bool via_job;
    std::uint64_t limit;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"clip.mp4", false, 104857600, "104.9 MB"},  {"clip.mp4", true, 524288000, "524.3 MB"},
      {"memo.wav", false, 104857600, "104.9 MB"},  {"report.pdf", false, 20971520, "21 MB"},
      {"report.pdf", true, 524288000, "524.3 MB"}, {"archive", false, 20971520, "21 MB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_kinds::max_bytes(c.path, c.via_job), c.limit) << c.path;
    EXPECT_EQ(file_kinds::format_bytes(file_kinds::max_bytes(c.path, c.via_job)), c.shown) << c.path;
  }
}

// The unit is chosen from the exact size before rounding: 999999 is below a million, so it stays
// in KB and rounds to "1000 KB", not "1 MB". A zero decimal is dropped, and GB is the largest
// unit, even for the highest 64-bit value.
TEST(FileKinds, SizesForPeopleRoundAfterChoosingTheUnit) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {0, "0 bytes"},          {999, "999 bytes"},     {1000, "1 KB"},
      {1050, "1.1 KB"},        {1500, "1.5 KB"},       {999999, "1000 KB"},
      {1000000, "1 MB"},       {25000000, "25 MB"},    {5000000000000, "5000 GB"},
      {18446744073709551615u, "18446744073.7 GB"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(file_kinds::format_bytes(c.bytes), c.text) << c.bytes;
}

// The suffix goes before the last dot unless that dot begins the name, so ".env" gets it at the
// end. A final dot still splits the name, which is why "notes." becomes "notes_redacted.".
TEST(FileKinds, RedactedCopiesTakeTheSuffixBeforeTheLastExtension) {
  struct Case {
    std::string name, redacted;
  };
  const std::vector<Case> cases = {
      {"clip.mp4", "clip_redacted.mp4"}, {"a.b.c", "a.b_redacted.c"}, {"scan.tar.gz", "scan.tar_redacted.gz"},
      {"clip", "clip_redacted"},         {".mp4", ".mp4_redacted"},   {"notes.", "notes_redacted."},
      {"README", "README_redacted"},     {".env", ".env_redacted"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_kinds::redacted_filename(c.name), c.redacted) << c.name;
}

TEST(FileKinds, GroupsAreCutByCountAndTotalSize) {
  // The ids are random, so their sort order in the size map varies from run to run. The groups
  // must follow the order of this list instead.
  std::vector<platform::Uuid> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(platform::Uuid::random());
  std::map<platform::Uuid, std::uint64_t> sizes{{ids[0], 50}, {ids[1], 60}, {ids[2], 500}, {ids[3], 10}, {ids[5], 91}};
  // ids[4] has no size: it counts 0.
  auto got = file_kinds::groups(ids, sizes, 3, 100);
  // With at most 3 ids and 100 bytes per group, 50 plus 60 is too much and splits. The 500 is over
  // the limit by itself, yet it gets its own group rather than being dropped. Then 10 plus 0 fit
  // together, and adding 91 would make 101.
  std::vector<std::vector<platform::Uuid>> want{{ids[0]}, {ids[1]}, {ids[2]}, {ids[3], ids[4]}, {ids[5]}};
  EXPECT_EQ(got, want);
  // Without sizes each id counts 0, so only the limit of four ids cuts the list.
  auto by_count = file_kinds::groups(ids, {}, 4, 100);
  EXPECT_EQ(by_count, (std::vector<std::vector<platform::Uuid>>{{ids[0], ids[1], ids[2], ids[3]}, {ids[4], ids[5]}}));
  // No ids give no groups, rather than one empty group.
  EXPECT_TRUE(file_kinds::groups({}, {}, 10, 100).empty());
  // A total at the limit stays in one group; one byte over starts another.
  EXPECT_EQ(file_kinds::groups({ids[0], ids[5]}, {{ids[0], 10}, {ids[5], 90}}, 10, 100).size(), 1u);
  EXPECT_EQ(file_kinds::groups({ids[0], ids[5]}, {{ids[0], 11}, {ids[5], 90}}, 10, 100).size(), 2u);
}
