#include "narv/app/shell/shell.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/app/anywhere.hpp"
#include "narv/app/app_state.hpp"
#include "narv/app/config/config.hpp"
#include "narv/app/crash.hpp"
#include "narv/app/router.hpp"
#include "narv/app/shell/artwork.hpp"
#include "narv/app/shell/hotkeys.hpp"
#include "narv/app/shell/integration.hpp"
#include "narv/app/shell/launch.hpp"
#include "narv/app/shell/opener.hpp"
#include "narv/app/shell/router_handler.hpp"
#include "narv/app/shell/updates.hpp"
#include "narv/desktop/desktop.hpp"
#include "narv/desktop/hotkeys.hpp"
#include "narv/desktop/services.hpp"
#include "narv/desktop/window_thread.hpp"
#include "narv/pages.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/process.hpp"
#include "narv/platform/runtime.hpp"

namespace narv::app::shell {
namespace fs = std::filesystem;
namespace {

auto logger() { return log::get("file_narv_lib"); }

using Clock = std::chrono::steady_clock;

// The application handle over the window layer. Window calls are carried to the window
// thread; notifications go out from a task, so a slow notification server never freezes a
// window.
class DesktopHandle : public AppHandle {
 public:
  DesktopHandle(desktop::Desktop& desktop, const std::string& name)
      : desktop_(desktop), notifier_(name), main_thread_(std::this_thread::get_id()) {}

  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(post_mutex_);
    if (!closed_) desktop_.emit(std::string(event), std::move(payload));
  }
  void emit_latest(std::string_view event, LatestPayload payload) override {
    std::lock_guard lock(post_mutex_);
    if (!closed_) desktop_.emit_latest(std::string(event), std::move(payload));
  }

  bool has_window(std::string_view label) override {
    return on_window_thread<bool>([this, l = std::string(label)] { return desktop_.has_window(l); }).value_or(false);
  }
  std::optional<bool> is_focused(std::string_view label) override {
    auto answer = on_window_thread<std::optional<bool>>([this, l = std::string(label)]() -> std::optional<bool> {
      auto* w = static_cast<GtkWindow*>(desktop_.native_window(l));
      if (!w) return std::nullopt;
      return gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_is_active(w);
    });
    return answer ? *answer : std::nullopt;
  }
  void show_main() override {
    post([this] { desktop_.show("main"); });
  }
  void toggle_drop() override {
    post([this] { toggle_drop_now(); });
  }
  void notify(std::string_view title, std::string_view body) override {
    {
      std::lock_guard lock(notices_mutex_);
      ++notices_out_;
    }
    notes_.post(runtime::Runtime::shared().tasks(),
                [this, t = std::string(title), b = std::string(body)](std::stop_token) {
                  {
                    std::lock_guard lock(notify_mutex_);
                    (void)notifier_.show(t, b);
                  }
                  bool last = false;
                  {
                    std::lock_guard lock(notices_mutex_);
                    last = --notices_out_ == 0 && end_asked_;
                  }
                  if (last) end_if_unseen();
                });
  }
  void hold_open() override { ++holds_; }
  void let_close() override {
    if (--holds_ > 0) return;
    bool now = false;
    {
      std::lock_guard lock(notices_mutex_);
      end_asked_ = true;
      now = notices_out_ == 0;
    }
    // Otherwise the last notification to go out asks again.
    if (now) end_if_unseen();
  }
  void refresh_tray(const TrayStatus& status) override {
    post([this, text = tray_status_text(status), busy = status.busy] {
      if (!tray_) return;
      tray_->set_label("status", text);
      tray_->set_icon(busy ? busy_icon_ : idle_icon_);
    });
  }
  std::optional<std::string> open_url(const std::string& url) override { return launch_uri(url); }
  std::optional<std::string> open_path(const fs::path& path) override {
    if (starts_a_program(path)) return std::string(kNotOpened);
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return std::string("That path can't be opened.");
    auto r = launch_uri(uri);
    g_free(uri);
    return r;
  }
  std::optional<std::string> reveal(const fs::path& path) override {
    return shell::reveal(path, [this](const fs::path& folder) { return open_path(folder); });
  }

  std::optional<std::string> set_clipboard_text(const std::string& text) override {
    auto done = on_window_thread<bool>([text] {
      GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(c, text.c_str(), int(text.size()));
      gtk_clipboard_store(c);
      return true;
    });
    if (std::getenv("WAYLAND_DISPLAY") != nullptr) {
      // Without the focus GTK cannot own the Wayland clipboard: the desktop's own program can.
      if (auto program = process::find_program("wl-copy")) {
        process::Options o;
        o.input = text;
        o.time_limit = std::chrono::seconds(5);
        auto copied = platform::best_effort("GTK's own clipboard stands in for wl-copy",
                                            [&] { return process::run(*program, {}, o).exit_status == 0; });
        if (copied.value_or(false)) return std::nullopt;
      }
    }
    if (!done) return std::string("The clipboard can't be reached.");
    return std::nullopt;
  }
  std::optional<std::string> clipboard_text() override {
    auto text = on_window_thread<std::optional<std::string>>([]() -> std::optional<std::string> {
      gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      if (!t) return std::nullopt;
      std::string out = t;
      g_free(t);
      return out;
    });
    if (text && *text) return *text;
    if (std::getenv("WAYLAND_DISPLAY") != nullptr)
      if (auto program = process::find_program("wl-paste")) {
        process::Options o;
        o.time_limit = std::chrono::seconds(5);
        auto out = platform::best_effort("an empty clipboard is what wl-paste couldn't read",
                                         [&] { return process::run(*program, {"--no-newline"}, o); });
        if (out && out->exit_status == 0) return out->out;
      }
    return std::nullopt;
  }
  bool chosen_for_saving(const fs::path& path) override {
    std::lock_guard lock(saving_mutex_);
    return saving_.count(path) > 0;
  }

  void toggle_drop_now() {
    desktop::assert_window_thread();
    if (desktop_.has_window("drop")) {
      if (desktop_.is_visible("drop")) desktop_.hide("drop");
      else desktop_.show("drop");
      return;
    }
    desktop::WindowOptions o;
    o.label = "drop";
    o.url = "/drop";
    o.title = "File Narvalet drop";
    o.width = 300;
    o.height = 380;
    o.resizable = false;
    o.maximizable = false;
    o.always_on_top = true;
    o.skip_taskbar = true;
    if (!desktop_.create_window(o)) logger()->warn("couldn't open the drop window: the window could not be made");
  }
  void set_tray(std::unique_ptr<desktop::Tray> tray, fs::path idle, fs::path busy) {
    idle_icon_ = std::move(idle);
    busy_icon_ = std::move(busy);
    tray_ = std::move(tray);
  }
  desktop::Tray* tray() { return tray_.get(); }
  // Ends the program when nothing holds it, no tray can quit it and no window shows.
  void end_if_unseen() {
    post([this] {
      if (holds_ > 0 || tray_) return;
      for (const auto& label : desktop_.labels())
        if (desktop_.is_visible(label)) {
          logger()->info("the command line's work is done; a window shows, so the program stays");
          return;
        }
      logger()->info("the command line's work is done and nothing shows: ending");
      desktop_.quit();
    });
  }
  // The window layer has ended: nothing more is posted to it, and no notification goes out.
  void close() {
    {
      std::lock_guard lock(post_mutex_);
      closed_ = true;
    }
    notes_.stop_and_join();
  }
  void chose_for_saving(const fs::path& path) {
    std::lock_guard lock(saving_mutex_);
    saving_.insert(path);
  }

 private:
  // Runs `job` on the window thread and waits for it (at once when already there); none when
  // the window thread did not answer in time (it is shutting down). The job owns what it uses.
  template <class T, class F>
  std::optional<T> on_window_thread(F job) {
    if (std::this_thread::get_id() == main_thread_) return job();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if (!post([promise, job = std::move(job)]() mutable {
          try {
            promise->set_value(job());
          } catch (...) {
            promise->set_exception(std::current_exception());
          }
        }))
      return std::nullopt;
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    try {
      return future.get();
    } catch (...) {
      return std::nullopt;
    }
  }

  static std::optional<std::string> launch_uri(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
    std::string why = error ? error->message : "no program opens it";
    if (error) g_error_free(error);
    return why;
  }

  bool post(std::function<void()> job) {
    std::lock_guard lock(post_mutex_);
    if (closed_) return false;
    desktop_.post(std::move(job));
    return true;
  }

  desktop::Desktop& desktop_;
  std::mutex post_mutex_;
  bool closed_ = false;
  desktop::Notifier notifier_;
  std::mutex notify_mutex_;
  runtime::TaskGroup notes_;  // the notifications on their way
  std::atomic<int> holds_{0};
  std::mutex notices_mutex_;
  int notices_out_ = 0;     // notifications posted and not yet shown
  bool end_asked_ = false;  // the last held work is done: end once the notifications are out
  std::thread::id main_thread_;
  std::unique_ptr<desktop::Tray> tray_;
  fs::path idle_icon_, busy_icon_;
  std::mutex saving_mutex_;
  std::set<fs::path> saving_;
};

// The answer to this process's own launch: its standard error, and the status the program ends
// with once its window layer has ended.
class TerminalAnswer final : public desktop::LaunchAnswer {
 public:
  void say(std::string_view line) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
  void finish(int status) override {
    int unset = kUnset;
    status_.compare_exchange_strong(unset, status);
  }
  int status() const {
    const int s = status_.load();
    return s == kUnset ? 0 : s;
  }

 private:
  static constexpr int kUnset = -1;
  std::atomic<int> status_{kUnset};
};

// The desktop's file chooser, remembering where the user chose to save: pages may write there.
class RememberingDialogs : public desktop::Dialogs {
 public:
  RememberingDialogs(std::unique_ptr<desktop::Dialogs> inner, std::function<void(const std::string&)> chosen)
      : inner_(std::move(inner)), chosen_(std::move(chosen)) {}
  void open(void* parent, const desktop::OpenOptions& o, std::function<void(desktop::Chosen)> done) override {
    if (!o.directory) return inner_->open(parent, o, std::move(done));
    // A folder the user picked is a place the user chose to have things written (an export).
    inner_->open(parent, o, [this, done = std::move(done)](desktop::Chosen paths) {
      if (paths)
        for (const auto& path : *paths) chosen_(path);
      done(std::move(paths));
    });
  }
  void save(void* parent, const desktop::SaveOptions& o,
            std::function<void(std::optional<std::string>)> done) override {
    inner_->save(parent, o, [this, done = std::move(done)](std::optional<std::string> path) {
      if (path) chosen_(*path);
      done(std::move(path));
    });
  }

 private:
  std::unique_ptr<desktop::Dialogs> inner_;
  std::function<void(const std::string&)> chosen_;
};

}  // namespace

std::shared_ptr<desktop::Dialogs> remembering_dialogs(std::unique_ptr<desktop::Dialogs> inner,
                                                      std::function<void(const std::string&)> chosen) {
  return std::make_shared<RememberingDialogs>(std::move(inner), std::move(chosen));
}

namespace {

// One of the signals that end the run, as its main-loop source sees it.
struct EndSignal {
  int signal;
  desktop::Desktop* desktop = nullptr;
  int* came = nullptr;
};

fs::path icon_folder() {
  fs::path base = g_get_user_runtime_dir();
  return base / "file-narv";
}

void create_tray(DesktopHandle& handle, AppState& state, desktop::Desktop& desktop) {
  fs::path folder = icon_folder();
  platform::files::create_private_folders(folder);
  fs::path idle = folder / "tray-idle.png", busy = folder / "tray-busy.png";
  platform::files::replace(idle, artwork::icon_png(64, false), 0600);
  platform::files::replace(busy, artwork::icon_png(64, true), 0600);
  std::vector<desktop::TrayEntry> entries{
      {"status", "File Narvalet", false, false},
      {"", "", true, true},
      {"show", "Open File Narvalet", true, false},
      {"drop", "Drop window", true, false},
      {"redact-clipboard", "Redact the clipboard", true, false},
      {"", "", true, true},
      {"quit", "Quit File Narvalet", true, false},
  };
  auto tray = std::make_unique<desktop::Tray>("main", idle, "File Narvalet", entries,
                                              [weak = state.weak_from_this(), &desktop](const std::string& id) {
                                                if (auto s = weak.lock())
                                                  tray_menu(id, *s, [&desktop] { desktop.quit(); });
                                              });
  handle.set_tray(std::move(tray), idle, busy);
  state.refresh_tray();
}

}  // namespace

bool tray_host() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    if (error) g_error_free(error);
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  bool owned = false;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) {
    if (g_variant_is_of_type(r, G_VARIANT_TYPE("(b)"))) {
      gboolean b = FALSE;
      g_variant_get(r, "(b)", &b);
      owned = b;
    }
    g_variant_unref(r);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return owned;
}

std::string tray_status_text(const TrayStatus& s) {
  if (s.activity) return *s.activity;
  if (!s.signed_in) return "Not signed in";
  if (s.anonymous || !s.email || s.email->empty()) return "Signed in";
  return "Signed in as " + *s.email;
}

void tray_menu(std::string_view id, AppState& state, const std::function<void()>& quit) {
  auto app = state.handle();
  if (id == "show") {
    if (app) app->show_main();
  } else if (id == "drop") {
    if (app) app->toggle_drop();
  } else if (id == "redact-clipboard") {
    state.spawn([self = state.shared_from_this()](std::stop_token stop) {
      try {
        anywhere::redact_clipboard(*self, stop);
      } catch (const std::exception& e) {
        logger()->error("the clipboard redaction failed: {}", e.what());
      }
    });
  } else if (id == "quit") {
    quit();
  }
}

int run_window(int argc, char** argv, const Cli& cli) {
  const auto started = Clock::now();
  auto since = [started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  // 4, 5: the folders and the crash hook.
  core::Paths paths = core::Paths::user();
  crash::install(paths.crash());
  crash::known_names().remember_home(g_get_home_dir());
  // 8's logging service: the console and the log file, at info; a quick run's records go to the
  // file alone, its terminal being told only what became of its files.
  if (launch::tells_only_its_files(cli)) log::quiet_console();
  log::init_file(paths.state_dir / "file-narv.log");

  // 6: the state, with the shell's services filled in.
  static updates::Pending pending;
  auto hotkeys_start = std::make_shared<std::function<void()>>();
  AppConfig app_config = AppConfig::from_environment(paths);
  app_config.shell.pending_update = []() -> std::optional<json::Json> {
    auto v = pending.version();
    if (!v) return std::nullopt;
    json::Json out = json::Json::object();
    out["version"] = *v;
    return out;
  };
  app_config.shell.restart_to_update = [] { updates::restart_to_update(); };
  app_config.shell.integration_status = [] { return integration::status(); };
  auto change = [](bool install) {
    return [install](const std::string& target) -> std::optional<std::string> {
      auto t = integration::target_from_name(target);
      if (!t) return "There is no integration called " + target + ".";
      try {
        install ? integration::install(*t) : integration::uninstall(*t);
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      return std::nullopt;
    };
  };
  app_config.shell.integration_install = change(true);
  app_config.shell.integration_uninstall = change(false);
  app_config.shell.mcp_command = [] { return integration::mcp_command(); };
  app_config.shell.hotkeys_start = [hotkeys_start] {
    if (*hotkeys_start) (*hotkeys_start)();
  };
  std::shared_ptr<AppState> state = AppState::create(std::move(app_config));

  // 7: is there a tray host?
  const bool has_tray_host = tray_host();

  // 11, 12: the router and the built-in configuration.
  Router router(state);
  RouterHandler handler(router);
  const auto& pages = pages::embedded();
  config::Context context = config::build_context_at_start(pages);

  if (!gtk_init_check(&argc, &argv)) {
    std::string message = "error while running File Narvalet: cannot open the display";
    crash::write(paths.crash(), crash::message(message), crash::stack());
    std::fprintf(stderr, "%s\n", message.c_str());
    return 101;
  }

  // 8: the window layer with its services.
  desktop::DesktopOptions o = config::desktop_options(context);
  o.asset_scope = config::asset_scope(context.config, paths);
  o.handler = &handler;
  // WebKitWebDriver may drive the windows only when a test asks for it; the driver also has to
  // hand the program its own inspector address, so nothing else on the machine can take over.
  if (const char* automation = std::getenv("NARV_AUTOMATION")) o.automation = std::string_view(automation) == "1";
  auto autostart = std::make_shared<desktop::Autostart>(integration::log_in_entry(
      desktop::Autostart::default_entry(context.config.main_binary_name), context.config.product_name));
  o.autostart = autostart;
  for (const auto& w : context.config.windows)
    if (w.create) o.windows.push_back(config::window_options(w));

  std::unique_ptr<desktop::Desktop> desktop;
  std::shared_ptr<DesktopHandle> handle;
  int ended_by = 0;  // the signal that ended the run, if one did
  EndSignal ends[] = {{SIGTERM}, {SIGINT}, {SIGHUP}};
  o.dialogs = remembering_dialogs(desktop::native_dialogs(), [&handle](const std::string& path) {
    if (handle) handle->chose_for_saving(path);
  });
  bool first_paint = false;
  // This launch's own command line is carried out by the start-up task, which answers here.
  auto own_launch = std::make_shared<TerminalAnswer>();
  o.on_close_requested = [has_tray_host](const std::string& label) { return label == "main" && has_tray_host; };
  o.on_page_loaded = [&](const std::string& label) {
    if (label != "main" || first_paint) return;
    first_paint = true;
    logger()->info("the main page was ready after {} ms", since());
  };
  // 10: the set-up, once the configured windows exist.
  o.on_ready = [&] {
    state->set_handle(handle);
    if (has_tray_host) {
      try {
        create_tray(*handle, *state, *desktop);
        logger()->info("the tray was up after {} ms", since());
      } catch (const std::exception& e) {
        logger()->warn("no tray icon: {}", e.what());
      }
    }
    if (desktop->has_window("main") && launch::shows_main_at_start(cli, has_tray_host)) {
      if (auto* w = static_cast<GtkWidget*>(desktop->native_window("main"))) gtk_widget_show(w);
    }
    *hotkeys_start = [weak = std::weak_ptr<AppState>(state), d = desktop.get()] {
      auto s = weak.lock();
      if (!s) return;
      auto grab = [](const std::string& accelerator, std::function<void()> pressed) {
        return desktop::grab_accelerator(accelerator, std::move(pressed));
      };
      // Grabs are made on the window thread, where the display is.
      d->post([s, grab] { hotkeys::start(*s, grab); });
    };
    (*hotkeys_start)();
    integration::refresh_menu_entry();
    integration::refresh_log_in_entry(*autostart);
    state->spawn([state, cli, own_launch](std::stop_token) {
      try {
        launch::startup_task(*state, cli, own_launch);
      } catch (const std::exception& e) {
        logger()->error("the start-up task failed: {}", e.what());
      }
    });
    updates::check_in_background(
        *state, pending,
        context.config.updater.endpoints.empty() ? std::string() : context.config.updater.endpoints.front(),
        context.config.updater.pubkey, context.config.version);
  };
  // The single-instance service: a second launch's command line reaches this callback.
  o.on_command_line = [&](const std::vector<std::string>& arguments, const std::string& cwd, bool remote,
                          std::shared_ptr<desktop::LaunchAnswer> answer) {
    if (remote) launch::second_launch(*state, arguments, cwd, std::move(answer));
    return 0;
  };
  try {
    desktop = std::make_unique<desktop::Desktop>(std::move(o));
    handle = std::make_shared<DesktopHandle>(*desktop, context.config.product_name);
    // A log-out (SIGTERM), Ctrl+C (SIGINT) or a closed terminal (SIGHUP) ends the run as Quit
    // does. GLib's own handler only wakes the main loop, which quits there; the work then stops
    // and the ponds close below, instead of the signal killing the program with them open. The
    // sources stay: a second signal while the run ends is taken, and kills nothing.
    for (auto& end : ends) {
      end.desktop = desktop.get();
      end.came = &ended_by;
      g_unix_signal_add(
          end.signal,
          +[](gpointer data) -> gboolean {
            auto* end = static_cast<EndSignal*>(data);
            if (*end->came == 0) *end->came = end->signal;
            end->desktop->quit();
            return G_SOURCE_CONTINUE;
          },
          &end);
    }
    // A second launch hands these arguments over to the first instance.
    int status = desktop->run(argc, argv);
    handle->close();
    // Every task of the run ends before what it uses goes: the window layer, the state's
    // services, the loggers and the other statics of the process.
    state->shutdown();
    hotkeys::stop_portal();
    if (ended_by != 0) return 128 + ended_by;
    // A run from the terminal ends with what became of its files.
    return status != 0 ? status : own_launch->status();
  } catch (const std::exception& e) {
    std::string message = std::string("error while running File Narvalet: ") + e.what();
    crash::write(paths.crash(), crash::message(message), crash::stack());
    std::fprintf(stderr, "%s\n", message.c_str());
    if (handle) handle->close();
    state->shutdown();
    return 101;
  }
}

}  // namespace narv::app::shell
