#pragma once
// Work started outside the main window: quick runs (the drop window, file managers, the
// command line) and the clipboard redaction. Both block the calling task, never fail towards
// their caller, and report to the user through events and notifications.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "narv/core/batch_state.hpp"
#include "narv/core/operation.hpp"

namespace narv::app {
class AppState;
}

namespace narv::app::anywhere {

// The sign-in guard: true when signed in; otherwise "Sign in first", the main window, false.
bool signed_in(AppState& state);

// None when the run stopped before running anything (no files, no operations, not signed in).
std::optional<core::QuickResult> quick_run(AppState& state, const core::OperationSet& operations,
                                           const std::vector<std::filesystem::path>& paths, std::stop_token stop = {});
void redact_clipboard(AppState& state, std::stop_token stop = {});

// The report's title: the operations' labels, byte-sorted when two or more, joined by " and ".
std::string title(const core::OperationSet& operations);
// The notification body of a result (before the clipboard sentence).
std::string body(const core::QuickResult& result);
// Links to the clipboard, the notification, the first written file revealed.
void report(AppState& state, const core::QuickResult& result, const std::string& title);

// Said to the terminal for a path that names no file, after the path.
inline constexpr std::string_view kNoFileThere = "The narv can't find a file there.";
inline constexpr std::string_view kSignInFirst = "Sign in first: open File Narvalet and sign in to use it from here.";

// What the command line's `run` tells its terminal: one line for each file that is not there,
// for each result (where it went) and for each failure (its sentence), and the exit status, 1
// when any file could not be done (or nothing could be run at all).
struct TerminalReport {
  std::vector<std::string> lines;
  int status = 0;
};
// The quick run of `run` from a terminal, as quick_run, with its report to the terminal.
TerminalReport run_from_terminal(AppState& state, const core::OperationSet& operations,
                                 const std::vector<std::filesystem::path>& paths, std::stop_token stop = {});

}  // namespace narv::app::anywhere
