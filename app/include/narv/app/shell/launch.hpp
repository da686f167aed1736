#pragma once
// What a launch asks of the running application: its own command line (carried out by the
// start-up task) and every second launch's, handed over by the single-instance service.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "narv/app/cli.hpp"
#include "narv/desktop/desktop.hpp"

namespace narv::app {
class AppState;
}

namespace narv::app::launch {

// Whether the set-up shows the main window (visible only; not focused).
bool shows_main_at_start(const Cli& cli, bool tray_host);
// A quick run from the terminal: its terminal is told what became of its files, and nothing else.
bool tells_only_its_files(const Cli& cli);

// Carries a command line out. Returns at once: adding files, the redaction and quick runs go to
// tasks of their own. A quick run tells `answer` (the launching terminal) what became of each
// file and finishes it; the other commands leave it.
void handle(AppState& state, const Cli& cli, std::shared_ptr<desktop::LaunchAnswer> answer = nullptr);
// Keeps the existing regular files, shows the main window, and puts them on the batch.
void open_files(AppState& state, const std::vector<std::filesystem::path>& files);
// A second launch's arguments (program name first) and working folder.
void second_launch(AppState& state, const std::vector<std::string>& arguments, const std::string& directory,
                   std::shared_ptr<desktop::LaunchAnswer> answer = nullptr);

// The start-up task: restores the session, carries the launch out, sends the stored crash
// reports. Blocks the calling task.
void startup_task(AppState& state, const Cli& cli, std::shared_ptr<desktop::LaunchAnswer> answer = nullptr);

}  // namespace narv::app::launch
