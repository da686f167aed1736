/*
 * Holds the application's built-in configuration and turns it into what the desktop layer starts
 * from. built_in_config supplies the values, build_context adds the parsed version, the permission
 * table and a drawn icon, and build_context_at_start wraps that step so that an exception ends the
 * process instead of reaching its caller. desktop_options and window_options copy the settings
 * into the desktop layer's own structs. The context only points at the page set, and the gate in
 * the desktop options refers back to the context, so both must outlive their users.
 */
#include "narv/app/config/config.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "narv/platform/own_stack.hpp"

namespace narv::app::config {

// The local web origins are those our bridge answers to: the asset scheme's and the page-to-core
// bridge's.
const char* const kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: http://asset.localhost data: blob:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src ipc: http://ipc.localhost";

namespace {
// The configured scope of the outputs folder, as it lies with the default data folder.
constexpr std::string_view kOutputsScope = "$HOME/.local/share/file-narv/outputs/**";
}  // namespace

namespace {

// The updater's minisign public key (a comment line with the key id, then the key), Base64.
const char* const kUpdaterKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMEQzMDIwOUM4MzdBNjBCNwpSV1MzWUhxRG5DQXdEYWcrWTFSM3cxMmhqSjNGN2RYcElkNVFhTWVBTnZpdk53bWFBYU80amI3dQo=";

// The window icon: a round pond-blue badge with a light rim, drawn at start.
WindowIcon make_icon() {
  WindowIcon icon;
  icon.rgba.resize(32 * 32 * 4);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // The centre lies between pixels 15 and 16, which keeps the badge symmetric in the 32-pixel
      // square. Pixel (0, 0) is about 21.9 away and stays transparent, (1, 15) at about 14.5 falls
      // in the rim, and (15, 15) at about 0.7 gets the fill.
      double d = std::hypot(x - 15.5, y - 15.5);
      unsigned char* p = &icon.rgba[(y * 32 + x) * 4];
      if (d > 15.5) {
        p[0] = p[1] = p[2] = p[3] = 0;
      } else if (d > 13.0) {
        p[0] = 0xE6, p[1] = 0xF4, p[2] = 0xF1, p[3] = 0xFF;
      } else {
        p[0] = 0x1F, p[1] = 0x6F, p[2] = 0x8B, p[3] = 0xFF;
      }
    }
  return icon;
}

}  // namespace

SemVer parse_version(const std::string& text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Refuses an empty part, a leading zero as in "02" (a lone "0" passes) and more than 18
    // digits. Eighteen digits fit in 64 bits, so stoull below can't overflow.
    if (end == at || (end - at > 1 && text[at] == '0') || end - at > 18)
      throw std::invalid_argument("not a version: " + text);
    *parts[i] = std::stoull(text.substr(at, end - at));
    // The first two numbers need a dot after them and the third must end the text, so "1.2" and
    // "1.2.3-beta" both throw.
    if (i < 2) {
      if (end >= text.size() || text[end] != '.') throw std::invalid_argument("not a version: " + text);
      at = end + 1;
    } else if (end != text.size()) {
      throw std::invalid_argument("not a version: " + text);
    }
  }
  return v;
}

Config built_in_config() {
  Config c;
  c.windows.push_back(WindowConfig{});
  c.security.csp = kContentSecurityPolicy;
  c.security.asset_protocol.scope = {std::string(kOutputsScope)};
  c.dev_url = "http://127.0.0.1:5173";
  c.frontend_dist = "../ui/build";
  c.icons = {"icons/32x32.png", "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png"};
  c.updater.endpoints = {"https://updates.quintaro.com/linux/latest.json"};
  c.updater.pubkey = kUpdaterKey;
  return c;
}

std::vector<std::string> asset_scope(const Config& config, const core::Paths& paths) {
  std::vector<std::string> out;
  for (const auto& pattern : config.security.asset_protocol.scope)
    out.push_back(pattern == kOutputsScope ? (paths.outputs() / "**").string() : pattern);
  return out;
}

Context build_context(const desktop::PageSet& pages) {
  Context ctx;
  ctx.config = built_in_config();
  if (!ctx.config.dev_url.starts_with("http://") && !ctx.config.dev_url.starts_with("https://"))
    throw std::invalid_argument("not an address: " + ctx.config.dev_url);
  ctx.pages = &pages;
  ctx.package = PackageInfo{ctx.config.product_name, parse_version(ctx.config.version), "", ctx.config.description,
                            ctx.config.main_binary_name};
  ctx.permissions = page_permissions();
  ctx.icon = make_icon();
  return ctx;
}

// The lambda fills `result` by reference while it runs on the separate 8 MiB stack, so `result`
// has to be declared outside it. On an exception the process exits with status 101, and a caller
// therefore never sees a half-built context.
Context build_context_at_start(const desktop::PageSet& pages) {
  Context result;
  try {
    runtime::run_on_own_stack(8 * 1024 * 1024, [&] { result = build_context(pages); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "creating the application context failed: %s\n", e.what());
    std::exit(101);
  } catch (...) {
    std::fprintf(stderr, "creating the application context failed: %s\n", "unknown failure");
    std::exit(101);
  }
  return result;
}

desktop::DesktopOptions desktop_options(const Context& context) {
  desktop::DesktopOptions o;
  o.application_id = context.config.identifier;
  o.name = context.config.product_name;
  o.version = context.config.version;
  o.pages = context.pages;
  o.policy = context.config.security.csp;
  o.asset_scope = context.config.security.asset_protocol.scope;
  // The gate looks the command up in the context's table at each call and leaves out local_page,
  // so that parameter's declared default applies.
  o.gate = [&context](std::string_view label, std::string_view command) {
    return context.permissions.allows(label, command);
  };
  o.icon_rgba = context.icon.rgba;
  return o;
}

// A plain field-by-field copy: a setting added to WindowConfig has no effect through these options
// until it is copied here too.
desktop::WindowOptions window_options(const WindowConfig& w) {
  desktop::WindowOptions o;
  o.label = w.label;
  o.url = w.url;
  o.title = w.title;
  o.width = w.width;
  o.height = w.height;
  o.min_width = w.min_width;
  o.min_height = w.min_height;
  o.max_width = w.max_width;
  o.max_height = w.max_height;
  o.x = w.x;
  o.y = w.y;
  o.center = w.center;
  o.visible = w.visible;
  o.resizable = w.resizable;
  o.maximizable = w.maximizable;
  o.minimizable = w.minimizable;
  o.closable = w.closable;
  o.decorations = w.decorations;
  o.focus = w.focus;
  o.fullscreen = w.fullscreen;
  o.maximized = w.maximized;
  o.always_on_top = w.always_on_top;
  o.skip_taskbar = w.skip_taskbar;
  o.drag_drop_enabled = w.drag_drop_enabled;
  o.zoom_hotkeys_enabled = w.zoom_hotkeys_enabled;
  o.incognito = w.incognito;
  return o;
}

}  // namespace narv::app::config
