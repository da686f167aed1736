#include "narv/platform/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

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
