#pragma once
// Work started outside the main window: quick runs (the drop window, file managers, the
// command line) and the clipboard redaction. Both block the calling task, never fail towards
// their caller, and report to the user through events and notifications.
#include <filesystem>
#include <stop_token>
#include <vector>

#include "narv/core/operation.hpp"

namespace narv::app {
class AppState;
}

namespace narv::app::anywhere {

void quick_run(AppState& state, const core::OperationSet& operations, const std::vector<std::filesystem::path>& paths,
               std::stop_token stop = {});
void redact_clipboard(AppState& state, std::stop_token stop = {});

}  // namespace narv::app::anywhere
