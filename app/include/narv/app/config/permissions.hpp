#pragma once
// Which of the window framework's own commands ("plugin:<name>|<command>") the page of each
// window may call. The table is fixed in the program; the pages cannot change it.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace narv::app::config {

struct Grant {
  bool local = true;                  // only pages the application serves itself
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> webviews;  // none here
};

struct PermissionTable {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;  // empty

  // The check made on every call before anything runs: application commands (no "plugin:"
  // prefix) are open to every window; a framework command needs a local grant for the window.
  bool allows(std::string_view window, std::string_view command, bool local_page = true) const;
};

// The permission sets each window is given: "drop" gets "core:default"; "main" also
// "autostart:default" and "dialog:default".
PermissionTable page_permissions();

// The refusal text: "Command " + command + " not allowed by ACL".
std::string refusal(std::string_view command);

}  // namespace narv::app::config
