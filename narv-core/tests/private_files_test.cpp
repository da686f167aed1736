/*
 * Checks the permission bits that the private-file helpers give the folders and files they make,
 * and how they treat a path that already exists or is a symbolic link. Each test works in a fresh
 * temporary root, which is deleted afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include "narv/core/private_files.hpp"

namespace narv::core {
namespace {
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  // lstat looks at the entry itself, so a symbolic link would show its own mode and not its
  // target's. The mask drops the file type and keeps the permission bits together with setuid,
  // setgid and sticky.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so it needs a writable string. It makes the folder 0700;
    // the chmod to 0755 lets a test tell a root left alone from a folder made owner-only.
    std::string pattern = (fs::temp_directory_path() / "narv-private-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PrivateFiles, FoldersCreatedAreOwnerOnlyAndExistingOnesKeepTheirMode) {
  create_private_folders(root_ / "a/b/c");
  EXPECT_EQ(mode_of(root_), 0755u);
  for (auto p : {root_ / "a", root_ / "a/b", root_ / "a/b/c"}) EXPECT_EQ(mode_of(p), 0700u) << p;
  create_private_folders(root_ / "a/b/c");  // existing: fine

  std::ofstream(root_ / "file") << "x";
  EXPECT_THROW(create_private_folders(root_ / "file/sub"), std::system_error);
}

TEST_F(PrivateFiles, FilesAreOwnerOnlyAndNeverWrittenThroughALink) {
  auto file = root_ / "list.json";
  // The old text is longer than the new one, so a write that didn't truncate would leave a tail,
  // and the wider 0644 shows that an existing file's mode is tightened too.
  std::ofstream(file) << "old contents that are longer";
  ::chmod(file.c_str(), 0644);
  write_private_file(file, "new");
  EXPECT_EQ(mode_of(file), 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "new");

  auto target = root_ / "elsewhere";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, root_ / "link");
  EXPECT_THROW(write_private_file(root_ / "link", "x"), std::system_error);
  std::ifstream kept(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "keep");

  create_private_file(root_ / "pond.narv");
  EXPECT_EQ(mode_of(root_ / "pond.narv"), 0600u);
  create_private_file(root_ / "pond.narv");  // existing: left alone
}

}  // namespace
}  // namespace narv::core
