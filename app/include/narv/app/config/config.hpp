#pragma once
// The configuration the program carries inside itself: identity, the main window, the page
// security policy and asset scope, the updater's endpoint and key, and with the page set and the
// permission table the application context the shell builds once at start.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "narv/app/config/permissions.hpp"
#include "narv/core/paths.hpp"
#include "narv/desktop/desktop.hpp"
#include "narv/desktop/pages.hpp"

namespace narv::app::config {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "File Narvalet";
  double width = 1100, height = 720;
  std::optional<double> min_width = 560, min_height = 520;
  std::optional<double> max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool create = true;
  bool visible = false;
  bool drag_drop_enabled = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool focus = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_disabled = false;
  bool allow_link_preview = true, general_autofill_enabled = true;
  bool use_https_scheme = false;
  std::string scroll_bar_style = "default";
  // The switches that act only on other systems.
  bool hidden_title = false, accept_first_mouse = false, no_redirection_bitmap = false;
  bool disable_input_accessory_view = false, limit_navigations_to_app_bound_domains = false;
};

struct AssetProtocolConfig {
  bool enable = true;
  std::vector<std::string> scope;  // allowed path patterns
  std::vector<std::string> deny;   // none
};

struct SecurityConfig {
  std::string csp;
  bool dangerous_disable_asset_csp_modification = false;
  bool freeze_prototype = false;
  AssetProtocolConfig asset_protocol;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
};

struct Config {
  std::string product_name = "File Narvalet";
  std::string main_binary_name = "file-narv";
  std::string version = "0.2.0";
  std::string identifier = "com.quintaro.filenarv";
  std::string description = "File Narvalet for Linux";
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  UpdaterConfig updater;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};
// "MAJOR.MINOR.PATCH"; throws std::invalid_argument otherwise.
SemVer parse_version(const std::string& text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  std::uint32_t width = 32, height = 32;
  std::vector<unsigned char> rgba;  // 4,096 bytes
};

// The application context: everything the window framework and the shell read, fixed for the
// life of the process.
struct Context {
  Config config;
  const desktop::PageSet* pages = nullptr;
  PermissionTable permissions;
  PackageInfo package;
  WindowIcon icon;
};

// The policy text sent with every page before the serving adds its script hashes.
extern const char* const kContentSecurityPolicy;

Config built_in_config();
Context build_context(const desktop::PageSet& pages);
// Builds the context on a thread with an 8 MiB stack, as start-up does. Throws
// std::runtime_error("unable to create thread with 8MiB stack") when the thread cannot start;
// when building fails, writes one line to standard error and ends the process with status 101.
Context build_context_at_start(const desktop::PageSet& pages);

// The scope the asset scheme is given: the configured patterns, the outputs folder's one standing
// for the outputs folder where `paths` has it (under XDG_DATA_HOME when that is set).
std::vector<std::string> asset_scope(const Config& config, const core::Paths& paths);

// The window layer's options for a configured window.
desktop::WindowOptions window_options(const WindowConfig& window);
// The window layer's options for the pages of `context`: the application's identity, the pages
// and their policy, the asset scope, the pages' permissions and the icon. `context` must outlive
// them; the windows, handler and services are the caller's to add.
desktop::DesktopOptions desktop_options(const Context& context);

}  // namespace narv::app::config
