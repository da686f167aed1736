#pragma once
// The program planted into the user's desktop: file-manager actions (Dolphin, Nautilus, Nemo,
// and a Thunar text to paste), the application-menu entry with its icon, and how AI tools start
// the MCP server. Everything lives under the user's data folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "narv/desktop/services.hpp"
#include "narv/platform/json.hpp"

namespace narv::app::integration {

enum class Target { Dolphin, Nautilus, Nemo, Menu };
inline constexpr Target kTargets[] = {Target::Dolphin, Target::Nautilus, Target::Nemo, Target::Menu};
std::string_view name(Target target);  // "dolphin", …
std::optional<Target> target_from_name(std::string_view name);

struct Places {
  std::filesystem::path data;  // the user's data folder
  static Places user();        // XDG_DATA_HOME when absolute, else $HOME/.local/share
  bool installed(Target target) const;
};

// The launch command: $APPIMAGE, else the running program, else "file-narv".
std::string command();
// Escaped for desktop files and scripts and wrapped in double quotes.
std::string quoted(std::string_view text);
bool on_path(const std::string& name);

// Installs a target's files, each once the desktop reads it back as the launch command; throws
// std::system_error at the first failure, std::invalid_argument for a launch command holding a
// line break or a control character, and std::runtime_error for an entry that would not read
// back (a program whose path holds "%").
void install_in(const Places& places, Target target, const std::string& launch_command);
void install(Target target);
void uninstall_in(const Places& places, Target target);
void uninstall(Target target);

// The texts of the files, as installed.
std::string dolphin_text(const std::string& launch_command);
std::string nautilus_script(std::string_view action, const std::string& launch_command);
std::string nemo_text(std::string_view action, std::string_view label, const std::string& launch_command);
std::string menu_text(const std::string& launch_command);
std::string thunar_snippet(const std::string& launch_command);

// integration::Status as JSON: integrations, command, thunar, binds.
json::Json status();
// How AI tools start the MCP server.
std::pair<std::string, std::vector<std::string>> mcp_command();
// At start: rewrites the menu entry of an application image that has moved. Never fails.
void refresh_menu_entry();

// The log-in entry `entry`: the launch command with --hidden, as the file-manager entries name
// the program (an application image itself, not where it is mounted while it runs).
desktop::Autostart log_in_entry(std::filesystem::path entry, std::string app_name);
// At start: rewrites the enabled log-in entry of an application image that has moved. Never fails.
void refresh_log_in_entry(const desktop::Autostart& entry);

}  // namespace narv::app::integration
