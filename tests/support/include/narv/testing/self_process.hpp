#pragma once
// The running test program started again as a child, to run one test in a process of its own
// (with its own command line or environment) while the parent watches how it ends.
#include <sys/types.h>

#include <string>
#include <vector>

namespace narv::testing {

// Starts this test program with `--gtest_filter=<filter>`, then `arguments`, and the parent's
// environment plus `environment` ("NAME=value" entries). Throws when it cannot be started.
pid_t spawn_self(const std::string& filter, const std::vector<std::string>& arguments = {},
                 const std::vector<std::string>& environment = {});

// Waits for the child; its exit status, or 128 plus the signal that ended it.
int wait_for_exit(pid_t child);

}  // namespace narv::testing
