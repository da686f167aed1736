// The built-in configuration and the page permission table.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "narv/app/config/config.hpp"
#include "narv/desktop/asset_scope.hpp"
#include "narv/pages.hpp"
#include "narv/platform/base64.hpp"
#include "narv/platform/url.hpp"
#include "narv/testing/temp_dir.hpp"

namespace narv::app::config {
namespace {

TEST(Config, ThePolicyTextIsExact) {
  EXPECT_STREQ(kContentSecurityPolicy,
               "default-src 'self'; img-src 'self' asset: http://asset.localhost data: blob:; "
               "style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src ipc: http://ipc.localhost");
  EXPECT_EQ(built_in_config().security.csp, kContentSecurityPolicy);
}

TEST(Config, TheAssetScopeFollowsTheOutputsFolderWhereverThePathsPutIt) {
  narv::testing::TempDir home;
  namespace fs = std::filesystem;
  for (bool data_home : {false, true}) {
    SCOPED_TRACE(data_home ? "XDG_DATA_HOME set" : "XDG_DATA_HOME unset");
    auto paths = core::Paths::resolve({[&](std::string_view name) -> std::optional<std::string> {
                                         if (name == "HOME") return home.path().string();
                                         if (name == "XDG_DATA_HOME" && data_home)
                                           return (home.path() / "data").string();
                                         return std::nullopt;
                                       },
                                       {}});
    fs::create_directories(paths.outputs() / "run");
    const fs::path preview = paths.outputs() / "run" / "redacted.png";
    std::ofstream(preview) << "png";
    const fs::path beside = paths.data_dir / "history.json";
    std::ofstream(beside) << "[]";
    desktop::AssetScope scope(asset_scope(built_in_config(), paths), home.path());
    EXPECT_TRUE(scope.contains(fs::canonical(preview)));
    EXPECT_FALSE(scope.contains(fs::canonical(beside)));
  }
}

TEST(Config, IdentityAndTheMainWindow) {
  Config c = built_in_config();
  EXPECT_EQ(c.product_name, "File Narvalet");
  EXPECT_EQ(c.main_binary_name, "file-narv");
  EXPECT_EQ(c.version, "0.2.0");
  EXPECT_EQ(c.identifier, "com.quintaro.filenarv");
  EXPECT_EQ(c.description, "File Narvalet for Linux");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "File Narvalet");
  EXPECT_EQ(w.width, 1100.0);
  EXPECT_EQ(w.height, 720.0);
  EXPECT_EQ(w.min_width, 560.0);
  EXPECT_EQ(w.min_height, 520.0);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_TRUE(w.create && w.drag_drop_enabled && w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.decorations && w.shadow && w.focus && w.focusable && w.allow_link_preview &&
              w.general_autofill_enabled);
  EXPECT_FALSE(w.visible || w.center || w.fullscreen || w.maximized || w.transparent || w.always_on_top ||
               w.always_on_bottom || w.visible_on_all_workspaces || w.skip_taskbar || w.content_protected ||
               w.incognito || w.zoom_hotkeys_enabled || w.browser_extensions_enabled || w.javascript_disabled ||
               w.use_https_scheme);
  EXPECT_EQ(w.scroll_bar_style, "default");

  desktop::WindowOptions o = window_options(w);
  EXPECT_EQ(o.label, "main");
  EXPECT_FALSE(o.visible);  // the shell shows it
  EXPECT_EQ(o.min_width, 560.0);
  EXPECT_TRUE(o.maximizable && o.drag_drop_enabled);
}

TEST(Config, AssetScopeUpdaterAndPackaging) {
  Config c = built_in_config();
  EXPECT_EQ(c.security.asset_protocol.scope, std::vector<std::string>{"$HOME/.local/share/file-narv/outputs/**"});
  EXPECT_TRUE(c.security.asset_protocol.deny.empty());
  EXPECT_FALSE(c.security.dangerous_disable_asset_csp_modification);
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  auto endpoint = platform::Url::parse(c.updater.endpoints[0]);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->scheme(), "https");
  EXPECT_EQ(endpoint->path_segments(), (std::vector<std::string>{"linux", "latest.json"}))
      << "the path is /linux/latest.json";
  // A minisign public-key file: a comment naming the 16-hex-digit key id, then the key line.
  ASSERT_EQ(c.updater.pubkey.size(), 152u);
  auto file = platform::decode_base64_strict(c.updater.pubkey);
  ASSERT_TRUE(file);
  auto newline = file->find('\n');
  std::string comment = file->substr(0, newline);
  ASSERT_TRUE(comment.starts_with("untrusted comment: minisign public key "));
  EXPECT_EQ(comment.size(), 39u + 16u);
  auto key = platform::decode_base64_strict(file->substr(newline + 1, file->size() - newline - 2));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  EXPECT_EQ(c.icons.size(), 5u);
}

TEST(Config, TheContextIsBuiltOnItsOwnThread) {
  Context ctx = build_context_at_start(pages::embedded());
  EXPECT_EQ(ctx.package.name, "File Narvalet");
  EXPECT_EQ(ctx.package.version, (SemVer{0, 2, 0}));
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_EQ(ctx.package.package_name, "file-narv");
  EXPECT_EQ(ctx.icon.width, 32u);
  EXPECT_EQ(ctx.icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx.pages, &pages::embedded());
  EXPECT_EQ(ctx.permissions.allowed.size(), 98u);
}

TEST(Config, VersionParsing) {
  EXPECT_EQ(parse_version("0.2.0"), (SemVer{0, 2, 0}));
  EXPECT_EQ(parse_version("10.20.30"), (SemVer{10, 20, 30}));
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.a.3", "1.2.3-", " 1.2.3"})
    EXPECT_THROW(parse_version(bad), std::invalid_argument) << bad;
}

TEST(Permissions, TheTableHas98KeysOfOneWindowGrantEach) {
  PermissionTable t = page_permissions();
  EXPECT_EQ(t.allowed.size(), 98u);
  EXPECT_TRUE(t.denied.empty());
  std::set<std::string> main_only;
  std::size_t both = 0;
  for (const auto& [key, grants] : t.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local);
      EXPECT_EQ(g.windows.size(), 1u);
      EXPECT_TRUE(g.webviews.empty());
    }
    if (grants.size() == 2) {
      ++both;
      EXPECT_EQ(grants[0].windows[0], "drop") << key;
      EXPECT_EQ(grants[1].windows[0], "main") << key;
    } else {
      ASSERT_EQ(grants.size(), 1u);
      EXPECT_EQ(grants[0].windows[0], "main");
      main_only.insert(key);
    }
  }
  EXPECT_EQ(both, 92u);
  EXPECT_EQ(main_only,
            (std::set<std::string>{"plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled",
                                   "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message"}));
}

TEST(Permissions, WhatEachWindowMayCall) {
  PermissionTable t = page_permissions();
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "plugin:dialog|open", true},
      {"drop", "plugin:dialog|open", false},
      {"drop", "plugin:dialog|save", false},
      {"drop", "plugin:autostart|enable", false},
      {"main", "plugin:autostart|is_enabled", true},
      {"main", "plugin:event|listen", true},
      {"drop", "plugin:event|listen", true},
      {"main", "plugin:event|unlisten", true},
      {"drop", "plugin:event|unlisten", true},
      {"drop", "show_main", true},
      {"main", "pond_delete", true},
      {"main", "plugin:window|internal_toggle_maximize", true},
      {"drop", "plugin:window|internal_toggle_maximize", true},
      {"main", "plugin:window|set_size", false},
      {"drop", "plugin:window|close", false},
      {"main", "plugin:window|show", false},
      {"main", "plugin:window|hide", false},
      {"main", "plugin:notification|notify", false},
      {"main", "plugin:global-shortcut|register", false},
      {"main", "plugin:opener|open_url", false},
      {"main", "plugin:updater|check", false},
      {"main", "plugin:log|log", false},
      {"main", "plugin:dialog|Open", false},
      {"main", "plugin:dialog|open ", false},
      // A window of another label gets no framework command, but every application command.
      {"settings", "plugin:event|listen", false},
      {"settings", "plugin:dialog|open", false},
      {"", "plugin:event|listen", false},
      {"settings", "app_state", true},
  };
  for (const auto& c : cases) EXPECT_EQ(t.allows(c.window, c.command), c.allowed) << c.window << " " << c.command;
  // No remote page is granted anything.
  EXPECT_FALSE(t.allows("main", "plugin:event|listen", false));
  EXPECT_EQ(refusal("plugin:dialog|open"), "Command plugin:dialog|open not allowed by ACL");
}

TEST(Permissions, TheCoreSetsHaveTheirSizes) {
  PermissionTable t = page_permissions();
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : t.allowed)
    if (grants.size() == 2) ++per_plugin[key.substr(7, key.find('|') - 7)];
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 28}}));
}

}  // namespace
}  // namespace narv::app::config
