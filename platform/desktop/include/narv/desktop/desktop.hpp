#pragma once
// The window layer: one GtkApplication (one instance per user session), windows by label, each
// with its own webview and bridge handler, the app:// page scheme and the asset:// scheme, events
// to every window, file drops, and the automation switch that lets WebKitWebDriver drive the real
// window in tests. GTK stays inside src/.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "narv/desktop/asset_scope.hpp"
#include "narv/desktop/bridge.hpp"
#include "narv/desktop/dialogs.hpp"
#include "narv/desktop/handler.hpp"
#include "narv/desktop/pages.hpp"
#include "narv/desktop/services.hpp"

namespace narv::desktop {

struct WindowOptions {
  std::string label;
  std::string url = "index.html";  // a page path of the app scheme ("index.html", "/drop")
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool visible = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool focus = true;
  bool fullscreen = false, maximized = false;
  bool always_on_top = false, skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
};

// The answer to a launch from a terminal: lines on the launching process's standard error, and
// its exit status. Any thread. A second launch's process waits while a copy is kept, and exits
// with the status given to `finish` (or, when the last copy goes unfinished, the status the
// command-line callback returned).
class LaunchAnswer {
 public:
  virtual ~LaunchAnswer() = default;
  // One line; its line feed is added.
  virtual void say(std::string_view line) = 0;
  // Ends the answer; later calls do nothing.
  virtual void finish(int status) = 0;
};

struct DesktopOptions {
  std::string application_id;  // "com.quintaro.filenarv"
  std::string name;            // shown as the automation session's browser name
  std::string version;
  const PageSet* pages = nullptr;
  std::string policy;                    // the content-security policy before completion
  std::vector<std::string> asset_scope;  // patterns, "$HOME/…/**"
  Gate gate;                             // framework commands a window may call
  CommandHandler* handler = nullptr;     // the application's commands
  std::shared_ptr<Dialogs> dialogs;      // the native ones when null
  std::shared_ptr<Autostart> autostart;  // none: the autostart commands fail
  std::vector<unsigned char> icon_rgba;  // 32 × 32 RGBA, the default icon of every window
  std::vector<WindowOptions> windows;    // created when the event loop is ready
  // Only for tests: WebKitWebDriver may drive the windows; the instance is not unique.
  bool automation = false;
  bool unique = true;
  // Runs on the window thread once the windows of `windows` exist, before the first launch's
  // command line is handled.
  std::function<void()> on_ready;
  // The command line of a launch: of this one (remote false) or of a second launch whose
  // arguments and working folder reach this first instance (remote true). The second launch exits
  // with the value returned, unless the callback keeps `answer` (given for a second launch only,
  // null for this one) to tell it later.
  std::function<int(const std::vector<std::string>& argv, const std::string& cwd, bool remote,
                    std::shared_ptr<LaunchAnswer> answer)>
      on_command_line;
  // The user asked to close a window: true hides it instead (the shell's choice), false closes it.
  std::function<bool(const std::string& label)> on_close_requested;
  // A window's page has finished loading (the boot page; the screens then start on their own).
  std::function<void(const std::string& label)> on_page_loaded;
};

class Desktop {
 public:
  explicit Desktop(DesktopOptions options);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Runs the event loop until the last window is closed or quit() is called.
  int run(int argc, char** argv);
  void quit();

  // Any thread: runs `job` on the window thread, in the order posted.
  void post(std::function<void()> job);
  // Any thread: sends an event to the page of every window; never waits for a page.
  void emit(std::string name, std::string payload_json);
  // Any thread: sends an event whose newest payload supersedes every earlier one. Each window has
  // at most one event of this name on its way to its page; while one is, newer payloads replace
  // each other, and the page then gets the newest, so it always ends on the last one sent.
  // `payload` is called on a pool task, away from the window thread, when a window is ready for
  // it (perhaps once for each window ready then, at the same time: it must be safe from any
  // thread), perhaps never; a piece a page already holds is not sent again.
  using Payload = std::function<std::shared_ptr<const json::PiecedText>()>;
  void emit_latest(std::string name, Payload payload);

  // Window thread only.
  bool create_window(const WindowOptions& options);
  bool has_window(std::string_view label) const;
  bool is_visible(std::string_view label) const;
  void show(std::string_view label);  // shows, unminimises and focuses
  void hide(std::string_view label);
  void close(std::string_view label);
  std::vector<std::string> labels() const;
  // The native window (a GtkWindow*), for dialogs; null when there is none.
  void* native_window(std::string_view label) const;
  // Runs a script in a window's page without waiting for it.
  void evaluate(std::string_view label, const std::string& script);
  // The web content of a window as a PNG file; `done` gets the error text, empty on success.
  void snapshot(std::string_view label, std::string path, std::function<void(std::string)> done);
  // Files dropped as if dragged from a file manager: `uris` as a text/uri-list gives.
  void deliver_drop(std::string_view label, const std::vector<std::string>& uris, double x, double y);

  AssetScope& asset_scope();
  Bridge& bridge();

  struct Impl;  // the GTK side, opaque here

 private:
  std::unique_ptr<Impl> impl_;
};

// The drag-and-drop event payloads the pages receive, and the paths of a text/uri-list.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

}  // namespace narv::desktop
