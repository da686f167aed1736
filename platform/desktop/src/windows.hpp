#pragma once
// The window layer's own state, shared by its files: the window list, the event loop's job queue,
// and what each of the other files (the page schemes, the file drops, the framework commands)
// hands to the GTK and WebKit signals. GTK stays behind this header.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework_commands.hpp"
#include "narv/desktop/delivery.hpp"
#include "narv/desktop/desktop.hpp"
#include "narv/desktop/drawing.hpp"
#include "narv/platform/runtime.hpp"

namespace narv::desktop {

struct Window {
  Desktop::Impl* impl = nullptr;
  std::uint64_t id = 0;  // never reused, unlike the label
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::string> drag_paths;
  bool drag_known = false;  // the paths of the current drag are in drag_paths
  bool dropping = false;    // the data asked for belongs to a drop
  bool entered = false;
  guint leave_source = 0;
};

struct Desktop::Impl {
  Desktop* self = nullptr;
  DesktopOptions options;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  Drawing drawing = drawing_for_machine();  // the machine's devices are read once a run
  AssetScope scope;
  Bridge bridge;
  FrameworkCommands framework{*this};
  std::vector<std::unique_ptr<Window>> windows;
  bool ready = false;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool scheduled = false;
  std::uint64_t next_window = 1;

  // Writing the scripts that carry a payload, away from the window's thread; stopped before the
  // windows go.
  narv::runtime::TaskGroup writing;
  Deliveries deliveries;

  Impl(Desktop* d, DesktopOptions o);
  ~Impl() { writing.stop_and_join(); }

  void post(std::function<void()> job);
  static gboolean drain(gpointer data);

  Window* find(std::string_view label) const;
  Window* find(std::uint64_t id) const;

  // A script to a window's page, with its outcome; the one way the deliveries reach a page.
  void evaluate(std::uint64_t window, const std::string& script, std::function<void(ScriptOutcome)> outcome);
  void run_script(Window& w, const std::string& script);
  void page_event(Window& w, std::string_view name, const nlohmann::json& payload);

  void setup_context();
  WebKitWebView* make_view(Window& w);
  bool create_window(const WindowOptions& o);
};

// The page schemes: app:// serves the embedded pages, asset:// the files the asset scope admits.
// `data` is the Desktop::Impl.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data);
void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data);

// File drops: the window takes them from WebKit and tells its page.
void setup_drops(Window& w);
// Files dropped as if dragged from a file manager.
void drop(Window& w, const std::vector<std::string>& uris, double x, double y);

}  // namespace narv::desktop
