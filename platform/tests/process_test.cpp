#include "narv/platform/process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "narv/testing/wait_limit.hpp"

extern char** environ;

using namespace narv;
using namespace std::chrono_literals;

TEST(Process, RunsFromAnArgumentVectorAndKeepsBothOutputs) {
  auto sh = process::find_program("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->is_absolute());
  // The arguments reach the program as they are: no shell expands "$1" or ";".
  auto r = process::run(*sh, {"-c", "printf '%s' \"$1\"; echo oops >&2; exit 3", "sh", "a b; $HOME"});
  EXPECT_EQ(r.out, "a b; $HOME");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, FeedsStandardInputAndDrainsLargeOutputs) {
  std::string big(1 << 20, 'x');
  auto r = process::run(*process::find_program("cat"), {}, {.input = big});
  EXPECT_EQ(r.out.size(), big.size());
}

TEST(Process, TimeLimitKillsTheChild) {
  auto r = process::run(*process::find_program("sleep"), {"30"}, {.time_limit = 100ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, -1);
}

TEST(Process, MissingProgramsAreReported) {
  EXPECT_EQ(process::find_program("no-such-program-narv"), std::nullopt);
  EXPECT_THROW(process::run("/nonexistent/program", {}), std::system_error);
}

TEST(Process, AChildThatLeavesItsInputUnreadDoesNotEndUs) {
  // The child exits at once: writing the rest of the input meets a closed pipe.
  auto r = process::run(*process::find_program("true"), {}, {.input = std::string(1 << 20, 'x')});
  EXPECT_EQ(r.exit_status, 0);
}

TEST(Process, TheTimeLimitHoldsForAChildThatClosedItsOutputs) {
  auto r = process::run(*process::find_program("sh"), {"-c", "exec >&- 2>&-; sleep 30"}, {.time_limit = 100ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, -1);
}

TEST(Process, TheTimeLimitHoldsWhenTheChildsOwnChildKeepsItsOutputsOpen) {
  auto r = process::run(*process::find_program("sh"), {"-c", "sleep 30; echo late"}, {.time_limit = 100ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_status, -1);
}

namespace {

// How long the child takes started and waited for directly, as a measure of the machine.
std::chrono::nanoseconds direct_run(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> storage{program.string()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::steady_clock::now() - start;
}

}  // namespace

// A child closes its outputs a moment before it ends (here: the exec of a second program). A
// run used to look again only at its next wake, 50 ms on, holding its caller and its share of
// the memory budget all along. Each run is set beside the same child started and waited for
// directly, in turns, so that the machine's load weighs on both alike; a run now ends with its
// child, not half a wake interval or more later.
TEST(Process, ARunEndsWhenItsChildEndsNotAtTheNextWake) {
  const auto sh = *process::find_program("sh");
  const std::vector<std::string> args{"-c", "exec >&- 2>&-; exec sleep 0"};
  std::vector<std::chrono::nanoseconds> extra;
  for (int i = 0; i < 21; ++i) {
    const auto direct = direct_run(sh, args);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(process::run(sh, args).exit_status, 0);
    extra.push_back(std::chrono::steady_clock::now() - start - direct);
  }
  std::nth_element(extra.begin(), extra.begin() + extra.size() / 2, extra.end());
  EXPECT_LT(extra[extra.size() / 2], 25ms);
}

TEST(Process, VariablesAreSetForTheChildOnly) {
  ::setenv("NARV_PROCESS_TEST", "parent", 1);
  auto r = process::run(*process::find_program("sh"), {"-c", "echo \"$NARV_PROCESS_TEST $NARV_EXTRA\""},
                        {.environment = {{"NARV_PROCESS_TEST", "child"}, {"NARV_EXTRA", "x"}}});
  EXPECT_EQ(r.out, "child x\n");
  EXPECT_STREQ(std::getenv("NARV_PROCESS_TEST"), "parent");
}

// What a child gives and takes is bounded: its output is cut (and the child ended) at the
// limit, its standard error kept only in part, its memory refused past its limit.
TEST(Process, AChildsOutputErrorsAndMemoryAreBounded) {
  auto yes = process::run(*process::find_program("yes"), {}, {.time_limit = 60s, .output_limit = 100000});
  EXPECT_TRUE(yes.output_cut);
  EXPECT_FALSE(yes.timed_out);
  EXPECT_EQ(yes.out.size(), 100000u);

  auto noisy = process::run(*process::find_program("sh"), {"-c", "head -c 1000000 /dev/zero >&2"});
  EXPECT_EQ(noisy.err.size(), process::kErrorBytes);
  EXPECT_EQ(noisy.exit_status, 0);

  // 256 MiB asked for under a 64 MiB limit.
  const std::vector<std::string> grow{"-c", "bytearray(256 << 20); print('grew')"};
  auto python = process::find_program("python3");
  ASSERT_TRUE(python);
  EXPECT_EQ(process::run(*python, grow).out, "grew\n");
  auto bounded = process::run(*python, grow, {.memory_limit = 64ull << 20});
  EXPECT_NE(bounded.exit_status, 0);
  EXPECT_EQ(bounded.out, "");
}

// A reader that took the beginning of a program's output from an earlier run takes only what
// follows it, the limit counted from there, however the output comes through the pipe.
TEST(Process, TheOutputsBeginningCanBeSkipped) {
  const auto sh = *process::find_program("sh");
  // 200,000 bytes written in small and large writes: the skip falls inside and across reads.
  const std::string writes =
      "i=0; while [ $i -lt 1000 ]; do printf '%07d,' $i; i=$((i+1)); done; head -c 192000 /dev/zero | tr '\\0' x";
  std::string whole;
  for (int i = 0; i < 1000; ++i) whole += fmt::format("{:07},", i);
  whole += std::string(192000, 'x');
  struct Case {
    std::size_t skip;
    std::optional<std::size_t> limit;
  } cases[] = {{0, 10},     {3, std::nullopt}, {7999, 2}, {65537, 100000}, {150000, std::nullopt},
               {200000, 5}, {300000, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip);
    const auto r = process::run(sh, {"-c", writes},
                                {.time_limit = 60s, .output_limit = c.limit, .output_skip = c.skip});
    const auto rest = whole.substr(std::min(c.skip, whole.size()));
    EXPECT_EQ(r.out, c.limit ? rest.substr(0, *c.limit) : rest);
    EXPECT_EQ(r.output_cut, c.limit && rest.size() > *c.limit);
  }
}

// Children that take their memory limit from a budget run at most as many at once as it holds,
// however many are asked for together: each child counts the running ones (files it and the
// others hold while they run) when it starts. A stop while waiting ends the run unstarted.
TEST(Process, ChildrenTakingAMemoryBudgetRunNoMoreAtOnceThanItHolds) {
  const auto dir = std::filesystem::temp_directory_path() / ("narv-budget-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "running");
  constexpr std::uint64_t kLimit = 64ull << 20;
  runtime::Budget budget(2 * kLimit);
  const process::Options options{
      .environment = {{"D", dir.string()}}, .memory_limit = kLimit, .memory_budget = &budget};
  const std::vector<std::string> count{
      "-c", R"(touch "$D/running/$$"; ls "$D/running" | wc -l >> "$D/counts"; sleep 0.2; rm "$D/running/$$")"};
  const auto sh = *process::find_program("sh");
  {
    std::vector<std::jthread> children;
    for (int i = 0; i < 6; ++i)
      children.emplace_back([&] { EXPECT_EQ(process::run(sh, count, options).exit_status, 0); });
  }
  std::ifstream counts(dir / "counts");
  int seen = 0, most = 0;
  for (int n; counts >> n; ++seen) most = std::max(most, n);
  EXPECT_EQ(seen, 6);
  EXPECT_LE(most, 2);

  // The budget spent elsewhere, a stopped run never starts its child.
  auto spent = budget.take(2 * kLimit);
  ASSERT_TRUE(spent);
  std::stop_source stop;
  stop.request_stop();
  auto stopped = process::run(sh, {"-c", R"(touch "$D/started")"}, options, stop.get_token());
  EXPECT_TRUE(stopped.timed_out);
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
  std::filesystem::remove_all(dir);
}

namespace {

// Whether process `pid` has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

// A child ended for running too long (or stopped, or past its output) takes the programs it
// started with it: a grandchild left running holds what it inherited (a pipe, the session's
// standard error) for as long as it lives. Each child starts a long sleep, writes its number,
// and waits; the run is ended once the number is there.
TEST(Process, AChildEndedEarlyTakesItsOwnChildrenWithIt) {
  const auto dir = std::filesystem::temp_directory_path() / ("narv-group-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto sh = *process::find_program("sh");
  const std::string start = R"(sleep 600 </dev/null >/dev/null 2>&1 & echo $! > "$D/n.tmp"; mv "$D/n.tmp" "$D/n"; )";
  struct Case {
    const char* name;
    std::string script;
    bool stopped;
    std::optional<std::size_t> output_limit;
  } cases[] = {
      {"stopped", start + "wait", true, std::nullopt},
      {"output past its limit", start + "head -c 100000 /dev/zero; wait", false, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "n");
    std::stop_source stop;
    std::jthread stopper([&] {
      if (narv::testing::eventually([&] { return std::filesystem::exists(dir / "n"); }) && c.stopped)
        stop.request_stop();
    });
    const process::Options options{.environment = {{"D", dir.string()}}, .output_limit = c.output_limit};
    const auto r = process::run(sh, {"-c", c.script}, options, stop.get_token());
    stopper.join();
    EXPECT_TRUE(c.stopped ? r.timed_out : r.output_cut);
    pid_t grandchild = 0;
    std::ifstream(dir / "n") >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(narv::testing::eventually([&] { return ended(grandchild); }));
    if (!ended(grandchild)) ::kill(grandchild, SIGKILL);
  }
  std::filesystem::remove_all(dir);
}

// A child kept running answers one request after another; one that hangs is killed at the
// exchange's deadline or on a stop, and one that ends says so without waiting for either.
TEST(ServingChild, AnswersInTurnAndEndsAtItsDeadlineOrAStop) {
  const auto sh = *process::find_program("sh");
  const auto far = std::chrono::steady_clock::now() + narv::testing::kWaitLimit;
  {
    // Reads a line, answers it upper-cased, twice: then ends.
    process::ServingChild child(sh, {"-c", "for i in 1 2; do read l; echo \"$l\" | tr a-z A-Z; done"});
    for (const auto& [word, upper] : {std::pair{"first", "FIRST"}, std::pair{"second", "SECOND"}}) {
      std::string answer;
      ASSERT_TRUE(child.write(std::string(word) + "\n", far, {}));
      ASSERT_TRUE(child.read(answer, std::string_view(word).size() + 1, far, {}));
      EXPECT_EQ(answer, std::string(upper) + "\n");
    }
    std::string none;
    EXPECT_FALSE(child.read(none, 1, far, {}));
    EXPECT_FALSE(child.timed_out());
  }
  struct Case {
    const char* name;
    bool by_stop;
  } cases[] = {{"deadline", false}, {"stop", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pid_file = std::filesystem::temp_directory_path() / fmt::format("serving-{}-{}", ::getpid(), c.name);
    // It and a child of its own hang, both holding the output open.
    process::ServingChild child(sh, {"-c", "sleep 1000 & echo $! > '" + pid_file.string() + "'; sleep 1000"});
    pid_t grandchild = 0;
    ASSERT_TRUE(narv::testing::eventually([&] { return std::ifstream(pid_file) >> grandchild && grandchild > 0; }));
    std::stop_source stop;
    if (c.by_stop) stop.request_stop();
    const auto deadline = c.by_stop ? far : std::chrono::steady_clock::now() + 200ms;
    std::string none;
    EXPECT_FALSE(child.read(none, 1, deadline, stop.get_token()));
    EXPECT_TRUE(child.timed_out());
    EXPECT_FALSE(child.write("more", far, {}));
    // The group went with it: its own child is gone too.
    EXPECT_TRUE(narv::testing::eventually([&] {
      // Gone, or ended and not yet reaped by whoever took it over.
      std::ifstream stat(fmt::format("/proc/{}/stat", grandchild));
      std::string line;
      return !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
    }));
    std::filesystem::remove(pid_file);
  }
}
