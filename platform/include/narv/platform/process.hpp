#pragma once
// Child programs, run from an argument vector (never a shell) with both pipes drained.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "narv/platform/runtime.hpp"

namespace narv::process {

struct Output {
  int exit_status = -1;     // the program's exit status, or -1 when it was ended by a signal
  bool timed_out = false;   // killed because it ran past the time limit (or was stopped)
  std::string out;          // standard output, whole unless cut at Options::output_limit
  std::string err;          // the first kErrorBytes of standard error
  bool output_cut = false;  // killed once its standard output passed Options::output_limit
};

// Standard error is kept up to this size: a program repeating a warning for minutes must not
// fill memory, and its first lines are the ones that explain a failure.
inline constexpr std::size_t kErrorBytes = 64 * 1024;

struct Options {
  std::optional<std::chrono::milliseconds> time_limit;
  std::optional<std::string> input;  // written to standard input, which is closed afterwards
  std::optional<std::filesystem::path> working_directory;
  // Variables set for the child on top of (or in place of) this program's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // Standard output past this many bytes is not kept: the child is killed and the output cut.
  std::optional<std::size_t> output_limit;
  // The first this many bytes of standard output are read and dropped, neither kept nor counted
  // against the output limit: a reader that took them from an earlier run takes what follows.
  std::size_t output_skip = 0;
  // The child's data (heap and private mappings) may not grow past this many bytes: past it
  // its allocations fail, and it ends.
  std::optional<std::uint64_t> memory_limit;
  // With a memory limit, the child takes it from this budget before it starts (waiting while
  // the budget is spent) and gives it back once it has ended. A stop during the wait ends the
  // run as timed out, the program never started.
  runtime::Budget* memory_budget = nullptr;
};

// The absolute path of a program found on PATH (or the name itself when it is already a path
// with a slash and executable); none when it cannot be found.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Runs `program` (an absolute path) with `args` (argv[1..]). Throws std::system_error when the
// program cannot be started. A stop request, the time limit or the output limit kills the child
// and the programs it started (those that stayed in its process group).
Output run(const std::filesystem::path& program, const std::vector<std::string>& args, const Options& options = {},
           std::stop_token stop = {});

}  // namespace narv::process
