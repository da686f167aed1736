#pragma once
// Services of the application shell that some commands call and that live outside the command
// layer (updates, desktop integration, global shortcuts). Each is filled in by the part of the
// program that owns it; an empty one makes its command answer that it is unavailable.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "narv/platform/json.hpp"

namespace narv::app {

// Said by a command whose service this build does not have.
inline constexpr const char* kUnavailable = "That isn't available in this build of File Narvalet.";

struct ShellServices {
  // The update that waits for a restart (`UpdateReady` JSON), or none.
  std::function<std::optional<json::Json>()> pending_update;
  // Restarts into the installed update; does not return.
  std::function<void()> restart_to_update;
  // integration::status as JSON.
  std::function<json::Json()> integration_status;
  // Installs or removes one target ("dolphin", "nautilus", "nemo", "menu"); none or the file
  // error's text.
  std::function<std::optional<std::string>(const std::string& target)> integration_install;
  std::function<std::optional<std::string>(const std::string& target)> integration_uninstall;
  // How AI tools start the MCP server: the program and its arguments.
  std::function<std::pair<std::string, std::vector<std::string>>()> mcp_command;
  // Starts the global shortcuts again.
  std::function<void()> hotkeys_start;
};

}  // namespace narv::app
