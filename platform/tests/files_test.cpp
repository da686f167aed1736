/*
 * Exercises the file helpers against the real file system and judges them by what is left there:
 * modes, contents, folder listings and error codes. The tests share a fixture that gives each one
 * a new folder and deletes it afterwards, so no test sees another's files. Three small readers
 * look at results without going through the helpers under test. Failures are told in three ways
 * that callers have to keep apart: a thrown std::system_error, an empty or false result, and a
 * returned error code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/file.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include "narv/platform/files.hpp"

namespace narv::platform::files {
namespace {
namespace fs = std::filesystem;

// Uses lstat, so for a symbolic link this is the mode of the link itself, not of its target. The
// mask 07777 drops the file type bits and keeps the permission, set-id and sticky bits, so 0100600
// comes back as 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// mkdtemp makes its folder with mode 0700, so SetUp widens it to 0755. Without that, a helper that
// wrongly tightened an existing folder would leave the same mode and go unnoticed.
class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string that it
    // can change.
    std::string pattern = (fs::temp_directory_path() / "narv-private-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::chmod(root_.c_str(), 0755);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so links to places
  // outside the folder are harmless here.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PrivateFiles, FoldersCreatedAreOwnerOnlyAndExistingOnesKeepTheirMode) {
  create_private_folders(root_ / "a/b/c");
  EXPECT_EQ(mode_of(root_), 0755u);
  for (auto p : {root_ / "a", root_ / "a/b", root_ / "a/b/c"}) EXPECT_EQ(mode_of(p), 0700u) << p;
  create_private_folders(root_ / "a/b/c");  // existing: fine

  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next line. A regular file on the way cannot hold a folder, and the call must throw.
  std::ofstream(root_ / "file") << "x";
  EXPECT_THROW(create_private_folders(root_ / "file/sub"), std::system_error);
}

std::string text_of(const fs::path& p) {
  // A file that cannot be opened also reads as an empty string, so comparing with "" alone does
  // not show that the file exists.
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// What a replace leaves in the folder besides the files the test made.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  // directory_iterator gives entries in no set order; sorting lets the tests compare with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PrivateFiles, ReplacedFilesTakeTheirModeAndNeverWriteThroughALink) {
  auto file = root_ / "list.json";
  // The old text has 28 bytes and the new one 3, so writing over it without truncation would leave
  // a tail of 25 bytes. The 0644 set next shows that the mode passed to replace wins over the one
  // the file had.
  std::ofstream(file) << "old contents that are longer";
  ::chmod(file.c_str(), 0644);
  replace(file, "new", 0600);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(text_of(file), "new");

  auto target = root_ / "elsewhere";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, root_ / "link");
  // The name of the link is what gets replaced: it becomes a regular file holding "x", while the
  // file it pointed to keeps its text.
  replace(root_ / "link", "x", 0600);
  EXPECT_EQ(text_of(target), "keep");
  EXPECT_FALSE(fs::is_symlink(root_ / "link"));
  EXPECT_EQ(text_of(root_ / "link"), "x");
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"elsewhere", "link", "list.json"}));  // no temporary left
}

TEST_F(PrivateFiles, AFailedReplaceKeepsTheOldThingAndLeavesNoTemporary) {
  // The folder is not empty, so a replace that removed the old thing before putting the new one in
  // place would lose folder/x.
  fs::create_directories(root_ / "folder/x");
  EXPECT_THROW(replace(root_ / "folder", "new", 0600), std::system_error);
  EXPECT_TRUE(fs::is_directory(root_ / "folder/x"));
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"folder"}));
}

// The lock is seen by any other open of its file, in this process or another: flock's locks
// belong to the open file, not to the process.
TEST_F(PrivateFiles, ALockIsHeldUntilItGoesAndItsFileStays) {
  const auto path = root_ / ".lock";
  // The probe opens without O_CREAT, so it cannot itself make the file whose existence is checked
  // later. LOCK_NB makes it answer at once; without it the probe would wait for ever on the Lock
  // held by this same thread.
  auto try_lock = [&] {
    File other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    return ::flock(other.fd(), LOCK_EX | LOCK_NB) == 0;
  };
  {
    Lock lock(path);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(try_lock());
  }
  EXPECT_TRUE(try_lock());
  EXPECT_TRUE(fs::exists(path));

  // The link's target does not exist, so an open that followed the link while creating would make
  // "elsewhere". The missing file afterwards shows that the link was refused before that.
  fs::create_symlink(root_ / "elsewhere", root_ / "link");
  EXPECT_THROW(Lock(root_ / "link"), std::system_error);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  EXPECT_THROW(Lock(root_ / "missing/.lock"), std::system_error);
}

TEST_F(PrivateFiles, AFileReplacedOrWrittenHasAnotherIdentity) {
  auto file = root_ / "list.json";
  EXPECT_FALSE(identity(file));
  replace(file, "one", 0600);
  const auto first = identity(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(identity(file), first);
  // Equal bytes must still give a new identity, so it cannot be derived from the contents alone.
  replace(file, "one", 0600);  // the same bytes, another file
  const auto second = identity(file);
  EXPECT_NE(second, first);
  // Appending keeps the same file but grows it from 3 to 7 bytes, so the identity has to cover
  // more than which file it is.
  std::ofstream(file, std::ios::app) << "more";  // written in place
  EXPECT_NE(identity(file), second);
}

TEST_F(PrivateFiles, NewFilesAreCreatedOnlyWhereNothingIs) {
  auto pond = create_new(root_ / "pond.narv", 0600);
  ASSERT_TRUE(pond);
  EXPECT_EQ(mode_of(root_ / "pond.narv"), 0600u);
  EXPECT_FALSE(create_new(root_ / "pond.narv", 0600));  // existing: left alone
  // A check that follows links would find nothing at a dangling link. create_new must count the
  // link itself as something that is there, or it would create "nowhere" through it.
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  EXPECT_FALSE(create_new(root_ / "dangling", 0600));
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));

  EXPECT_TRUE(write_new(root_ / "copy.bad", "bytes", 0600));
  EXPECT_EQ(text_of(root_ / "copy.bad"), "bytes");
  EXPECT_FALSE(write_new(root_ / "copy.bad", "other", 0600));
  EXPECT_EQ(text_of(root_ / "copy.bad"), "bytes");
  // A false result means only that the name is taken; another failure, such as a missing parent
  // folder, is thrown.
  EXPECT_THROW(create_new(root_ / "missing/file", 0600), std::system_error);
}

// Nothing may wait for a FIFO's other end: a FIFO nobody opens would block the call for ever.
TEST_F(PrivateFiles, OnlyRegularFilesAreOpenedAndNothingWaitsOnAFifo) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(root_ / "folder");
  std::ofstream(root_ / "file") << "contents";
  fs::create_symlink(root_ / "file", root_ / "link");

  std::string text;
  EXPECT_EQ(read_all(root_ / "fifo", text), not_regular_file());
  EXPECT_EQ(not_regular_file().message(), "Not a regular file");
  EXPECT_EQ(read_all(root_ / "folder", text), std::error_code(EISDIR, std::generic_category()));
  EXPECT_EQ(read_all(root_ / "missing", text), std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(read_all("/dev/null", text), not_regular_file());
  // The same string went through all the failing reads above, so this shows that none of them left
  // anything in it.
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(read_all(root_ / "link", text));
  EXPECT_EQ(text, "contents");
  // A size bound: a file larger than it is not read at all.
  std::string bounded;
  // The bound is inclusive: the file has 8 bytes, so 7 gives EFBIG and 8 reads it whole.
  EXPECT_EQ(read_all(root_ / "file", bounded, 7), std::error_code(EFBIG, std::generic_category()));
  EXPECT_TRUE(bounded.empty());
  EXPECT_FALSE(read_all(root_ / "file", bounded, 8));
  EXPECT_EQ(bounded, "contents");

  struct Case {
    const char* name;
    int flags;
    std::error_code expected;
  };
  const std::error_code ok;
  // A FIFO gives the same error in each access mode, although the system treats them differently:
  // a non-blocking open for writing alone fails with ENXIO when nobody reads. A link is followed
  // unless O_NOFOLLOW is given, which turns it into ELOOP.
  for (const auto& c :
       std::vector<Case>{{"fifo", O_RDONLY, not_regular_file()},
                         {"fifo", O_WRONLY, not_regular_file()},
                         {"fifo", O_RDWR, not_regular_file()},
                         {"fifo", O_WRONLY | O_CREAT | O_NOFOLLOW, not_regular_file()},
                         {"folder", O_RDONLY, std::error_code(EISDIR, std::generic_category())},
                         {"link", O_RDONLY, ok},
                         {"link", O_RDONLY | O_NOFOLLOW, std::error_code(ELOOP, std::generic_category())},
                         {"file", O_RDONLY, ok}}) {
    auto opened = open_regular(root_ / c.name, c.flags, 0600);
    EXPECT_EQ(opened.error, c.expected) << c.name << " " << c.flags;
    EXPECT_EQ(opened.file.fd() >= 0, !c.expected) << c.name;
  }

  // Truncation waits until the file is known to be regular; the descriptor blocks as usual.
  auto opened = open_regular(root_ / "file", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(opened);
  EXPECT_EQ(::fcntl(opened.file.fd(), F_GETFL) & O_NONBLOCK, 0);
  // The status must describe the file after truncation, so the size is 0 and no longer the 8 bytes
  // of "contents".
  EXPECT_EQ(opened.status.st_size, 0);
  EXPECT_EQ(text_of(root_ / "file"), "");
  // O_DIRECTORY would let a plain open of a folder succeed, yet the folder is still refused.
  auto folder = open_regular(root_ / "folder", O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(folder.error, std::error_code(EISDIR, std::generic_category()));
}

// Below a chosen folder nothing is reached through a link, at the file or at any folder on the
// way; the folder itself may be one. What was opened is read again by its descriptor's name.
TEST_F(PrivateFiles, BelowAFolderOnlyItsOwnRegularFilesAreOpened) {
  const fs::path top = root_ / "top";
  fs::create_directories(top / "sub");
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(top / "sub" / "file") << "inside";
  std::ofstream(root_ / "elsewhere" / "file") << "outside";
  fs::create_symlink(root_ / "elsewhere" / "file", top / "sub" / "link");
  fs::create_directory_symlink(root_ / "elsewhere", top / "linked");
  fs::create_symlink("/dev/zero", top / "zero");
  ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(top, root_ / "top-link");

  const std::error_code ok;
  const std::error_code cross(EXDEV, std::generic_category());
  struct Case {
    fs::path folder;
    fs::path path;
    std::error_code expected;
  };
  // EXDEV marks a path that is not below the folder: one elsewhere, one that begins with the
  // folder but climbs out by "..", and the folder itself. A link below the folder gives
  // not_regular_file() even where its target is a regular file.
  for (const auto& c : std::vector<Case>{{top, top / "sub" / "file", ok},
                                         {root_ / "top-link", root_ / "top-link" / "sub" / "file", ok},
                                         {top, top / "sub" / "link", not_regular_file()},
                                         {top, top / "linked" / "file", not_regular_file()},
                                         {top, top / "zero", not_regular_file()},
                                         {top, top / "fifo", not_regular_file()},
                                         {top, top / "sub", std::error_code(EISDIR, std::generic_category())},
                                         {top, top / "missing", std::error_code(ENOENT, std::generic_category())},
                                         {top, root_ / "elsewhere" / "file", cross},
                                         {top, top / ".." / "elsewhere" / "file", cross},
                                         {top, top, cross}}) {
    auto opened = open_regular_below(c.folder, c.path);
    EXPECT_EQ(opened.error, c.expected) << c.path;
    EXPECT_EQ(opened.file.fd() >= 0, !c.expected) << c.path;
  }

  auto opened = open_regular_below(top, top / "sub" / "file");
  ASSERT_TRUE(opened);
  // The name now leads to "outside" while the descriptor still holds the removed file. Reading
  // "inside" shows that the descriptor's path does not go back to the old name.
  fs::remove(top / "sub" / "file");
  fs::create_symlink(root_ / "elsewhere" / "file", top / "sub" / "file");
  std::string text;
  EXPECT_FALSE(read_all(descriptor_path(opened.file.fd()), text));
  EXPECT_EQ(text, "inside");
}

// The stretches of data of a sparse file, as the file system keeps them, each up to the hole
// after it; none past the last one. A file without holes is one stretch.
TEST_F(PrivateFiles, NextDataGivesTheStretchesOfDataBetweenTheHoles) {
  const auto path = root_ / "sparse";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  constexpr std::uint64_t kMiB = 1 << 20;
  // The file is first one 64 MiB hole; the two single bytes then make data at 0 and at 32 MiB,
  // with a hole after each.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(64 * kMiB)), 0);
  ASSERT_EQ(::pwrite(fd, "a", 1, 0), 1);
  ASSERT_EQ(::pwrite(fd, "b", 1, static_cast<off_t>(32 * kMiB)), 1);
  // Where holes are not kept, SEEK_HOLE reports the end of the file, here 64 MiB, and the checks
  // below would have nothing to find.
  if (::lseek(fd, 0, SEEK_HOLE) >= static_cast<off_t>(64 * kMiB)) {
    ::close(fd);
    GTEST_SKIP() << "this file system keeps no holes";
  }
  const auto first = next_data(fd, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->begin, 0u);
  // How far a stretch reaches past its one byte depends on the file system's block size, so only
  // limits are checked.
  EXPECT_GT(first->end, 0u);
  EXPECT_LT(first->end, 32 * kMiB);
  const auto second = next_data(fd, first->end);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->begin, 32 * kMiB);
  EXPECT_GT(second->end, 32 * kMiB);
  EXPECT_LT(second->end, 64 * kMiB);
  EXPECT_FALSE(next_data(fd, second->end));
  // With 1000 bytes all written the stretch must end at the file size, not at a block boundary,
  // and asking from the end itself gives none.
  ASSERT_EQ(::ftruncate(fd, 1000), 0);
  ASSERT_EQ(::pwrite(fd, std::string(1000, 'c').data(), 1000, 0), 1000);
  const auto whole = next_data(fd, 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->begin, 0u);
  EXPECT_EQ(whole->end, 1000u);
  EXPECT_FALSE(next_data(fd, 1000));
  ::close(fd);
}

}  // namespace
}  // namespace narv::platform::files
