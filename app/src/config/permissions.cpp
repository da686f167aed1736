/*
 * Decides which window may call which plugin command. Static lists name the commands of each
 * plugin, and page_permissions expands them into a table keyed by "plugin:<plugin>|<command>",
 * where each key holds the grants for the windows allowed to call it. PermissionTable::allows then
 * answers from that table, with a denial outweighing a grant. The "drop" window gets the core
 * lists alone, while "main" also gets autostart and dialog.
 */
#include "narv/app/config/permissions.hpp"

#include <utility>

namespace narv::app::config {

namespace {

// Both names are bare, without the "plugin:" prefix or the "|" separator, which grant adds when it
// builds the key.
struct Set {
  const char* plugin;
  std::vector<const char*> commands;
};

// The framework's core permission sets ("core:<name>:default"), the commands each grants.
const std::vector<Set>& core_default() {
  // clang-format off
  static const std::vector<Set> sets = {
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "framework_version"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"resources", {"close"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
  };
  // clang-format on
  return sets;
}

// "autostart:default" and "dialog:default".
const std::vector<Set>& main_only() {
  static const std::vector<Set> sets = {
      {"autostart", {"enable", "disable", "is_enabled"}},
      {"dialog", {"message", "save", "open"}},
  };
  return sets;
}

// Appends rather than replaces, so a second call for another window adds its grant beside the
// first under the same key. The plugin "path" with the command "join" gives the key
// "plugin:path|join".
void grant(PermissionTable& table, const std::vector<Set>& sets, const char* window) {
  for (const auto& set : sets)
    for (const char* command : set.commands)
      table.allowed[std::string("plugin:") + set.plugin + "|" + command].push_back(Grant{true, {window}, {}});
}

// Only a pattern that is exactly "*" is a wildcard; "main*" would match just a window of that
// literal name. An empty list matches nothing.
bool matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (p == "*" || p == label) return true;
  return false;
}

bool granted(const std::map<std::string, std::vector<Grant>, std::less<>>& table, std::string_view window,
             std::string_view command, bool local_page) {
  // The map's std::less<> lets find take the string_view directly, without building a std::string
  // for each lookup.
  auto it = table.find(command);
  if (it == table.end()) return false;
  // A grant serves either local pages or remote ones, never both. The window's label may match in
  // the windows list or the webviews list, and one fitting grant is enough.
  for (const auto& g : it->second)
    if ((g.local ? local_page : !local_page) && (matches(g.windows, window) || matches(g.webviews, window)))
      return true;
  return false;
}

}  // namespace

PermissionTable page_permissions() {
  PermissionTable table;
  // Both windows' grants go in the drop window's first, then the main window's.
  grant(table, core_default(), "drop");
  grant(table, core_default(), "main");
  // Since "drop" is left out here, allows("drop", "plugin:dialog|open") finds the key but no
  // matching grant and returns false.
  grant(table, main_only(), "main");
  return table;
}

// Commands without the "plugin:" prefix pass unchecked, so the table governs plugin commands only.
// A plugin command with no entry is refused, which means a new one must be added to the lists
// above before a page can call it.
bool PermissionTable::allows(std::string_view window, std::string_view command, bool local_page) const {
  if (!command.starts_with("plugin:")) return true;
  if (granted(denied, window, command, local_page)) return false;
  return granted(allowed, window, command, local_page);
}

std::string refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

}  // namespace narv::app::config
