#pragma once
// Child programs, run from an argument vector (never a shell) with both pipes drained.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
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

// A child program kept running to answer one request after another over its standard input
// and output, started as run() starts one (its own process group, the options' environment and
// memory limit; its standard error goes nowhere). Each exchange has a deadline: past it, or on
// a stop request, the child and the programs it started are killed. Not for several threads at
// once.
class ServingChild {
 public:
  // Throws std::system_error when the program cannot be started.
  ServingChild(const std::filesystem::path& program, const std::vector<std::string>& args, const Options& options = {});
  // Closes its input, and kills it unless it has ended; either way it is reaped.
  ~ServingChild();
  ServingChild(const ServingChild&) = delete;
  ServingChild& operator=(const ServingChild&) = delete;

  // All of `bytes` written, or exactly `size` bytes read (appended to `into`), before
  // `deadline`. False when the child has ended or closed its side, or when it was killed: at the
  // deadline or on `stop` (timed_out() then says so). After a false the child is of no more use.
  bool write(std::string_view bytes, std::chrono::steady_clock::time_point deadline, std::stop_token stop);
  bool read(std::string& into, std::size_t size, std::chrono::steady_clock::time_point deadline, std::stop_token stop);
  bool timed_out() const { return timed_out_; }

 private:
  bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline, const std::stop_token& stop);
  void kill();
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool timed_out_ = false;
  bool killed_ = false;
};

}  // namespace narv::process
