#pragma once
// System-wide key grabs on X11: an accelerator such as "Ctrl+Alt+Super+R" grabbed on the root
// window, its callback run on the window thread when the keys are pressed (never on release).
#include <functional>
#include <string>

namespace narv::desktop {

// Window thread only, after the window layer has opened its display. Gives empty on success,
// else why the keys could not be grabbed (not an X11 display, an unknown key, taken by another
// program). Grabs last for the life of the process.
std::string grab_accelerator(const std::string& accelerator, std::function<void()> pressed);

}  // namespace narv::desktop
