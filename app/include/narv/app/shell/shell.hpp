#pragma once
// The window road of the program: the application's folders, the crash hook, the state, the
// tray-host probe, the window layer with its services, the set-up and the event loop.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "narv/app/app_handle.hpp"
#include "narv/app/cli.hpp"

namespace narv::app {
class AppState;
}

namespace narv::desktop {
class Dialogs;
}

namespace narv::app::shell {

// Whether the session bus has an owner of org.kde.StatusNotifierWatcher; false on any failure.
bool tray_host();

// The tray's status line.
std::string tray_status_text(const TrayStatus& status);

// What a tray menu entry does; `quit` ends the application.
void tray_menu(std::string_view id, AppState& state, const std::function<void()>& quit);

// The dialogs of the window layer that tell `chosen` every path the user picked as a place to
// write: a save dialog's file, or the folders of a folder dialog.
std::shared_ptr<desktop::Dialogs> remembering_dialogs(std::unique_ptr<desktop::Dialogs> inner,
                                                      std::function<void(const std::string&)> chosen);

// Runs the window road to its end; the process's exit status.
int run_window(int argc, char** argv, const Cli& cli);

}  // namespace narv::app::shell
