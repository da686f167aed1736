#pragma once
// The program's command line: either the program's own arguments (--hidden and files) or one
// subcommand with its arguments. One parser serves the process's own launch and the launches
// that a second instance hands over.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "narv/core/operation.hpp"

namespace narv::app {

inline constexpr std::string_view kProgramVersion = "0.2.0";

// The action of `run`, as typed: "redact", "share", "summarise", "sniff", "extract".
class Action {
 public:
  enum Value : std::uint8_t { Redact, Share, Summarise, Sniff, Extract };
  static constexpr std::array<Value, 5> kAll{Redact, Share, Summarise, Sniff, Extract};

  constexpr Action(Value v) : value_(v) {}             // NOLINT: an action is its value
  constexpr operator Value() const { return value_; }  // NOLINT: switch and compare by value

  std::string_view name() const;
  // The operations the action stands for.
  core::OperationSet operations() const;
  // Exactly one of the five names (lower case); anything else gives none.
  static std::optional<Action> from_name(std::string_view name);

 private:
  Value value_;
};

struct LaunchCommand {
  enum Kind : std::uint8_t { Show, Toggle, RedactClipboard, Add, Run, Mcp };
  Kind kind = Show;
  std::vector<std::filesystem::path> files;    // add and run; absolute after parsing
  std::optional<Action> action;                // run
  std::optional<std::filesystem::path> ponds;  // mcp, exactly as typed
  friend bool operator==(const LaunchCommand&, const LaunchCommand&) = default;
};

// A command line that does not parse, or asks for help or the version. what() is the whole text
// to print: on standard output with status 0 for help and version, on standard error with
// status 2 for a usage error.
class CliError : public std::runtime_error {
 public:
  enum class Kind { Usage, Help, Version };
  CliError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }
  int exit_status() const { return kind_ == Kind::Usage ? 2 : 0; }

 private:
  Kind kind_;
};

struct Cli {
  bool hidden = false;
  std::vector<std::filesystem::path> files;  // absolute after parsing
  std::optional<LaunchCommand> command;

  // The whole argument list, the program's name first. Relative files are joined to the
  // launching directory as text (nothing resolved, nothing checked); with an empty directory they
  // stay relative. Throws CliError.
  static Cli parse_from_launch(const std::vector<std::string>& arguments,
                               const std::filesystem::path& launching_directory);

  friend bool operator==(const Cli&, const Cli&) = default;
};

}  // namespace narv::app
