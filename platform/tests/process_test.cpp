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
