/*
 * Brings system-wide shortcuts to the application. In a Wayland session a Listener thread talks to
 * the desktop portal: it opens a session, binds the shortcuts and then waits for presses;
 * elsewhere `start` hands each accelerator to the caller's grab function. Both ways end in `run`,
 * which looks at the settings and acts. `start` replaces an earlier listener, and `stop_portal`
 * ends it and waits for its thread. `binds` offers lines for compositors that are configured by
 * hand.
 */
#include "narv/app/shell/hotkeys.hpp"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "narv/app/anywhere.hpp"
#include "narv/app/app_state.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/runtime.hpp"

namespace narv::app::hotkeys {
namespace {

auto logger() { return log::get("file_narv_lib::hotkeys"); }

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";

// Takes over the error and frees it, so the caller must not use it afterwards.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

struct PortalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool in_sandbox() {
  // The error code overload keeps an unreadable path from throwing; it then counts as absent.
  std::error_code ec;
  return std::filesystem::exists("/.flatpak-info", ec) || std::getenv("SNAP") != nullptr;
}

// Two random numbers as eight hex digits each after `narv` give 20 letters and digits, which can
// stand as one element of an object path.
std::string fresh_token() { return fmt::format("narv{:08x}{:08x}", g_random_int(), g_random_int()); }

// One portal conversation, alone on its own bus connection and main context, so stopping it
// (closing the connection) ends every subscription it made at once.
class Listener {
 public:
  explicit Listener(std::weak_ptr<AppState> state) : state_(std::move(state)) {
    // Started in the constructor's body, when the flag, the mutex and the pointers declared after
    // `thread_` are initialised; the new thread uses them at once.
    thread_ = std::thread([this] { body(); });
  }
  ~Listener() { stop(); }

  // The flag is set before the wake-up, so a loop that wakes finds it. Closing the connection
  // makes waiting calls fail, and waking the context ends a blocking iteration; only then can the
  // join finish. A second call, as from the destructor, finds nothing left to join.
  void stop() {
    stopping_ = true;
    {
      std::lock_guard lock(mutex_);
      if (connection_) g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
      if (context_) g_main_context_wakeup(context_);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The code starts nonzero so that an unfilled Response never looks like success. `results` is an
  // owned reference that the code calling `request` must release.
  struct Response {
    bool done = false;
    guint32 code = 2;
    GVariant* results = nullptr;
  };

  void body() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers a subscription's signals to the context that was the thread's default when it
    // was made, so this must come before the connection and its subscriptions.
    g_main_context_push_thread_default(context);
    {
      std::lock_guard lock(mutex_);
      context_ = context;
    }
    try {
      converse();
    } catch (const PortalError& e) {
      // A failure while stopping is just the closed connection showing itself, so it is not
      // logged.
      if (!stopping_) logger()->info("no global shortcuts from the portal: {}", e.what());
    }
    GDBusConnection* connection;
    {
      std::lock_guard lock(mutex_);
      // The pointers are withdrawn under the lock before anything is released, so `stop` on
      // another thread either sees a live object or null.
      connection = connection_;
      connection_ = nullptr;
      context_ = nullptr;
    }
    if (connection) {
      // The session is closed politely only if there is one and the bus is still there. The limit
      // of 2000 ms keeps a silent portal from holding up the thread that joins this one.
      if (!session_.empty() && !g_dbus_connection_is_closed(connection))
        g_dbus_connection_call_sync(connection, kPortal, session_.c_str(), "org.freedesktop.portal.Session", "Close",
                                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    // Handles what is still queued, without blocking, before the context goes away.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Returns a reply that the caller must unref, and never null: an error, or a reply of another
  // type than `reply`, becomes a PortalError. Floating `args` are consumed by the call.
  GVariant* call(const char* interface, const char* method, GVariant* args, const GVariantType* reply) {
    GError* error = nullptr;
    GVariant* out = g_dbus_connection_call_sync(connection_, kPortal, kPortalPath, interface, method, args, reply,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!out) throw PortalError(take_error(error));
    return out;
  }

  // Subscribes to the Response of the request that a call with `token` will make, before the
  // call, so the answer cannot slip past; then makes the call and waits.
  Response request(const char* method, GVariant* args, const std::string& token) {
    // The subscriptions hold a pointer to this local, so every way out of the function has to
    // unsubscribe first.
    Response response;
    auto on_response = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p,
                           gpointer data) {
      auto* r = static_cast<Response*>(data);
      // Only the first answer counts, as a second would overwrite `results` and lose its
      // reference. The type is checked because g_variant_get requires a value that matches its
      // format.
      if (r->done || !g_variant_is_of_type(p, G_VARIANT_TYPE("(ua{sv})"))) return;
      g_variant_get(p, "(u@a{sv})", &r->code, &r->results);
      r->done = true;
    };
    // The portal derives the request's path from the sender and the token: sender `:1.42` with
    // token `narv01` gives `/org/freedesktop/portal/desktop/request/1_42/narv01`.
    std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender_, token);
    std::vector<guint> subscriptions;
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        connection_, owner_.c_str(), "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response, nullptr));
    auto unsubscribe = [&] {
      for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection_, id);
    };
    GVariant* reply = nullptr;
    try {
      reply = call(kShortcuts, method, args, G_VARIANT_TYPE("(o)"));
    } catch (...) {
      unsubscribe();
      throw;
    }
    const gchar* handle = nullptr;
    // `&o` borrows the text from `reply`, so the unref has to wait until the handle has been
    // compared and subscribed to.
    g_variant_get(reply, "(&o)", &handle);
    if (handle && path != handle)  // an older portal chose its own path
      subscriptions.push_back(g_dbus_connection_signal_subscribe(
          connection_, owner_.c_str(), "org.freedesktop.portal.Request", "Response", handle, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response, nullptr));
    g_variant_unref(reply);
    // The answer is delivered only while this context is iterated. The wait has no time limit,
    // since the user may be looking at a dialog; an answer, a stop or a lost connection ends it.
    while (!response.done && !stopping_ && !g_dbus_connection_is_closed(connection_))
      g_main_context_iteration(context_, TRUE);
    unsubscribe();
    if (!response.done) throw PortalError("the portal's request ended without an answer");
    return response;
  }

  // Runs the whole conversation in order and returns when the listener is stopped or the bus is
  // lost. Each step needs the one before; a failed step throws PortalError, except for the
  // registration, which is only logged.
  void converse() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* connection = nullptr;
    if (address) {
      // A connection of its own rather than the process's shared one, because `stop` closes it.
      connection = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (!connection) {
      // The error comes from whichever failed, the address lookup or the connection; after a
      // failed lookup the second is not tried.
      std::string why = take_error(error);
      if (!in_sandbox()) logger()->info("couldn't tell the portal who we are: {}", why);
      throw PortalError(why);
    }
    {
      std::lock_guard lock(mutex_);
      // From here on `stop` can close the connection from its own thread.
      connection_ = connection;
    }
    // Losing this connection must not end the process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    // `:1.42` becomes `1.42` and then `1_42`, the form used in the request paths.
    sender_ = g_dbus_connection_get_unique_name(connection) + 1;  // without the leading ':'
    for (auto& c : sender_)
      if (c == '.') c = '_';

    // 1. Who we are (outside a sandbox the portal cannot tell by itself).
    if (!in_sandbox()) {
      GError* e = nullptr;
      GVariant* r = g_dbus_connection_call_sync(
          connection, kPortal, kPortalPath, "org.freedesktop.host.portal.Registry", "Register",
          g_variant_new("(sa{sv})", kApplicationId.data(), nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
      if (r) g_variant_unref(r);
      else logger()->info("couldn't tell the portal who we are: {}", take_error(e));
    }
    // Only the portal's own signals count.
    {
      // Asks for the unique name behind the portal's well-known name; the subscriptions below use
      // it as the sender to match.
      GError* e = nullptr;
      GVariant* r = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kPortal),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
      if (!r) throw PortalError(take_error(e));
      const gchar* owner = nullptr;
      g_variant_get(r, "(&s)", &owner);
      owner_ = owner;
      g_variant_unref(r);
    }
    // 2. The interface must be there.
    {
      // The version itself is not used: a successful read shows that the portal offers the
      // interface.
      GError* e = nullptr;
      GVariant* r = g_dbus_connection_call_sync(connection, kPortal, kPortalPath, "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", kShortcuts, "version"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
      if (!r) throw PortalError(take_error(e));
      g_variant_unref(r);
    }
    // 3. A session.
    std::string token = fresh_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    // The same token must go into the options and to `request`, which works out from it the path
    // to listen on. The session gets a separate one.
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(fresh_token().c_str()));
    // g_variant_new consumes the builder, so it is not cleared here.
    Response created = request("CreateSession", g_variant_new("(a{sv})", &options), token);
    std::string session;
    if (created.results) {
      const gchar* handle = nullptr;
      // The handle is accepted as a string or as an object path. It points into `results`, so it
      // is copied before they are released.
      if (g_variant_lookup(created.results, "session_handle", "&s", &handle) ||
          g_variant_lookup(created.results, "session_handle", "&o", &handle))
        session = handle;
      g_variant_unref(created.results);
    }
    if (created.code != 0) throw PortalError(fmt::format("the portal refused a session (response {})", created.code));
    if (session.empty()) throw PortalError("the portal gave no session");
    // From now on `body` has a session to close and the press handler has one to compare with.
    session_ = session;
    // 4. The shortcuts.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& s : shortcuts()) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(std::string(s.description).c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                            g_variant_new_string(std::string(s.preferred_trigger).c_str()));
      // Adding `props` consumes it, which is why each shortcut starts a fresh builder.
      g_variant_builder_add(&list, "(sa{sv})", std::string(s.id).c_str(), &props);
    }
    token = fresh_token();
    GVariantBuilder bind_options;
    g_variant_builder_init(&bind_options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&bind_options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    Response bound = request("BindShortcuts",
                             g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", &bind_options), token);
    if (bound.results) g_variant_unref(bound.results);
    if (bound.code != 0) throw PortalError(fmt::format("the shortcuts were not bound (response {})", bound.code));
    logger()->info("global shortcuts bound through the portal");
    // 5. Presses of this session only, from the portal only.
    guint id = g_dbus_connection_signal_subscribe(
        connection, owner_.c_str(), kShortcuts, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p, gpointer data) {
          // Runs on the listener's own thread, inside the loop below. The raw pointer stays valid
          // because the subscription ends before `converse` returns and the destructor joins the
          // thread.
          auto* self = static_cast<Listener*>(data);
          if (!g_variant_is_of_type(p, G_VARIANT_TYPE("(osta{sv})"))) return;
          // The bus matches arg0 on strings only; the session is an object path, so it is
          // compared here.
          const gchar* session = nullptr;
          const gchar* shortcut = nullptr;
          g_variant_get_child(p, 0, "&o", &session);
          g_variant_get_child(p, 1, "&s", &shortcut);
          if (!session || self->session_ != session) return;
          auto which = from_id(shortcut ? shortcut : "");
          auto state = self->state_.lock();
          // An id that is not in the table, or a state that has already gone, makes the press do
          // nothing.
          if (which && state) run(*which, *state);
        },
        this, nullptr);
    while (!stopping_ && !g_dbus_connection_is_closed(connection)) g_main_context_iteration(context_, TRUE);
    g_dbus_connection_signal_unsubscribe(connection, id);
  }

  // Weak, so that a waiting listener does not keep the application's state alive.
  std::weak_ptr<AppState> state_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Guards the two pointers below, which `stop` reads from another thread. The strings after them
  // belong to the listener's thread alone and need no lock.
  std::mutex mutex_;
  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::string sender_, owner_, session_;
};

// Guards the pointer below, which holds at most one listener.
std::mutex listener_mutex;
std::unique_ptr<Listener> listener;

}  // namespace

// The one table behind every route: the portal takes the id, the description and the trigger in
// its own notation, the X11 grabs take the accelerator, and `binds` uses the key and the command.
const std::array<ShortcutInfo, 2>& shortcuts() {
  static const std::array<ShortcutInfo, 2> all{{
      {Shortcut::RedactClipboard, "redact-clipboard", "Redact the text on the clipboard", "CTRL+ALT+LOGO+r",
       "Ctrl+Alt+Super+R", "R", "file-narv redact-clipboard"},
      {Shortcut::ToggleDrop, "toggle-drop", "Show or hide the drop window", "CTRL+ALT+LOGO+c", "Ctrl+Alt+Super+C", "C",
       "file-narv toggle"},
  }};
  return all;
}

std::optional<Shortcut> from_id(std::string_view id) {
  for (const auto& s : shortcuts())
    if (s.id == id) return s.shortcut;
  return std::nullopt;
}

void run(Shortcut shortcut, AppState& state) {
  for (const auto& s : shortcuts())
    if (s.shortcut == shortcut) logger()->info("the {} shortcut was pressed", s.id);
  // The settings are read at each press, so switching a shortcut off works at once while the key
  // stays bound.
  core::Settings settings = state.settings();
  if (shortcut == Shortcut::ToggleDrop) {
    if (!settings.drop_shortcut) return;
    if (auto app = state.handle()) app->toggle_drop();
    return;
  }
  if (!settings.clipboard_shortcut) return;
  // Redaction goes to a task so that the thread that reported the press is free again; the shared
  // pointer keeps the state alive until the task ends.
  state.spawn([self = state.shared_from_this()](std::stop_token stop) {
    try {
      anywhere::redact_clipboard(*self, stop);
    } catch (const std::exception& e) {
      logger()->error("the clipboard redaction failed: {}", e.what());
    }
  });
}

std::vector<std::pair<std::string, std::string>> binds() {
  std::string hyprland, others;
  for (const auto& s : shortcuts()) {
    // Both texts grow together, so testing one is enough to put a line break before every entry
    // but the first.
    if (!hyprland.empty()) hyprland += '\n', others += '\n';
    // For the first shortcut the two lines end in `:redact-clipboard` and read `Ctrl+Alt+Super+R →
    // file-narv redact-clipboard`.
    hyprland += fmt::format("bind = CTRL ALT SUPER, {}, global, {}:{}", s.key, kApplicationId, s.id);
    others += fmt::format("{} \u2192 {}", s.accelerator, s.command);
  }
  return {{"Hyprland (~/.config/hypr/hyprland.conf)", hyprland}, {"Sway, Niri and others (run a command)", others}};
}

void x11(AppState& state, const Grab& grab) {
  for (const auto& s : shortcuts()) {
    // An empty text means that the grab succeeded. A failure is only logged, so the other shortcut
    // still gets its try.
    std::string error = grab ? grab(std::string(s.accelerator),
                                    [weak = state.weak_from_this(), which = s.shortcut] {
                                      if (auto st = weak.lock()) run(which, *st);
                                    })
                             : std::string("no key grabs in this build");
    if (!error.empty()) logger()->info("couldn't grab {}: {}", s.accelerator, error);
  }
}

void stop_portal() {
  // Moved out under the lock but destroyed after it, because the destructor waits for the thread
  // and would hold up everyone else who needs the lock.
  std::unique_ptr<Listener> old;
  {
    std::lock_guard lock(listener_mutex);
    old = std::move(listener);
  }
  old.reset();
}

void start(AppState& state, const Grab& grab) {
  if (std::getenv("WAYLAND_DISPLAY") == nullptr) return x11(state, grab);
  // One session and one listener at a time: a second one would act twice on every press.
  stop_portal();
  // Taken only after `stop_portal` has returned, since that locks the same non-recursive mutex.
  std::lock_guard lock(listener_mutex);
  listener = std::make_unique<Listener>(state.weak_from_this());
}

}  // namespace narv::app::hotkeys
