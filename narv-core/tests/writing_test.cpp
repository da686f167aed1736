/*
 * Checks how names are chosen and files written, using real temporary folders. `unique` only
 * proposes a free path, while `save` and `create` claim one on disk, so the dangling-link case
 * sets the first two against each other. Each test makes its own TempDir, so files left by one
 * can't change the names another gets.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core_testing.hpp"
#include "narv/core/writing.hpp"

using namespace narv::core;
using namespace narv::core::testing;
namespace fs = std::filesystem;

TEST(Writing, UniqueTakesTheFirstFreeNumberedName) {
  TempDir folder;
  struct Case {
    std::vector<std::string> present;
    std::string name, free;
  };
  // The number goes before the last dot, starts at 2 and fills gaps: with "a.txt" and "a 3.txt"
  // present, the answer is "a 2.txt". A leading dot starts no extension, so ".mp4" gives ".mp4 2";
  // a trailing one does, giving "notes 2.".
  const std::vector<Case> cases = {
      {{}, "a.txt", "a.txt"},
      {{"a.txt"}, "a.txt", "a 2.txt"},
      {{"a.txt", "a 2.txt"}, "a.txt", "a 3.txt"},
      {{"a.txt", "a 3.txt"}, "a.txt", "a 2.txt"},
      {{"a.b.c"}, "a.b.c", "a.b 2.c"},
      {{".mp4"}, ".mp4", ".mp4 2"},
      {{"clip"}, "clip", "clip 2"},
      {{"notes."}, "notes.", "notes 2."},
      {{"Makefile", "Makefile 2"}, "Makefile", "Makefile 3"},
  };
  for (const auto& c : cases) {
    TempDir here;
    for (const auto& name : c.present) write_text(here.path() / name, "x");
    EXPECT_EQ(writing::unique(c.name, here.path()), here.path() / c.free) << c.name;
  }
  EXPECT_EQ(writing::unique("a.txt", folder.path() / "missing"), folder.path() / "missing" / "a.txt");
}

TEST(Writing, SaveCreatesTheFolderAndNeverReplacesAFile) {
  TempDir folder;
  auto out = folder.path() / "new" / "deeper";
  EXPECT_EQ(writing::save("one", "report.md", out), out / "report.md");
  EXPECT_EQ(writing::save("two", "report.md", out), out / "report 2.md");
  EXPECT_EQ(read_text(out / "report.md"), "one");
  EXPECT_EQ(read_text(out / "report 2.md"), "two");
}

TEST(Writing, SaveSkipsANameThatADanglingLinkHolds) {
  // A link to nowhere looks free to `unique`, but writing through it would create its target.
  TempDir folder;
  fs::create_symlink(folder.path() / "elsewhere.txt", folder.path() / "a.txt");
  EXPECT_EQ(writing::unique("a.txt", folder.path()), folder.path() / "a.txt");
  EXPECT_EQ(writing::save("x", "a.txt", folder.path()), folder.path() / "a 2.txt");
  EXPECT_FALSE(fs::exists(folder.path() / "elsewhere.txt"));
}

TEST(Writing, NamesFromOutsideStayInsideTheFolder) {
  TempDir folder;
  auto inside = folder.path() / "out";
  EXPECT_EQ(writing::save("x", "../../escape.mp4", inside), inside / "escape.mp4");
  EXPECT_EQ(writing::unique("sub/clip.mp4", inside), inside / "clip.mp4");
  // The explicit length 3 keeps the NUL inside the string; from the literal alone it would end at
  // "a", a valid name.
  for (const std::string& bad : std::vector<std::string>{"", "..", "x/..", std::string("a\0b", 3)})
    EXPECT_THROW(writing::save("x", bad, inside), std::system_error) << bad;
}

TEST(Writing, FailuresCarryTheSystemsDescriptionAndLeaveNoPartialFile) {
  TempDir folder;
  write_text(folder.path() / "plain", "not a folder");
  try {
    writing::save("x", "a.txt", folder.path() / "plain");
    FAIL() << "saved into a file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
    // The text is exact: a std::system_error built with a message of its own would put that before
    // the description.
    EXPECT_STREQ(e.what(), "Not a directory");
  }
  {
    auto file = writing::create("part.bin", folder.path());
    file.append("half");
    // Given up without finish: nothing is left behind.
  }
  EXPECT_FALSE(fs::exists(folder.path() / "part.bin"));
}
