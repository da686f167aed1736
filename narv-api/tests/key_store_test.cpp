/*
 * Runs the two key stores against real surroundings: FileKeyStore against files in a temporary
 * folder, SecretServiceKeyStore against the keyring on the session bus. The file tests prepare a
 * path, call read, write or remove, and then look at the bytes, the mode and the names left in the
 * folder, so that a stray temporary file shows up too. The keyring tests share a fixture that
 * skips them when no service answers and removes the item afterwards. One of them starts another
 * program to look the key up from outside.
 */
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "narv/api/key_store.hpp"
#include "narv/platform/stored_file.hpp"
#include "narv/testing/log_records.hpp"

// POSIX leaves it to the program to declare this variable; run() passes it on so that the child
// finds the same session bus.
extern char** environ;

namespace narv::api {
namespace {
namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X's in place, so the pattern must end with them and be a writable
    // buffer.
    std::string pattern = (fs::temp_directory_path() / "narv-keys.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    // The overload with an error code is used because a destructor must not throw when the folder
    // cannot be removed.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0600)) {
  // The stream is a temporary that is flushed and closed at the end of this statement. The mode is
  // set afterwards because a newly created file gets its mode from the umask.
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

unsigned mode_of(const fs::path& path) {
  // The zeroed record makes a failed lstat read as mode 0. lstat looks at a link itself and not at
  // its target, and the mask below drops the file type from the mode.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // A folder is listed in no fixed order, so the names are sorted to be comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// A key file is read as the program's other files are: one larger than their bound is not
// read (it would be held twice at every start) but set aside as "device-key.bad", and the log
// says so.
TEST(FileKeyStore, ReadsTheTrimmedKeyOrNone) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> key;
    std::uintmax_t grown_to = 0;  // the file made this large (a hole) after its content
  };
  constexpr auto bound = platform::stored_file::kMaxBytes;
  const Case cases[] = {
      {"bare key", "k-123", "k-123"},
      {"key and line break", "k-123\n", "k-123"},
      {"key in spaces", "  k-123 \r\n\t", "k-123"},
      {"only white space", " \n\t ", std::nullopt},
      {"empty file", "", std::nullopt},
      {"missing file", std::nullopt, std::nullopt},
      {"not UTF-8", std::string("k\xff\xfe"), std::nullopt},
      {"larger than any owned file", "k-123", std::nullopt, bound + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    auto path = dir.path() / "device-key";
    if (c.content) put(path, *c.content);
    // One byte past the bound is the smallest size that must be refused; growing the file this way
    // need not write that much data.
    if (c.grown_to) fs::resize_file(path, c.grown_to);
    // Made after the file is prepared and before the read, so that it catches what the read logs.
    narv::testing::LogRecords logged;
    EXPECT_EQ(FileKeyStore(path).read(), c.key);
    const bool set_aside = c.grown_to > bound;
    auto kept = dir.path() / "device-key.bad";
    std::vector<std::string> expected;
    // A file that holds no usable key, such as one that is empty or not UTF-8, stays where it is;
    // only the oversized one is renamed.
    if (c.content) expected.push_back(set_aside ? "device-key.bad" : "device-key");
    EXPECT_EQ(names_in(dir.path()), expected);
    std::vector<std::string> said;
    for (const auto& record : logged.all())
      if (record.target == "narv_api::key_store") said.push_back(record.text);
    EXPECT_EQ(said, set_aside ? std::vector<std::string>{path.string() +
                                                         " is unreadable (File too large); its "
                                                         "content is kept in " +
                                                         kept.string()}
                              : std::vector<std::string>{});
  }
}

// Reading a FIFO would wait for a writer for ever; it holds no key.
TEST(FileKeyStore, AKeyFileThatIsAFifoReadsNoneAtOnceAndIsReplacedByAWrite) {
  TempFolder dir;
  auto path = dir.path() / "device-key";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  FileKeyStore store(path);
  EXPECT_EQ(store.read(), std::nullopt);
  // The FIFO has to be replaced as a whole, since opening it to write would block until a reader
  // came.
  store.write("k-123");
  EXPECT_EQ(store.read(), "k-123");
}

TEST(FileKeyStore, WritesOwnerOnlyIntoNewPrivateFolders) {
  TempFolder dir;
  // Both "config" and "file-narv" are missing at first, so the write has to create two levels, and
  // both are checked for mode 0700 below.
  auto path = dir.path() / "config" / "file-narv" / "device-key";
  FileKeyStore store(path);
  store.write("secret-key");
  EXPECT_EQ(slurp(path), "secret-key");  // no line break added
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);
  EXPECT_EQ(store.read(), "secret-key");
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"device-key"});
}

TEST(FileKeyStore, RewritingTightensModeAndLeavesExactlyTheNewKey) {
  TempFolder dir;
  auto path = dir.path() / "device-key";
  // The old key is longer on purpose: overwriting in place without cutting the file would leave
  // "shorth-longer-old-key".
  put(path, "a-much-longer-old-key", fs::perms(0644));
  FileKeyStore(path).write("short");
  EXPECT_EQ(slurp(path), "short");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(FileKeyStore, ReplacesALinkInsteadOfWritingThroughIt) {
  TempFolder dir;
  auto target = dir.path() / "elsewhere";
  put(target, "untouched", fs::perms(0644));
  auto path = dir.path() / "device-key";
  fs::create_symlink(target, path);
  FileKeyStore(path).write("new-key");
  EXPECT_EQ(slurp(target), "untouched");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(slurp(path), "new-key");
}

TEST(FileKeyStore, AFailedWriteNamesThePathAndKeepsTheOldKey) {
  TempFolder dir;
  auto path = dir.path() / "device-key";
  put(path, "old-key");
  // Writes past this size fail with EFBIG once SIGXFSZ is ignored.
  struct rlimit before {};
  ::getrlimit(RLIMIT_FSIZE, &before);
  // By default SIGXFSZ would end the whole test program at the first write past the limit.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = before;
  // Four bytes are too few for the new key's 20, so the write fails part of the way. Only the soft
  // limit is lowered, which lets an ordinary process raise it again.
  tiny.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  // The text is kept and checked after the limit is restored, because the limit holds for the
  // whole process, including test output that goes to a file.
  std::string message;
  try {
    FileKeyStore(path).write("a-new-and-longer-key");
  } catch (const KeyStoreError& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(message, "Couldn't keep the key in " + path.string() + ": File too large");
  // An error text may be shown or logged, so the key itself must not appear in it.
  EXPECT_EQ(message.find("a-new-and-longer-key"), std::string::npos);
  EXPECT_EQ(slurp(path), "old-key");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"device-key"});  // no temporary file left
}

TEST(FileKeyStore, AFolderThatIsAFileFailsWithTheSentence) {
  TempFolder dir;
  put(dir.path() / "config", "a file, not a folder");
  auto path = dir.path() / "config" / "device-key";
  try {
    FileKeyStore(path).write("k");
    FAIL() << "the write succeeded";
  } catch (const KeyStoreError& e) {
    EXPECT_EQ(std::string(e.what()), "Couldn't keep the key in " + path.string() + ": Not a directory");
  }
}

TEST(FileKeyStore, RemoveDeletesAndIsSilentWhenNothingIsThere) {
  TempFolder dir;
  auto path = dir.path() / "device-key";
  FileKeyStore store(path);
  // Removing before anything was written must not throw.
  store.remove();
  store.write("k");
  store.remove();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(store.read(), std::nullopt);
}

// --- Secret Service -------------------------------------------------------------------------

struct Run {
  // Stays -1 when the program could not be started or did not exit by itself.
  int status = -1;
  std::string out;
};

// Runs a program found through PATH and collects its standard output. The output is read to its
// end before waitpid, since a child that fills the pipe would otherwise wait for a reader while
// the parent waits for the child.
Run run(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument list must end with a null pointer. The other pointers refer to the strings in
  // `argv`, which outlive the spawn.
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent's write end is closed by this point; if it stayed open, the read loop would not see
  // the end of the output.
  Run result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, n);
  ::close(pipe_fds[0]);
  // No child exists after a failed spawn, so there is nothing to wait for.
  if (spawned != 0) return result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Each test keeps its own item, so tests may run side by side against one keyring.
std::string item_service() {
  // The test's name separates tests within one process, and the process id separates runs that
  // overlap.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("com.file-narv.test.") + info->name() + "." + std::to_string(::getpid());
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = item_service();
    store_ = SecretServiceKeyStore::create(service_, "device");
    if (!store_) GTEST_SKIP() << "no Secret Service answers on the session bus (run under ./scripts/test)";
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there is no store.
    if (store_) store_->remove();
  }
  std::string service_;
  std::shared_ptr<SecretServiceKeyStore> store_;
};

TEST_F(SecretServiceTest, AReachableKeyringWithoutTheItemReadsNone) { EXPECT_EQ(store_->read(), std::nullopt); }

TEST_F(SecretServiceTest, KeepsReplacesAndForgetsTheKey) {
  store_->write("first-key");
  EXPECT_EQ(store_->read(), "first-key");
  store_->write("second-key");
  EXPECT_EQ(store_->read(), "second-key");
  // Same service but another user: an item is found by both values together, so this store must
  // not see the key.
  SecretServiceKeyStore other_user(service_, "someone-else");
  EXPECT_EQ(other_user.read(), std::nullopt);
  store_->remove();
  EXPECT_EQ(store_->read(), std::nullopt);
  store_->remove();  // a missing item is silent
}

TEST_F(SecretServiceTest, OtherKeyringClientsFindTheKeyUnderBothNames) {
  store_->write("visible-key");
  auto found = run({"secret-tool", "lookup", "service", service_, "username", "device"});
  EXPECT_EQ(found.status, 0);
  // The key comes back without a line break, so the stored bytes are exactly what was written.
  EXPECT_EQ(found.out, "visible-key");
}

TEST(SecretServiceAbsent, NoServiceOnTheBusGivesNoStore) {
  // In this style the child runs the test binary anew instead of continuing from a plain fork. The
  // changed bus address stays in that child, and its exit code is 0 when create() gave no store.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so that no earlier bus connection is reused.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/narv-no-bus", 1);
        std::_Exit(SecretServiceKeyStore::create("com.file-narv.test.absent", "device") ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace narv::api
