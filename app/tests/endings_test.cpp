// Every way a program without a window ends leaves each pond one file: the end of `narv-dev call`
// and of `file-narv mcp`, and the signals of a log-out (SIGTERM), Ctrl+C (SIGINT) and a closed
// terminal (SIGHUP). Afterwards no write-ahead log or its index stays beside the pond, and a copy
// of the pond file alone holds the run's last change. (The window's roads are in tests/shell.)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app_testing.hpp"
#include "narv/api/key_store.hpp"
#include "narv/graph/store.hpp"
#include "narv/platform/process.hpp"
#include "narv/platform/uuid.hpp"
#include "narv/testing/temp_dir.hpp"
#include "narv/testing/wait_limit.hpp"
#include "tiny_model.hpp"

namespace narv::app::testing {
namespace {
namespace fs = std::filesystem;
using narv::testing::kWaitLimit;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program run as a user runs it: its standard input a pipe held open until closed, its output
// in files that can be read while it runs, and signals sent to it.
class Child {
 public:
  Child(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder) {
    out_ = folder / "child.out";
    err_ = folder / "child.err";
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    input_ = input[1];
    if (rc != 0) throw std::system_error(rc, std::generic_category(), program.string());
  }
  ~Child() {
    close_input();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(std::string_view text) { ASSERT_EQ(::write(input_, text.data(), text.size()), ssize_t(text.size())); }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or the signal's number negated when the program was killed by it; none when
  // it did not end within the wait limit.
  std::optional<int> wait() {
    bool ended = narv::testing::eventually([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return true;
    });
    return ended ? status_ : std::nullopt;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  fs::path out_, err_;
  std::optional<int> status_;
};

// A signed-in state folder with the tiny search model and a pond over three notes, made through
// `narv-dev call` (whose own end is a road too: the pond's first pass stops there).
struct Pond {
  narv::testing::TempDir root;
  narv::testing::TempDir docs;
  core::Paths paths = narv::testing::private_paths(root.path());
  std::string id;
  fs::path pond;

  Pond() {
    // The service is never reached: the account refreshes fail as offline and change nothing.
    ::setenv("NARV_BASE_URL", "http://127.0.0.1:9/", 1);
    fs::create_directories(paths.key_file().parent_path());
    api::FileKeyStore(paths.key_file()).write("k");
    embed::testing::install_tiny_model(paths.models());
    for (int i = 0; i < 3; ++i) docs.write("note" + std::to_string(i) + ".txt", "Ada Keeper visited the lighthouse.");
    json args = {{"name", "Harbour"}, {"folders", {docs.path().string()}}, {"mode", "local"}, {"template", "general"}};
    auto out = call({"pond_create", args.dump()});
    EXPECT_EQ(out.exit_status, 0) << out.err;
    id = json::parse(out.out)["id"];
    pond = paths.ponds() / (platform::Uuid::parse(id)->hyphenated_upper() + ".narv");
  }
  process::Output call(std::vector<std::string> args) const {
    args.insert(args.begin(), "call");
    args.insert(args.end(), {"--state", root.path().string()});
    process::Options options;
    options.time_limit = kWaitLimit;
    return process::run(NARV_DEV_PROGRAM, args, options);
  }
  std::vector<std::string> sync_args() const {
    return {"call", "pond_sync", json({{"id", id}}).dump(), "--state", root.path().string(), "--wait-event", "never"};
  }
  void share() const {
    std::ofstream(paths.ponds() / "mcp.json") << json({{"access", "full"}, {"ponds", {id}}}).dump();
  }
  std::vector<std::string> mcp_args() const { return {"mcp", "--ponds", paths.ponds().string()}; }
};

constexpr const char* kSearch =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_pond","arguments":{"pond":"Harbour","query":"lighthouse"}}})"
    "\n";

// What a copy of the pond file alone (as a backup takes it) holds, read from the copy.
struct Copied {
  std::optional<std::string> name;
  std::size_t documents = 0;
};
Copied copy_alone(const fs::path& pond) {
  narv::testing::TempDir elsewhere;
  auto copy = elsewhere.path() / "copy.narv";
  fs::copy_file(pond, copy);
  auto store = graph::PondStore::open_read_only(copy);
  return {store->meta("name"), store->documents().size()};
}

struct Road {
  const char* name;
  int status;  // the program's exit status (128 and the signal's number: it ended itself on a signal)
  std::string name_after;
  std::size_t documents_after;  // the documents of the notes folder, once a fourth note was added
  std::function<void(Pond&, int& status)> run;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

// A pass over the new note runs to its end, then the signal comes while the call waits.
std::function<void(Pond&, int&)> signal_during_call(int sig) {
  return [sig](Pond& s, int& status) {
    Child child(NARV_DEV_PROGRAM, s.sync_args(), s.root.path());
    ASSERT_TRUE(narv::testing::eventually([&] {
      return child.err().find(R"("running":false,"documents":4)") != std::string::npos;
    })) << child.err();
    child.signal(sig);
    status = child.wait().value_or(-1);
  };
}

// The server answers one search (so it has the pond open), then the signal comes while it waits
// for the next request.
std::function<void(Pond&, int&)> signal_during_mcp(int sig) {
  return [sig](Pond& s, int& status) {
    s.share();
    Child child(FILE_NARV_PROGRAM, s.mcp_args(), s.root.path());
    child.send(kSearch);
    ASSERT_TRUE(narv::testing::eventually([&] { return child.out().find(R"("id":1)") != std::string::npos; }))
        << child.err();
    child.signal(sig);
    status = child.wait().value_or(-1);
  };
}

class EndingAHeadlessRun : public ::testing::TestWithParam<Road> {};

TEST_P(EndingAHeadlessRun, LeavesEachPondOneFileHoldingTheLastChange) {
  const Road& road = GetParam();
  Pond s;
  ASSERT_FALSE(s.id.empty());
  s.docs.write("note3.txt", "Ada Keeper came back to the lighthouse.");
  int status = -1;
  ASSERT_NO_FATAL_FAILURE(road.run(s, status));
  EXPECT_EQ(status, road.status);
  EXPECT_TRUE(fs::exists(s.pond));
  EXPECT_FALSE(fs::exists(s.pond.string() + "-wal")) << "the log stayed beside the pond";
  EXPECT_FALSE(fs::exists(s.pond.string() + "-shm")) << "the log's index stayed beside the pond";
  auto copied = copy_alone(s.pond);
  EXPECT_EQ(copied.name, road.name_after);
  if (road.documents_after > 0) {
    EXPECT_EQ(copied.documents, road.documents_after);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    EveryRoadOut, EndingAHeadlessRun,
    ::testing::Values(
        Road{"the end of narv-dev call", 0, "Renamed", 0,
             [](Pond& s, int& status) {
               auto out = s.call({"pond_rename", json({{"id", s.id}, {"name", "Renamed"}}).dump()});
               EXPECT_EQ(out.out, "null\n") << out.err;
               status = out.exit_status;
             }},
        Road{"SIGTERM to narv-dev call", 128 + SIGTERM, "Harbour", 4, signal_during_call(SIGTERM)},
        Road{"SIGINT to narv-dev call", 128 + SIGINT, "Harbour", 4, signal_during_call(SIGINT)},
        Road{"SIGHUP to narv-dev call", 128 + SIGHUP, "Harbour", 4, signal_during_call(SIGHUP)},
        Road{"the end of file-narv mcp's input", 0, "Harbour", 0,
             [](Pond& s, int& status) {
               s.share();
               process::Options options;
               options.time_limit = kWaitLimit;
               options.input = kSearch;
               auto out = process::run(FILE_NARV_PROGRAM, s.mcp_args(), options);
               EXPECT_NE(out.out.find("lighthouse"), std::string::npos) << out.out << out.err;
               status = out.exit_status;
             }},
        Road{"SIGTERM to file-narv mcp", 128 + SIGTERM, "Harbour", 0, signal_during_mcp(SIGTERM)},
        Road{"SIGINT to file-narv mcp", 128 + SIGINT, "Harbour", 0, signal_during_mcp(SIGINT)},
        Road{"SIGHUP to file-narv mcp", 128 + SIGHUP, "Harbour", 0, signal_during_mcp(SIGHUP)}),
    [](const ::testing::TestParamInfo<Road>& info) {
      std::string name;
      for (char c : std::string(info.param.name))
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      return name;
    });
// clang-format on

}  // namespace
}  // namespace narv::app::testing
