#pragma once
// Child programs, run from an argument vector (never a shell) with both pipes drained.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace narv::process {

struct Output {
  int exit_status = -1;       // the program's exit status, or -1 when it was ended by a signal
  bool timed_out = false;     // killed because it ran past the time limit (or was stopped)
  std::string out;            // standard output, whole
  std::string err;            // standard error, whole
};

struct Options {
  std::optional<std::chrono::milliseconds> time_limit;
  std::optional<std::string> input;  // written to standard input, which is closed afterwards
  std::optional<std::filesystem::path> working_directory;
  // Variables set for the child on top of (or in place of) this program's environment.
  std::vector<std::pair<std::string, std::string>> environment;
};

// The absolute path of a program found on PATH (or the name itself when it is already a path
// with a slash and executable); none when it cannot be found.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Runs `program` (an absolute path) with `args` (argv[1..]). Throws std::system_error when the
// program cannot be started. A stop request or the time limit kills the child.
Output run(const std::filesystem::path& program, const std::vector<std::string>& args,
           const Options& options = {}, std::stop_token stop = {});

}  // namespace narv::process
