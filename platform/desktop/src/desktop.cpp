// The window list and the Desktop facade: the application and its windows, each window's
// webview and its message handler, the event loop's job queue, and launches.
#include "narv/desktop/desktop.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "logger.hpp"
#include "narv/desktop/window_thread.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/runtime.hpp"
#include "windows.hpp"

namespace narv::desktop {

namespace {

using nlohmann::json;

template <class T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};

}  // namespace

// `o` is moved into `options` first, and the later initialisers read the member. Members are built
// in the order the class declares them, so `options` has to be declared ahead of `scope`, `bridge`
// and `deliveries`. The callbacks capture `this`, which ties them to this object's address.
Desktop::Impl::Impl(Desktop* d, DesktopOptions o)
    : self(d),
      options(std::move(o)),
      scope(options.asset_scope, g_get_home_dir()),
      bridge([this](std::function<void()> job) { post(std::move(job)); }, options.gate),
      deliveries([this](std::function<void()> job) { post(std::move(job)); },
                 [this](std::function<void(std::stop_token)> job) {
                   writing.post(narv::runtime::Runtime::shared().tasks(), std::move(job));
                 },
                 [this](std::uint64_t window, const std::string& script, std::function<void(ScriptOutcome)> outcome) {
                   evaluate(window, script, std::move(outcome));
                 }) {
  bridge.set_handler(options.handler);
  bridge.set_framework(&framework);
  if (!options.dialogs) options.dialogs = native_dialogs();
}

// One idle source drains a FIFO queue, so jobs run in exactly the order posted, whichever
// thread posted them (g_main_context_invoke would run a job from the window thread at once,
// ahead of jobs queued earlier).
void Desktop::Impl::post(std::function<void()> job) {
  // Records, under the lock, whether this call has to add the idle source, so that GLib is called
  // with the lock released. Three posts before a drain add one source: the first finds `scheduled`
  // false and sets it, the other two only push.
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(job));
    if (!scheduled) schedule = scheduled = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
}

// Takes the whole queue in one swap and runs it unlocked, so a job may itself call post. Such a
// job lands in the emptied queue and gets a source of its own, and so runs after the batch in
// hand.
gboolean Desktop::Impl::drain(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(impl->queue_mutex);
    jobs.swap(impl->queue);
    // Cleared under the same lock as the swap. Cleared any later, a job posted in between would
    // see a drain still pending, add no source, and wait until some other post came along.
    impl->scheduled = false;
  }
  for (auto& job : jobs) {
    // Each job is caught on its own: a throwing job doesn't cost the rest of the batch their run,
    // and no exception unwinds into GLib's C code, which called drain.
    try {
      job();
    } catch (const std::exception& e) {
      logger()->error("a window job failed: {}", e.what());
    } catch (...) {
      logger()->error("a window job failed");
    }
  }
  return G_SOURCE_REMOVE;
}

// The pointer is borrowed. It stays good while other windows come and go, since the list holds
// pointers to the windows, but it dies when on_destroy erases its entry. Look the window up again
// in a later job instead of keeping it.
Window* Desktop::Impl::find(std::string_view label) const {
  for (const auto& w : windows)
    if (w->label == label) return w.get();
  return nullptr;
}

// Ids come from a counter and labels can be used again after a close. Work begun for a closed
// window therefore finds nothing here, even when a new window has taken its label.
Window* Desktop::Impl::find(std::uint64_t id) const {
  for (const auto& w : windows)
    if (w->id == id) return w.get();
  return nullptr;
}

// Runs a script and reports its result, which is filled in only when the script gives a boolean.
// An exception in the page, a value of another type and a missing window all give an empty
// outcome.
void Desktop::Impl::evaluate(std::uint64_t window, const std::string& script,
                             std::function<void(ScriptOutcome)> outcome) {
  Window* w = find(window);
  // Answers at once, before evaluate returns, while the normal path answers from the main loop
  // later. Callers have to cope with both.
  if (!w) return outcome(std::nullopt);
  // The webview copies the script when called.
  webkit_web_view_evaluate_javascript(
      w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        // Takes back the heap copy made for this call, so it is freed on every way out of the
        // callback.
        std::unique_ptr<std::function<void(ScriptOutcome)>> done(
            static_cast<std::function<void(ScriptOutcome)>*>(data));
        ScriptOutcome outcome;
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
          if (jsc_value_is_boolean(value)) outcome = jsc_value_to_boolean(value);
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        (*done)(outcome);
      },
      new std::function<void(ScriptOutcome)>(std::move(outcome)));
}

// Fire and forget: with no callback, neither the script's result nor its error is reported.
// Callers that need to know the outcome use evaluate.
void Desktop::Impl::run_script(Window& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// File names from a drop may hold bytes that aren't UTF-8, on which a plain dump would throw. The
// `replace` handler writes a replacement character for them instead.
void Desktop::Impl::page_event(Window& w, std::string_view name, const json& payload) {
  run_script(w, event_script(name, payload.dump(-1, ' ', false, json::error_handler_t::replace)));
}

namespace {

// ---- bridge ----------------------------------------------------------------------------------

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  // Passes one page message to the bridge, together with two ways back: `answer` settles this
  // message's reply, and `to_page` runs further scripts in the window. The reply may come long
  // after this handler has returned, so whatever the two need is captured by value or kept by a
  // reference.
  auto* w = static_cast<Window*>(data);
  Desktop::Impl* impl = w->impl;
  std::string text;
  // A message that isn't a string leaves `text` empty and still goes to the bridge, so the bridge
  // decides what the page is told.
  if (jsc_value_is_string(message)) {
    gchar* s = jsc_value_to_string(message);
    text = s;
    g_free(s);
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  // These two references keep the reply and its script context alive after the handler returns.
  // `give` drops both, so it has to run exactly once: a second run would release them twice, and
  // no run would leak them.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  auto give = [reply, js](const std::string& envelope) {
    // The page parses the envelope itself, so a reply costs the window thread one copy.
    JSCValue* value = jsc_value_new_string(js, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  // A reply of tens of megabytes in one message is one task of the page, of most of a second
  // (taken in and made a string at once): it goes in parts instead, a task each.
  auto answer = [impl, window = w->id, give](std::string envelope) {
    // The limit is inclusive: an envelope of exactly kScriptBytes still goes whole, and one byte
    // more goes in pieces. `give` is passed along, because the page's reply still has to be
    // settled.
    if (envelope.size() <= PiecedDelivery::kScriptBytes) return give(envelope);
    impl->deliveries.answer_in_pieces(window, std::move(envelope), give);
  };
  std::string label = w->label;
  // Looks the window up by label each time a script arrives, as it may have closed since the
  // message came in. The script is then dropped.
  auto to_page = [impl, label](std::string script) {
    if (Window* target = impl->find(label)) impl->run_script(*target, script);
  };
  impl->bridge.receive(label, uri ? uri : "", text, std::move(answer), std::move(to_page));
  // TRUE tells WebKit that the message is handled and the reply may follow later.
  return TRUE;
}

// Returning TRUE means that the decision has been settled here, by use or ignore. FALSE leaves it
// to WebKit.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Has to come before the cast below: a response decision is a different type, with no navigation
  // action to read.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string_view u = uri ? uri : "";
  // A link the page left to the browser, clicked with the primary button to open elsewhere (a
  // new window, or with Ctrl or Shift held; not with Meta or Alt): the desktop's own handler
  // opens it, for the web and mail and phone links only.
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  // A plain click on a web link in the same window isn't `elsewhere`, so it skips the launch and
  // meets the rule for our own pages further down. The same click with Ctrl held is handed to the
  // desktop.
  bool elsewhere = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                   (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  bool external_scheme = u.starts_with("http:") || u.starts_with("https:") || u.starts_with("mailto:") ||
                         u.starts_with("tel:");
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_get_mouse_button(action) == 1 && !(modifiers & (GDK_META_MASK | GDK_MOD1_MASK)) &&
      elsewhere && external_scheme) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(u).c_str(), nullptr, &error))
      logger()->info("couldn't open a link: {}", error ? error->message : "no handler");
    if (error) g_error_free(error);
    // Refused in the webview whether or not the launch worked, so the link never opens in both
    // places and a failed launch doesn't fall back to showing it here.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Only our own pages are shown; anything else (a dropped file's file:// address, a link, a new
  // window) is refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_page(u) || u == "about:blank")) {
    webkit_policy_decision_use(decision);
  } else {
    // Cut to 200 bytes, since an address can carry a whole document in itself.
    if (!u.empty()) logger()->info("refused to open {}", std::string(u.substr(0, 200)));
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Asks on_close_requested whether to keep the window. True hides it and returns TRUE, which stops
// GTK from destroying it, so its page lives on for a later show. False, or no callback, returns
// FALSE: GTK destroys the widget and on_destroy cleans up.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  if (!impl->options.on_close_requested) return FALSE;
  for (const auto& w : impl->windows) {
    if (w->window != widget) continue;
    if (!impl->options.on_close_requested(w->label)) return FALSE;
    gtk_widget_hide(widget);
    return TRUE;
  }
  return FALSE;
}

// Drops the window's record once its widget is going. The pending drag-leave timer holds a raw
// pointer to the Window, so it is removed before the erase frees it; `deliveries` is told while
// the id can still be read. The erase invalidates the iterator, hence the break.
void on_destroy(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
    if ((*it)->window == widget) {
      if ((*it)->leave_source) g_source_remove((*it)->leave_source);
      impl->deliveries.closed((*it)->id);
      impl->windows.erase(it);
      break;
    }
  }
}

// A page that closes itself takes its whole window along. Destroying the widget directly sends no
// delete-event, so on_close_requested isn't asked.
gboolean on_view_close(WebKitWebView* view, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
  return TRUE;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

}  // namespace

// Has to run before the first make_view, which passes `context` to the new view. It is called from
// the "startup" signal, which GLib sends ahead of the first command line.
void Desktop::Impl::setup_context() {
  context = webkit_web_context_new();
  // Our pages are local and one page each: a browser's caches of pages and resources seen before
  // would only hold memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* security = webkit_web_context_get_security_manager(context);
  // Pages of one scheme load from the other, which WebKit treats as another origin: CORS has to be
  // enabled for a scheme before such requests can succeed, and marking it secure keeps its content
  // from counting as insecure.
  for (const char* scheme : {"app", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, "app", on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", on_asset_scheme, this, nullptr);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

// Builds the webview for `w` and connects its signals. The handlers keep `&w` as a raw pointer, so
// the Window must already sit at its final address.
WebKitWebView* Desktop::Impl::make_view(Window& w) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "core", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::core", G_CALLBACK(on_message), &w);
  if (options.automation) {
    // Tests read what the policy refused from the first byte of every page on.
    WebKitUserScript* script = webkit_user_script_new(
        "window.__narvViolations=[];document.addEventListener('securitypolicyviolation',"
        "e=>window.__narvViolations.push(e.violatedDirective+' '+e.blockedURI));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  // The context, the content manager and the automation flag can only be given while the view is
  // being constructed, hence g_object_new with properties instead of setters afterwards.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                            "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  // The view holds its own reference to the manager, so the one from its creation is dropped.
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (drawing == Drawing::Direct)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  // Fires for each finished load, so a reload calls on_page_loaded again. WebKit also sends
  // FINISHED after a failed load, so the callback doesn't prove that the page arrived.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     if (event == WEBKIT_LOAD_FINISHED && win->impl->options.on_page_loaded)
                       win->impl->options.on_page_loaded(win->label);
                   }),
                   &w);
  // The new view's reference is floating; adding it to the window's container takes ownership.
  return view;
}

// Returns false when the label is taken, before anything is made or an id is used up. The Window
// is on the heap from the start, so moving its unique_ptr into the list at the end leaves the
// pointers given to the signal handlers valid.
bool Desktop::Impl::create_window(const WindowOptions& o) {
  if (find(o.label)) return false;
  auto w = std::make_unique<Window>();
  w->impl = this;
  w->id = next_window++;
  w->label = o.label;
  w->window = gtk_application_window_new(app);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_default_size(win, int(o.width), int(o.height));
  // Sizes left out need a neutral value, because a GTK hint covers width and height together. With
  // only min_width = 400, the minimum becomes 400 by 0 and just the MIN_SIZE flag is set. A
  // missing maximum becomes G_MAXSHORT, 32767.
  if (o.min_width || o.min_height || o.max_width || o.max_height) {
    GdkGeometry g{};
    int hints = 0;
    if (o.min_width || o.min_height) {
      g.min_width = int(o.min_width.value_or(0));
      g.min_height = int(o.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (o.max_width || o.max_height) {
      g.max_width = int(o.max_width.value_or(G_MAXSHORT));
      g.max_height = int(o.max_height.value_or(G_MAXSHORT));
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(win, nullptr, &g, GdkWindowHints(hints));
  }
  // Both coordinates are needed: x or y alone is ignored.
  if (o.x && o.y) gtk_window_move(win, int(*o.x), int(*o.y));
  if (o.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win, o.resizable);
  gtk_window_set_deletable(win, o.closable);
  gtk_window_set_decorated(win, o.decorations);
  gtk_window_set_keep_above(win, o.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, o.skip_taskbar);
  gtk_window_set_accept_focus(win, o.focus);
  if (o.maximized) gtk_window_maximize(win);
  if (o.fullscreen) gtk_window_fullscreen(win);
  w->view = make_view(*w);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  // Either way the webview gives up its own drag target, as setup_drops unsets it too. The option
  // only decides whether the window takes drops in its place.
  if (o.drag_drop_enabled) setup_drops(*w);
  else gtk_drag_dest_unset(GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), this);
  std::string url = o.url;
  // The boot page answers every route; opened as itself, the router would look for a route
  // "/index.html", so it is opened under "/".
  if (url == "index.html" || url == "/index.html") url = "/";
  // "/settings" and "settings" both become the path /settings on the app's host: the leading slash
  // is cut so that it isn't doubled. An address that already starts with the app scheme is kept.
  if (!url.starts_with("app://")) url = "app://localhost/" + (url.starts_with('/') ? url.substr(1) : url);
  webkit_web_view_load_uri(w->view, url.c_str());
  // The view is shown even in a window that starts hidden, so a later show needs to touch only the
  // window.
  gtk_widget_show(GTK_WIDGET(w->view));
  if (o.visible) gtk_widget_show(w->window);
  // Pairs with deliveries.closed in on_destroy.
  deliveries.opened(w->id);
  windows.push_back(std::move(w));
  return true;
}

namespace {

// Shows the window even if it was configured to start hidden. With no window open, the driver gets
// none.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  // The driver asks for a browsing context: it is the first window of the configuration.
  if (!impl->windows.empty()) {
    Window* w = impl->windows.front().get();
    gtk_widget_show(w->window);
    return w->view;
  }
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->options.name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that don't parse keep their zero: "1.2" is reported as 1.2.0, and "1.4.2-beta" as 1.4.2.
  std::sscanf(impl->options.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, guint64(major), guint64(minor), guint64(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), impl);
}

}  // namespace

// ---- Desktop ----------------------------------------------------------------------------------

namespace {

// A second launch waiting for its answer: the command line object keeps its process waiting
// until the last reference goes, when it exits with the status set last. GLib sets the status the
// handler returns once it has returned, so an answer finished before that is handed back as the
// handler's own.
class RemoteAnswer final : public LaunchAnswer {
 public:
  explicit RemoteAnswer(GApplicationCommandLine* cl) : cl_(G_APPLICATION_COMMAND_LINE(g_object_ref(cl))) {}
  // If no one calls finish, the last shared_ptr to go still lets the waiting process exit.
  ~RemoteAnswer() override { release(); }
  // Prints on the standard error of the process that made the second launch. After release there
  // is no one to print to, and the line is dropped.
  void say(std::string_view line) override {
    std::lock_guard lock(mutex_);
    if (cl_) g_application_command_line_printerr(cl_, "%s\n", std::string(line).c_str());
  }
  // The first status wins and later calls do nothing. Suppose the handler returns 0: finish(3)
  // during the handler is only noted, and handler_returns gives back 3 instead; finish(3)
  // afterwards sets 3 on the command line and lets the process go.
  void finish(int status) override {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = status;
    if (in_handler_) return;
    g_application_command_line_set_exit_status(cl_, status);
    release();
  }
  // The handler returns `status`: gives the status it returns instead.
  int handler_returns(int status) {
    std::lock_guard lock(mutex_);
    in_handler_ = false;
    // Not finished yet: the reference is kept, so the other process goes on waiting although the
    // handler has returned.
    if (!finished_) return status;
    release();
    return *finished_;
  }

 private:
  // Doesn't lock, because finish and handler_returns call it with the mutex held and std::mutex
  // can't be taken twice. The exchange leaves null behind, so the destructor's call after an
  // earlier release does nothing.
  void release() {
    if (cl_) g_object_unref(std::exchange(cl_, nullptr));
  }
  std::mutex mutex_;
  GApplicationCommandLine* cl_;
  bool in_handler_ = true;
  std::optional<int> finished_;
};

// Runs for this process's own launch and again for each later launch that GLib forwards to it. The
// first run also opens the configured windows, before the command line is handed on, so that
// on_command_line finds them there.
gint on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cl);
  bool remote = g_application_command_line_get_is_remote(cl);
  if (!impl->ready) {
    impl->ready = true;
    for (const auto& w : impl->options.windows) impl->create_window(w);
    if (impl->options.on_ready) impl->options.on_ready();
  }
  if (!impl->options.on_command_line) return 0;
  try {
    // Only a forwarded launch has another process to hold, so the callback gets a null answer for
    // the local one.
    auto answer = remote ? std::make_shared<RemoteAnswer>(cl) : nullptr;
    int status = impl->options.on_command_line(args, cwd ? cwd : "", remote, answer);
    return answer ? answer->handler_returns(status) : status;
  } catch (const std::exception& e) {
    logger()->error("handling a command line failed: {}", e.what());
    return 1;
  }
}

}  // namespace

Desktop::Desktop(DesktopOptions options) : impl_(std::make_unique<Impl>(this, std::move(options))) {}

// The timers go first: they point to Window objects that are freed along with `impl_`. The context
// and the application are null if run was never called.
Desktop::~Desktop() {
  for (auto& w : impl_->windows)
    if (w->leave_source) g_source_remove(w->leave_source);
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->app) g_object_unref(impl_->app);
}

int Desktop::run(int argc, char** argv) {
  assert_window_thread();  // the one that made the window layer
  auto flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  // Under automation the application is never unique; otherwise a test run could hand its command
  // line to an instance that is already open and exit.
  if (!impl_->options.unique || impl_->options.automation) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  impl_->app = gtk_application_new(impl_->options.application_id.c_str(), flags);
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(on_command_line), impl_.get());
  g_signal_connect(impl_->app, "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->setup_context();
                     const auto& icon = impl->options.icon_rgba;
                     // The icon has to be exactly 32 by 32 RGBA, 4096 bytes. Any other size, empty
                     // included, leaves the default icon alone.
                     if (icon.size() == 32 * 32 * 4) {
                       // The pixbuf uses the bytes in place, so it gets its own copy, which its
                       // callback frees.
                       auto* copy = static_cast<guchar*>(g_memdup2(icon.data(), icon.size()));
                       GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
                           copy, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, [](guchar* p, gpointer) { g_free(p); },
                           nullptr);
                       gtk_window_set_default_icon(pixbuf);
                       g_object_unref(pixbuf);
                     }
                   }),
                   impl_.get());
  return g_application_run(G_APPLICATION(impl_->app), argc, argv);
}

// Posted, so it may be called from any thread and runs after the jobs already queued. The widgets
// are collected first because each destroy erases an entry from `windows` through on_destroy,
// which would break a loop over that list. No delete-event is sent, so on_close_requested can't
// hold the quit up.
void Desktop::quit() {
  post([this] {
    for (auto& w : std::vector<GtkWidget*>([&] {
           std::vector<GtkWidget*> all;
           for (auto& w : impl_->windows) all.push_back(w->window);
           return all;
         }()))
      gtk_widget_destroy(w);
    if (impl_->app) g_application_quit(G_APPLICATION(impl_->app));
  });
}

void Desktop::post(std::function<void()> job) { impl_->post(std::move(job)); }

// The window list is read when the job runs, not at the call: a window opened in between gets the
// event, and a closed one doesn't.
void Desktop::emit(std::string name, std::string payload_json) {
  impl_->post([impl = impl_.get(), name = std::move(name), payload = std::move(payload_json)] {
    std::string script = event_script(name, payload);
    for (auto& w : impl->windows) impl->run_script(*w, script);
  });
}

void Desktop::emit_latest(std::string name, Payload payload) {
  impl_->deliveries.latest(std::move(name), std::move(payload));
}

// This and the calls below work on the window list directly. It has no lock, which is why each
// asserts the window thread first; other threads go through post.
bool Desktop::create_window(const WindowOptions& options) {
  assert_window_thread();
  return impl_->create_window(options);
}
bool Desktop::has_window(std::string_view label) const {
  assert_window_thread();
  return impl_->find(label) != nullptr;
}
bool Desktop::is_visible(std::string_view label) const {
  assert_window_thread();
  Window* w = impl_->find(label);
  return w && gtk_widget_get_visible(w->window);
}
// Covers each way of being out of sight: minimised, hidden, or behind other windows.
void Desktop::show(std::string_view label) {
  assert_window_thread();
  if (Window* w = impl_->find(label)) {
    gtk_window_deiconify(GTK_WINDOW(w->window));
    gtk_widget_show(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
  }
}
void Desktop::hide(std::string_view label) {
  assert_window_thread();
  if (Window* w = impl_->find(label)) gtk_widget_hide(w->window);
}
// Unlike the user's close button, this doesn't ask on_close_requested.
void Desktop::close(std::string_view label) {
  assert_window_thread();
  if (Window* w = impl_->find(label)) gtk_widget_destroy(w->window);
}
std::vector<std::string> Desktop::labels() const {
  assert_window_thread();
  std::vector<std::string> out;
  for (auto& w : impl_->windows) out.push_back(w->label);
  return out;
}
// The pointer is the GtkWidget itself, borrowed: it is good only until the window is destroyed.
void* Desktop::native_window(std::string_view label) const {
  assert_window_thread();
  Window* w = impl_->find(label);
  return w ? w->window : nullptr;
}

void Desktop::evaluate(std::string_view label, const std::string& script) {
  assert_window_thread();
  if (Window* w = impl_->find(label)) impl_->run_script(*w, script);
}

// `done` gets an empty string on success and the reason otherwise. With no such window it is
// called before snapshot returns, else from the main loop once the picture is written.
void Desktop::snapshot(std::string_view label, std::string path, std::function<void(std::string)> done) {
  assert_window_thread();
  Window* w = impl_->find(label);
  if (!w) return done("no window " + std::string(label));
  struct Job {
    std::string path;
    std::function<void(std::string)> done;
  };
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          // Copied before the error that owns the message is freed.
          std::string why = error ? error->message : "no picture";
          if (error) g_error_free(error);
          return job->done(why);
        }
        auto status = cairo_surface_write_to_png(surface, job->path.c_str());
        cairo_surface_destroy(surface);
        job->done(status == CAIRO_STATUS_SUCCESS ? "" : cairo_status_to_string(status));
      },
      new Job{std::move(path), std::move(done)});
}

void Desktop::deliver_drop(std::string_view label, const std::vector<std::string>& uris, double x, double y) {
  assert_window_thread();
  if (Window* w = impl_->find(label)) drop(*w, uris, x, y);
}

AssetScope& Desktop::asset_scope() { return impl_->scope; }
Bridge& Desktop::bridge() { return impl_->bridge; }

}  // namespace narv::desktop
