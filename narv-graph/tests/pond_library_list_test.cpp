#include <gtest/gtest.h>

#include "narv/graph/pond_library.hpp"
#include "pond_fixture.hpp"
#include "support/files.hpp"

namespace narv::graph {
namespace {
using testing::mode_of;
using testing::file_bytes;
using testing::TempFolder;
using testing::write_text;
namespace fs = std::filesystem;

PondInfo entry(const char* name) { return PondInfo::make(name, {"/docs"}, PondMode::Local, "general"); }

TEST(PondLibraryList, StartsEmptyAndWritesNothingUntilTheFirstChange) {
  TempFolder tmp;
  auto library = PondLibrary::open(tmp.path() / "ponds");
  EXPECT_TRUE(library->ponds().empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "ponds"));

  library->update(entry("nobody"));  // not listed: nothing changes, but the list is saved
  EXPECT_EQ(file_bytes(tmp.path() / "ponds/ponds.json"), "[]");
  EXPECT_EQ(mode_of(tmp.path() / "ponds"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "ponds/ponds.json"), 0600u);
  EXPECT_FALSE(fs::exists(tmp.path() / "ponds/ponds.json.tmp"));
}

TEST(PondLibraryList, AFileWithOneBadEntryReadsAsEmptyAndIsLeftAlone) {
  TempFolder tmp;
  const std::string bad =
      "[{\"id\": \"3f2504e0-4f89-41d3-9a0c-0305e82c3301\", \"name\": \"n\", \"folders\": [], \"mode\": \"local\","
      " \"createdAt\": \"2024-01-01T00:00:00Z\"}]";
  write_text(tmp.path() / "ponds.json", bad);
  auto library = PondLibrary::open(tmp.path());
  EXPECT_TRUE(library->ponds().empty());
  EXPECT_EQ(file_bytes(tmp.path() / "ponds.json"), bad);
}

TEST(PondLibraryList, UpdatesReplaceInPlaceAndSurviveReopening) {
  TempFolder tmp;
  auto a = entry("A"), b = entry("B");
  write_text(tmp.path() / "ponds.json", write_pond_list({a, b}));
  auto library = PondLibrary::open(tmp.path());
  ASSERT_EQ(library->ponds().size(), 2u);

  b.name = "B renamed";
  b.cloud_answers = true;
  library->update(b);
  auto reopened = PondLibrary::open(tmp.path());
  auto ponds = reopened->ponds();
  ASSERT_EQ(ponds.size(), 2u);
  EXPECT_EQ(ponds[0].name, "A");
  EXPECT_EQ(ponds[1].name, "B renamed");
  EXPECT_TRUE(reopened->pond(b.id)->cloud_answers);
  EXPECT_FALSE(reopened->pond(platform::Uuid::random()));
}

TEST(PondLibraryList, DatabaseFilesAreNamedByTheUpperCaseId) {
  TempFolder tmp;
  write_text(tmp.path() / "ponds.json",
             "[{\"id\": \"3f2504e0-4f89-41d3-9a0c-0305e82c3301\", \"name\": \"n\", \"folders\": [], \"mode\": \"local\","
             " \"template\": \"general\", \"createdAt\": \"2024-01-01T00:00:00Z\"}]");
  auto library = PondLibrary::open(tmp.path());
  auto id = library->ponds().at(0).id;
  EXPECT_EQ(library->database_path(id), tmp.path() / "3F2504E0-4F89-41D3-9A0C-0305E82C3301.narv");
}

TEST(PondLibraryList, ASaveThatCannotWriteLeavesThePreviousFile) {
  TempFolder tmp;
  auto a = entry("A");
  write_text(tmp.path() / "ponds.json", write_pond_list({a}));
  auto library = PondLibrary::open(tmp.path());
  fs::create_directory(tmp.path() / "ponds.json.tmp");  // the temporary file cannot be made
  a.name = "changed";
  library->update(a);
  EXPECT_EQ(PondLibrary::open(tmp.path())->pond(a.id)->name, "A");

  // A folder that is not UTF-8 cannot be written as JSON: nothing is written.
  fs::remove(tmp.path() / "ponds.json.tmp");
  a.folders = {fs::path("/bad\xFF")};
  library->update(a);
  EXPECT_EQ(PondLibrary::open(tmp.path())->pond(a.id)->name, "A");
  EXPECT_FALSE(fs::exists(tmp.path() / "ponds.json.tmp"));
}

}  // namespace
}  // namespace narv::graph
