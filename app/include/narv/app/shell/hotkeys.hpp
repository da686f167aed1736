#pragma once
// The two system-wide shortcuts: through the desktop portal on Wayland, key grabs on X11, and
// the lines for compositors that offer neither.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace narv::app {
class AppState;
}

namespace narv::app::hotkeys {

inline constexpr std::string_view kApplicationId = "com.quintaro.filenarv";

enum class Shortcut { RedactClipboard, ToggleDrop };

struct ShortcutInfo {
  Shortcut shortcut;
  std::string_view id;
  std::string_view description;
  std::string_view preferred_trigger;  // the portal's form
  std::string_view accelerator;        // the X11 grab
  std::string_view key;                // in the manual lines
  std::string_view command;            // the subcommand in the manual lines
};
// In binding order: redact-clipboard, toggle-drop.
const std::array<ShortcutInfo, 2>& shortcuts();
// The shortcut of an id, compared byte for byte.
std::optional<Shortcut> from_id(std::string_view id);

// A press: reads the settings now; acts only while the shortcut's switch is on.
void run(Shortcut shortcut, AppState& state);

// The manual lines: (title, text) for Hyprland, then for compositors that run commands.
std::vector<std::pair<std::string, std::string>> binds();

// Grabs one X11 accelerator; empty or the reason it failed.
using Grab = std::function<std::string(const std::string& accelerator, std::function<void()> pressed)>;

// With WAYLAND_DISPLAY present (even empty) starts the portal listener (replacing one already
// running, so each press acts once); otherwise grabs the two accelerators through `grab`.
void start(AppState& state, const Grab& grab);
// The X11 side of start.
void x11(AppState& state, const Grab& grab);
// Stops the portal listener, if one runs, and waits for it.
void stop_portal();

}  // namespace narv::app::hotkeys
