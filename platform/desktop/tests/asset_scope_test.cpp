// The asset scheme serves only regular files inside the scope, however the request is spelled.
#include <gtest/gtest.h>
#include <unistd.h>

#include "narv/desktop/asset_scope.hpp"
#include "narv/testing/temp_dir.hpp"

namespace narv::desktop {
namespace {

namespace fs = std::filesystem;

// Builds a real folder tree with links in a temporary home for each test. The files that must be
// refused exist too, so the scope refuses them, not a failed lookup.
struct AssetScopeTest : ::testing::Test {
  testing::TempDir tmp;
  fs::path home;
  fs::path outputs;
  void SetUp() override {
    // Links in the temporary folder's own path are resolved here, so only the links made below can
    // lead a request elsewhere.
    home = fs::canonical(tmp.path());
    outputs = home / ".local/share/file-narv/outputs";
    fs::create_directories(outputs / "run 1");
    fs::create_directories(home / ".local/share/file-narv/outputs-evil");
    fs::create_directories(home / "chosen/inner");
    tmp.write(".local/share/file-narv/outputs/a.png", "a");
    tmp.write(".local/share/file-narv/outputs/run 1/b c.pdf", "b");
    tmp.write(".local/share/file-narv/outputs-evil/x.png", "x");
    tmp.write("secret.txt", "s");
    fs::create_symlink(home / "secret.txt", outputs / "link.txt");
    // Through this link outputs/up/secret.txt is home/secret.txt, though its spelling starts with
    // the scope's folder.
    fs::create_symlink(home, outputs / "up");
    fs::create_symlink(outputs / "a.png", home / "to-a.png");
  }
  AssetScope scope() const { return AssetScope({"$HOME/.local/share/file-narv/outputs/**"}, home); }
  std::string req(const fs::path& p) const { return "/" + asset_address(p.string()).substr(18); }
};

TEST_F(AssetScopeTest, FilesInsideLoadAndNothingElseDoes) {
  auto s = scope();
  std::string o = outputs.string();
  struct Case {
    std::string request;
    bool served;
  };
  // Cases starting with "/" + o leave the path's slashes bare. Four ".." climb from outputs to
  // home, and five from "run 1", so those spellings name the secret file that exists there.
  const Case cases[] = {
      {req(outputs / "a.png"), true},
      {req(outputs / "run 1/b c.pdf"), true},
      {"/" + o + "/run%201/b%20c.pdf", true},
      {"//" + o.substr(1) + "//a.png", true},  // doubled slashes
      {req(home / "to-a.png"), true},          // a link from outside to a file inside
      {req(home / "secret.txt"), false},
      {req(outputs / "link.txt"), false},       // a link out of the scope
      {req(outputs / "up/secret.txt"), false},  // a linked folder out of it
      {"/" + o + "/../../../../secret.txt", false},
      {"/" + o + "/%2E%2E/%2e%2e/%2E%2E/%2E%2E/secret.txt", false},  // an escaped ".."
      {"/" + o + "/run%201/..%2F..%2F..%2F..%2F..%2Fsecret.txt", false},
      {"/" + o + "-evil/x.png", false},  // a sibling sharing the prefix
      {"/" + o, false},                  // the folder itself
      {"/" + o + "/run%201", false},
      {"/" + o + "/missing.png", false},
      {"/" + o + "/a.png%00.txt", false},
      {"/" + o + "/a%FF.png", false},
      {"relative/a.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.resolve(c.request).has_value(), c.served) << c.request;
}

// One scope is asked before and after admit, which shows that admit made the change. A chosen
// folder covers files at depth, while a chosen file brings none of its neighbours.
TEST_F(AssetScopeTest, ChosenFilesAndFoldersAreAdmittedAtRunTime) {
  auto s = scope();
  tmp.write("chosen/inner/d.txt", "d");
  tmp.write("single.txt", "e");
  EXPECT_FALSE(s.resolve(req(home / "single.txt")));
  s.admit(home / "single.txt");
  s.admit(home / "chosen");
  EXPECT_TRUE(s.resolve(req(home / "single.txt")));
  EXPECT_TRUE(s.resolve(req(home / "chosen/inner/d.txt")));
  EXPECT_FALSE(s.resolve(req(home / "secret.txt")));
}

TEST_F(AssetScopeTest, DirectChildrenPatterns) {
  // A single star stops at the folder's own files; the same PDF is served under the "**" pattern
  // of scope().
  AssetScope s({outputs.string() + "/*"}, home);
  EXPECT_TRUE(s.resolve(req(outputs / "a.png")));
  EXPECT_FALSE(s.resolve(req(outputs / "run 1/b c.pdf")));
}

TEST(AssetAddress, EncodesEverythingButUnreservedCharacters) {
  // Slashes are escaped too, so the whole path is one segment, and a bare # or ? would start a
  // fragment or query.
  EXPECT_EQ(asset_address("/home/me/a b#?.png"), "asset://localhost/%2Fhome%2Fme%2Fa%20b%23%3F.png");
}

}  // namespace
}  // namespace narv::desktop
