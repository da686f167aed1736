/*
 * Checks how the sharing policy is written to and read from mcp.json, and which ponds a
 * PondDirectory then shares. The policy tests compare exact bytes and read a written file back.
 * The directory tests put files into a temporary folder and ask a PondDirectory what it sees: a
 * policy it can't fully accept counts as sharing off, and a pond is shared only when policy and
 * pond list both have it and it has no passphrase.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "mcp_fixture.hpp"
#include "narv/mcp/pond_directory.hpp"

namespace narv::mcp {
namespace {

using platform::Uuid;

const Uuid kA = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
const Uuid kB = *Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// read_all's result is false on success, hence EXPECT_FALSE.
std::string read(const std::filesystem::path& path) {
  std::string out;
  EXPECT_FALSE(platform::files::read_all(path, out));
  return out;
}

TEST(McpPolicy, WritesTheExactBytesForAnEmptyAndAFullList) {
  narv::testing::TempDir dir;
  McpPolicy{Access::None, {}}.write(dir.path());
  EXPECT_EQ(read(dir.path() / "mcp.json"), "{\n  \"access\": \"none\",\n  \"ponds\": []\n}");
  McpPolicy{Access::Full, {kA, kB}}.write(dir.path());
  EXPECT_EQ(read(dir.path() / "mcp.json"),
            "{\n  \"access\": \"full\",\n  \"ponds\": [\n    \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "    \"7c9e6679-7425-40de-944b-e07fc1f90ae7\"\n  ]\n}");
  // Replaced through a temporary file that does not stay behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(McpPolicy, WritingIntoAMissingFolderCreatesItAndItsParents) {
  narv::testing::TempDir dir;
  auto folder = dir.path() / "a" / "b";
  McpPolicy{Access::Full, {kA}}.write(folder);
  EXPECT_EQ(McpPolicy::read(read(folder / "mcp.json")), (McpPolicy{Access::Full, {kA}}));
}

// A folder can't be made beneath a regular file, so creating the parent is what fails.
TEST(McpPolicy, WritingWhereAFileStandsFailsWithTheSystemError) {
  narv::testing::TempDir dir;
  auto blocker = dir.write("file", "x");
  EXPECT_THROW(McpPolicy{}.write(blocker / "sub"), std::system_error);
}

// Member order, upper-case ids, an extra member and trailing white space are accepted. A missing
// or repeated member (even an unknown one), another access word or one bad id turns the whole
// policy off.
TEST(PondDirectory, ReadsThePolicyStrictlyAndOtherwiseSeesSharingOff) {
  const McpPolicy none{};
  const McpPolicy full_a{Access::Full, {kA}};
  struct Case {
    const char* text;
    McpPolicy expected;
  } cases[] = {
      {R"({"access":"full","ponds":["0f8fad5b-d9cb-469f-a165-70867728950e"]})", full_a},
      {R"({"ponds":["0F8FAD5B-D9CB-469F-A165-70867728950E"],"access":"full"})", full_a},
      {R"({"access":"full","ponds":["0f8fad5b-d9cb-469f-a165-70867728950e"],"extra":[1]} )", full_a},
      {R"({"access":"full","ponds":[]})", McpPolicy{Access::Full, {}}},
      {R"({"access":"full"})", none},
      {R"({"ponds":[]})", none},
      {R"({"access":"full","access":"full","ponds":[]})", none},
      {R"({"access":"full","ponds":[],"extra":1,"extra":2})", none},
      {R"({"access":"read","ponds":[]})", none},
      {R"({"access":"full","ponds":["../../etc/passwd"]})", none},
      {R"({"access":"full","ponds":[]} x)", none},
      {R"([])", none},
      {R"({"access":"full","ponds":[)", none},
      {"", none},
  };
  for (const auto& c : cases) {
    narv::testing::TempDir dir;
    dir.write("mcp.json", c.text);
    EXPECT_EQ(PondDirectory(dir.path()).policy(), c.expected) << c.text;
  }
  // No mcp.json at all reads like a refused one.
  narv::testing::TempDir empty;
  EXPECT_EQ(PondDirectory(empty.path()).policy(), none);
}

TEST(PondDirectory, SharesListedPondsWithoutPassphraseInListOrder) {
  testing::PondsFolder folder;
  auto first = folder.add("First");
  auto locked = folder.add("Locked", true);
  auto unlisted = folder.add("Unlisted");
  auto last = folder.add("Last");
  // Made before any policy exists and asked again after each change below, so an answer kept from
  // earlier would fail the test.
  PondDirectory dir(folder.root());
  // An id twice, an id of no pond and a locked pond's id.
  McpPolicy{Access::Full, {last.id, locked.id, Uuid::random(), first.id, last.id}}.write(folder.root());
  auto shared = dir.ponds();
  // The policy names Last before First, and Last twice; the result follows the pond list and has
  // each once.
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[0].name, "First");
  EXPECT_EQ(shared[1].name, "Last");

  folder.share({first, last}, Access::None);
  EXPECT_TRUE(dir.ponds().empty());
  folder.share({first});
  // The policy still shares First, but without the pond list there is no entry to give.
  std::filesystem::remove(folder.root() / "ponds.json");
  EXPECT_TRUE(dir.ponds().empty());
  (void)unlisted;
}

}  // namespace
}  // namespace narv::mcp
