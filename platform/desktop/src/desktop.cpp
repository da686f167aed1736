#include "narv/desktop/desktop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "narv/desktop/drawing.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/runtime.hpp"

namespace narv::desktop {

namespace {

using nlohmann::json;

// The module's logger, with the same sinks as every other module's (the console's error output
// and the log file), so that what the window refuses or fails at is in the log.
std::shared_ptr<spdlog::logger> logger() {
  static auto log = narv::log::get("platform::desktop");
  return log;
}

template <class T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};

}  // namespace

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    if (uri.empty() || uri[0] == '#') continue;
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path) {
      out.emplace_back(path);
      g_free(path);
    }
  }
  return out;
}

// A superseding event's way to one page.
struct Delivery {
  bool in_flight = false;
  std::uint64_t delivered = 0;  // the newest payload the page got, or need not get
  // Shared with the task that writes the scripts; only one such task runs at a time (in flight).
  std::shared_ptr<PiecedDelivery> pieces = std::make_shared<PiecedDelivery>();
};

struct Window {
  Desktop::Impl* impl = nullptr;
  std::uint64_t id = 0;  // never reused, unlike the label
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::string> drag_paths;
  bool drag_known = false;   // the paths of the current drag are in drag_paths
  bool dropping = false;     // the data asked for belongs to a drop
  bool entered = false;
  guint leave_source = 0;
  std::map<std::string, Delivery> deliveries;  // by event name
};

// The framework's own commands ("plugin:…") that the pages use.
class FrameworkCommands : public CommandHandler {
 public:
  explicit FrameworkCommands(Desktop::Impl& impl) : impl_(impl) {}
  bool handle(Call& call) override;

 private:
  Desktop::Impl& impl_;
  std::uint64_t next_listener_ = 1;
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

  // The newest payload of each superseding event, numbered in the order sent.
  struct Newest {
    Desktop::Payload make;
    std::uint64_t serial = 0;
    std::shared_ptr<const narv::json::PiecedText> made;
  };
  std::mutex newest_mutex;
  std::map<std::string, Newest> newest;

  Impl(Desktop* d, DesktopOptions o)
      : self(d),
        options(std::move(o)),
        scope(options.asset_scope, g_get_home_dir()),
        bridge([this](std::function<void()> job) { post(std::move(job)); }, options.gate) {
    bridge.set_handler(options.handler);
    bridge.set_framework(&framework);
    if (!options.dialogs) options.dialogs = native_dialogs();
  }

  // One idle source drains a FIFO queue, so jobs run in exactly the order posted, whichever
  // thread posted them (g_main_context_invoke would run a job from the window thread at once,
  // ahead of jobs queued earlier).
  void post(std::function<void()> job) {
    bool schedule = false;
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(job));
      if (!scheduled) schedule = scheduled = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  }
  static gboolean drain(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(impl->queue_mutex);
      jobs.swap(impl->queue);
      impl->scheduled = false;
    }
    for (auto& job : jobs) {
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

  Window* find(std::string_view label) const {
    for (const auto& w : windows)
      if (w->label == label) return w.get();
    return nullptr;
  }
  Window* find(std::uint64_t id) const {
    for (const auto& w : windows)
      if (w->id == id) return w.get();
    return nullptr;
  }

  void latest(std::string name, Desktop::Payload make) {
    {
      std::lock_guard lock(newest_mutex);
      auto& n = newest[name];
      n.make = std::move(make);
      n.made.reset();
      ++n.serial;
    }
    post([this, name = std::move(name)] { deliver_newest(name); });
  }
  // Writing the scripts that carry a payload, away from the window's thread; stopped before the
  // windows go.
  narv::runtime::TaskGroup writing;

  ~Impl() { writing.stop_and_join(); }

  void deliver_newest(const std::string& name);
  // What follows the last of a series of scripts: its window (none when it went) and outcome.
  using AfterScripts = std::function<void(Window*, GAsyncResult*)>;
  // Scripts to one window, sent in order, a few at a time; given at once, or one by one as they
  // are made.
  struct Series {
    // Scripts on their way to the page or in it at once: the next one waits in the page's queue
    // while one runs, so the page does not sit idle for the way back of one's outcome and the way
    // there of the next (40-70 ms a script while the page drew a batch, whatever its size).
    static constexpr int kAtOnce = 2;
    Impl* impl;
    std::uint64_t window;
    std::deque<std::string> waiting;
    bool complete;  // the last script has been given
    int in_page;    // scripts sent whose outcome has not come back
    bool ended;     // `after` has run
    AfterScripts after;
  };
  void give(const std::shared_ptr<Series>& series, std::string script, bool last);
  void send_next(const std::shared_ptr<Series>& series);
  void send_scripts(std::uint64_t window, std::vector<std::string> scripts, AfterScripts after);
  void delivered(Window* w, const std::string& name, std::uint64_t serial, GAsyncResult* result);

  // A reply too large for one task of the page goes as scripts, a part of it each; the call is
  // answered once the page holds it all. Replies and the keys of their parts are numbered on the
  // window thread.
  std::uint64_t next_reply = 1;
  std::uint64_t next_part_key = 1;
  void answer_in_pieces(std::uint64_t window, std::string envelope, std::function<void(std::string)> answer);

  void run_script(Window& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  void page_event(Window& w, std::string_view name, const json& payload) {
    run_script(w, event_script(name, payload.dump(-1, ' ', false, json::error_handler_t::replace)));
  }

  void setup_context();
  WebKitWebView* make_view(Window& w);
  bool create_window(const WindowOptions& o);
  void setup_drops(Window& w);
  void drag_event(Window& w, const char* name, double x, double y, bool with_paths);
};

// ---- schemes ---------------------------------------------------------------------------------

namespace {

void finish(WebKitURISchemeRequest* request, int status, const std::string& type, GBytes* body,
            const std::string& policy) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // WebKit does not hand the content type it was given to the page's fetch; the header does.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  try {
    PageResponse r = serve_page(*impl->options.pages, path ? path : "/", impl->options.policy);
    auto* heap = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    finish(request, r.status, r.content_type, bytes, r.policy);
    g_bytes_unref(bytes);
  } catch (const std::exception& e) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = impl->scope.resolve(path ? path : "");
  if (!file) {
    GBytes* body = g_bytes_new_static("forbidden", 9);
    finish(request, 403, "text/plain", body, "");
    g_bytes_unref(body);
    return;
  }
  GFile* gfile = g_file_new_for_path(file->c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(gfile, nullptr, &error);
  GFileInfo* info = stream ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)
                           : nullptr;
  if (!stream) {
    GBytes* body = g_bytes_new_static("not found", 9);
    finish(request, 404, "text/plain", body, "");
    g_bytes_unref(body);
    if (error) g_error_free(error);
    g_object_unref(gfile);
    return;
  }
  gint64 size = info ? g_file_info_get_size(info) : -1;
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(file->c_str(), nullptr, 0, &uncertain);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime ? mime : "application/octet-stream");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_free(mime);
  g_free(type);
  if (info) g_object_unref(info);
  g_object_unref(stream);
  g_object_unref(gfile);
}

// ---- bridge ----------------------------------------------------------------------------------

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Desktop::Impl* impl = w->impl;
  std::string text;
  if (jsc_value_is_string(message)) {
    gchar* s = jsc_value_to_string(message);
    text = s;
    g_free(s);
  }
  const char* uri = webkit_web_view_get_uri(w->view);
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
    if (envelope.size() <= PiecedDelivery::kScriptBytes) return give(envelope);
    impl->answer_in_pieces(window, std::move(envelope), give);
  };
  std::string label = w->label;
  auto to_page = [impl, label](std::string script) {
    if (Window* target = impl->find(label)) impl->run_script(*target, script);
  };
  impl->bridge.receive(label, uri ? uri : "", text, std::move(answer), std::move(to_page));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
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
  bool elsewhere = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  bool external_scheme = u.starts_with("http:") || u.starts_with("https:") || u.starts_with("mailto:") || u.starts_with("tel:");
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_get_mouse_button(action) == 1 && !(modifiers & (GDK_META_MASK | GDK_MOD1_MASK)) &&
      elsewhere && external_scheme) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(u).c_str(), nullptr, &error))
      logger()->info("couldn't open a link: {}", error ? error->message : "no handler");
    if (error) g_error_free(error);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Only our own pages are shown; anything else (a dropped file's file:// address, a link, a new
  // window) is refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_page(u) || u == "about:blank")) {
    webkit_policy_decision_use(decision);
  } else {
    if (!u.empty()) logger()->info("refused to open {}", std::string(u.substr(0, 200)));
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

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

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
    if ((*it)->window == widget) {
      if ((*it)->leave_source) g_source_remove((*it)->leave_source);
      impl->windows.erase(it);
      break;
    }
  }
}

gboolean on_view_close(WebKitWebView* view, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
  return TRUE;
}

// ---- drops -----------------------------------------------------------------------------------

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->leave_source) {
    g_source_remove(w->leave_source);
    w->leave_source = 0;
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  if (!w->drag_known) {
    w->dropping = false;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (w->entered) {
    w->impl->drag_event(*w, "drag-over", x, y, false);
  }
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // GTK sends a leave just before a drop: wait a moment to see which it is.
  if (w->leave_source) g_source_remove(w->leave_source);
  w->leave_source = g_timeout_add(
      100,
      [](gpointer d) -> gboolean {
        auto* win = static_cast<Window*>(d);
        win->leave_source = 0;
        if (win->entered) win->impl->drag_event(*win, "drag-leave", 0, 0, false);
        win->entered = false;
        win->drag_known = false;
        win->drag_paths.clear();
        return G_SOURCE_REMOVE;
      },
      w);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->leave_source) {
    g_source_remove(w->leave_source);
    w->leave_source = 0;
  }
  w->dropping = true;
  g_object_set_data(G_OBJECT(ctx), "narv-x", GINT_TO_POINTER(x));
  g_object_set_data(G_OBJECT(ctx), "narv-y", GINT_TO_POINTER(y));
  gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget*, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* selection, guint, guint time,
                  gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  if (!w->dropping) {
    w->drag_paths = paths_from_uris(uris);
    w->drag_known = true;
    w->entered = true;
    w->impl->drag_event(*w, "drag-enter", x, y, true);
    return;
  }
  double dx = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(ctx), "narv-x"));
  double dy = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(ctx), "narv-y"));
  w->drag_paths = paths_from_uris(uris);
  for (const auto& p : w->drag_paths) w->impl->scope.admit(p);
  w->impl->drag_event(*w, "drag-drop", dx, dy, true);
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  w->dropping = false;
  w->drag_known = false;
  w->entered = false;
  w->drag_paths.clear();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

}  // namespace

// Window thread: the newest payload of `name` to every window whose page is ready for one. The
// payload is written and its scripts made on a task: tens of megabytes of a batch's texts held
// the window's thread for hundreds of milliseconds, and with it the page's frames.
void Desktop::Impl::deliver_newest(const std::string& name) {
  Desktop::Payload make;
  std::uint64_t serial = 0;
  std::shared_ptr<const narv::json::PiecedText> made;
  {
    std::lock_guard lock(newest_mutex);
    auto it = newest.find(name);
    if (it == newest.end()) return;
    make = it->second.make;
    serial = it->second.serial;
    made = it->second.made;
  }
  for (const auto& w : windows) {
    Delivery& d = w->deliveries[name];
    if (d.in_flight || d.delivered >= serial) continue;
    d.in_flight = true;
    writing.post(narv::runtime::Runtime::shared().tasks(),
                 [this, window = w->id, name, serial, make, made, pieces = d.pieces](std::stop_token) mutable {
                   if (!made) {
                     try {
                       made = make();
                     } catch (const std::exception& e) {
                       logger()->warn("couldn't write the event {}: {}", name, e.what());
                       made.reset();
                     }
                     if (made) {
                       std::lock_guard lock(newest_mutex);
                       if (auto& n = newest[name]; n.serial == serial) n.made = made;
                     }
                   }
                   // No payload: no scripts, and the page need not get this one.
                   std::vector<std::string> scripts;
                   if (made) scripts = pieces->scripts(name, *made);
                   post([this, window, name, serial, scripts = std::move(scripts)]() mutable {
                     if (!scripts.empty()) {
                       send_scripts(window, std::move(scripts), [this, name, serial](Window* w, GAsyncResult* result) {
                         delivered(w, name, serial, result);
                       });
                     } else if (Window* w = find(window)) {
                       Delivery& d = w->deliveries[name];
                       d.in_flight = false;
                       d.delivered = serial;
                       deliver_newest(name);
                     }
                   });
                 });
  }
}

// Window thread: each script is a task of its own in the page, between which it draws and runs its
// timers; the page runs them, and gives their outcomes, in the order they were sent.
void Desktop::Impl::give(const std::shared_ptr<Series>& series, std::string script, bool last) {
  if (series->ended) return;
  series->waiting.push_back(std::move(script));
  series->complete = last;
  send_next(series);
}

void Desktop::Impl::send_next(const std::shared_ptr<Series>& series) {
  if (series->in_page >= Series::kAtOnce || series->ended || series->waiting.empty()) return;
  Window* w = find(series->window);
  if (!w) {
    series->ended = true;
    series->waiting.clear();
    series->after(nullptr, nullptr);
    return;
  }
  ++series->in_page;
  // The webview copies the script when called: the copy here goes at once.
  std::string script = std::move(series->waiting.front());
  series->waiting.pop_front();
  webkit_web_view_evaluate_javascript(
      w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Series>> held(static_cast<std::shared_ptr<Series>*>(data));
        Series& s = **held;
        --s.in_page;
        // The last script's outcome comes last, and is the series' (it says whether the page
        // lacked a piece). One still on its way when its window went ends as its series did.
        if (!s.ended && s.complete && s.waiting.empty() && s.in_page == 0) {
          s.ended = true;
          s.after(s.impl->find(s.window), result);
          return;
        }
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(value);
        if (error) g_error_free(error);
        s.impl->send_next(*held);
      },
      new std::shared_ptr<Series>(series));
}

void Desktop::Impl::send_scripts(std::uint64_t window, std::vector<std::string> scripts, AfterScripts after) {
  auto series = std::make_shared<Series>(Series{this, window, {}, false, 0, false, std::move(after)});
  for (std::size_t i = 0; i < scripts.size(); ++i) give(series, std::move(scripts[i]), i + 1 == scripts.size());
}

void Desktop::Impl::delivered(Window* w, const std::string& name, std::uint64_t serial, GAsyncResult* result) {
  if (!w) return;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(w->view, result, &error);
  Delivery& d = w->deliveries[name];
  d.in_flight = false;
  if (value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value)) {
    d.pieces->applied();
    d.delivered = serial;
  } else {
    d.pieces->forget();
    // A page that lacked a piece gets the newest again, whole; one without a bridge asks for
    // the state itself when it starts.
    bool lacked = value && jsc_value_is_boolean(value);
    d.delivered = lacked ? 0 : serial;
  }
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  deliver_newest(name);
}

// Window thread. The scripts are made on a task, as an event's are: cutting and writing tens of
// megabytes would hold the window's thread. Each goes as soon as it is made.
void Desktop::Impl::answer_in_pieces(std::uint64_t window, std::string envelope,
                                     std::function<void(std::string)> answer) {
  std::string name = "reply:" + std::to_string(next_reply++);
  const std::uint64_t first_key = next_part_key;
  next_part_key += ReplyScripts::most_parts(envelope.size());
  // Whatever became of the scripts, the call is answered: a page that lost the reply (it went
  // meanwhile) finds none under the name and says so.
  auto series = std::make_shared<Series>(Series{this, window, {}, false, 0, false,
                                                [small = ReplyScripts::answer(name), answer](Window* w, GAsyncResult* result) {
                                                  if (w) {
                                                    GError* error = nullptr;
                                                    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(w->view, result, &error))
                                                      g_object_unref(value);
                                                    if (error) g_error_free(error);
                                                  }
                                                  answer(small);
                                                }});
  writing.post(narv::runtime::Runtime::shared().tasks(),
               [this, series, name = std::move(name), envelope = std::move(envelope), first_key](std::stop_token stop) mutable {
                 ReplyScripts scripts(std::move(name), std::move(envelope), first_key);
                 for (auto script = scripts.next(); script && !stop.stop_requested();) {
                   auto following = scripts.next();
                   post([this, series, script = std::move(*script), last = !following]() mutable {
                     give(series, std::move(script), last);
                   });
                   script = std::move(following);
                 }
               });
}

void Desktop::Impl::drag_event(Window& w, const char* name, double x, double y, bool with_paths) {
  json payload = json::object();
  if (with_paths) payload["paths"] = w.drag_paths;
  payload["position"] = {{"x", x}, {"y", y}};
  page_event(w, name, payload);
}

void Desktop::Impl::setup_drops(Window& w) {
  // WebKit would open a dropped file as a page and keeps its paths from the page; the window
  // takes the drop instead and tells the page.
  gtk_drag_dest_unset(GTK_WIDGET(w.view));
  static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_dest_set(w.window, GtkDestDefaults(0), targets, 1, GDK_ACTION_COPY);
  g_signal_connect(w.window, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(w.window, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(w.window, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  g_signal_connect(w.window, "drag-data-received", G_CALLBACK(on_drag_data), &w);
}

void Desktop::Impl::setup_context() {
  context = webkit_web_context_new();
  // Our pages are local and one page each: a browser's caches of pages and resources seen before
  // would only hold memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* security = webkit_web_context_get_security_manager(context);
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
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                            "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (drawing == Drawing::Direct)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     if (event == WEBKIT_LOAD_FINISHED && win->impl->options.on_page_loaded)
                       win->impl->options.on_page_loaded(win->label);
                   }),
                   &w);
  return view;
}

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
  if (o.drag_drop_enabled)
    setup_drops(*w);
  else
    gtk_drag_dest_unset(GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), this);
  std::string url = o.url;
  // The boot page answers every route; opened as itself, the router would look for a route
  // "/index.html", so it is opened under "/".
  if (url == "index.html" || url == "/index.html") url = "/";
  if (!url.starts_with("app://")) url = "app://localhost/" + (url.starts_with('/') ? url.substr(1) : url);
  webkit_web_view_load_uri(w->view, url.c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  if (o.visible) gtk_widget_show(w->window);
  windows.push_back(std::move(w));
  return true;
}

namespace {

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
  std::sscanf(impl->options.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, guint64(major), guint64(minor), guint64(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), impl);
}

}  // namespace

// ---- framework commands -----------------------------------------------------------------------

bool FrameworkCommands::handle(Call& call) {
  const std::string& c = call.command;
  json args = json::parse(call.args, nullptr, false);
  if (args.is_discarded() || !args.is_object()) args = json::object();
  auto text = [](const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (c == "plugin:event|listen") {
    call.reply.ok(std::to_string(next_listener_++));
    return true;
  }
  if (c == "plugin:event|unlisten") {
    call.reply.ok("null");
    return true;
  }
  if (c == "plugin:event|emit" || c == "plugin:event|emit_to") {
    auto payload = args.contains("payload") ? args["payload"] : json();
    impl_.self->emit(text(args, "event"), payload.dump(-1, ' ', false, json::error_handler_t::replace));
    call.reply.ok("null");
    return true;
  }
  if (c == "plugin:app|version") {
    call.reply.ok(json(impl_.options.version).dump());
    return true;
  }
  if (c == "plugin:app|name") {
    call.reply.ok(json(impl_.options.name).dump());
    return true;
  }
  if (c == "plugin:app|identifier") {
    call.reply.ok(json(impl_.options.application_id).dump());
    return true;
  }
  if (c == "plugin:window|internal_toggle_maximize") {
    if (Window* w = impl_.find(call.window)) {
      GtkWindow* win = GTK_WINDOW(w->window);
      if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
    }
    call.reply.ok("null");
    return true;
  }
  if (c.starts_with("plugin:autostart|")) {
    auto& a = impl_.options.autostart;
    if (!a) {
      call.reply.fail("Starting at log-in is not available");
      return true;
    }
    try {
      if (c == "plugin:autostart|is_enabled") {
        call.reply.ok(a->is_enabled() ? "true" : "false");
      } else if (c == "plugin:autostart|enable") {
        a->enable();
        call.reply.ok("null");
      } else if (c == "plugin:autostart|disable") {
        a->disable();
        call.reply.ok("null");
      } else {
        return false;
      }
    } catch (const std::exception& e) {
      call.reply.fail(e.what());
    }
    return true;
  }
  if (c == "plugin:dialog|open" || c == "plugin:dialog|save" || c == "plugin:dialog|message") {
    json o = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    void* parent = impl_.self->native_window(call.window);
    Reply reply = call.reply;
    Desktop::Impl* impl = &impl_;
    if (c == "plugin:dialog|message") {
      call.reply.ok("null");
    } else if (c == "plugin:dialog|open") {
      OpenOptions opts;
      opts.directory = o.value("directory", false);
      opts.multiple = o.value("multiple", false);
      opts.title = text(o, "title");
      if (o.contains("filters") && o["filters"].is_array())
        for (const auto& f : o["filters"]) {
          FileFilter filter{text(f, "name"), {}};
          if (f.contains("extensions") && f["extensions"].is_array())
            for (const auto& e : f["extensions"])
              if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
          opts.filters.push_back(std::move(filter));
        }
      bool multiple = opts.multiple;
      impl_.options.dialogs->open(parent, opts, [reply, impl, multiple](Chosen chosen) {
        if (!chosen || chosen->empty()) return reply.ok("null");
        for (const auto& p : *chosen) impl->scope.admit(p);
        reply.ok(multiple ? json(*chosen).dump() : json(chosen->front()).dump());
      });
    } else {
      SaveOptions opts;
      opts.default_path = text(o, "defaultPath");
      opts.title = text(o, "title");
      impl_.options.dialogs->save(parent, opts, [reply, impl](std::optional<std::string> chosen) {
        if (!chosen) return reply.ok("null");
        impl->scope.admit(*chosen);
        reply.ok(json(*chosen).dump());
      });
    }
    return true;
  }
  return false;
}

// ---- Desktop ----------------------------------------------------------------------------------

namespace {

// A second launch waiting for its answer: the command line object keeps its process waiting
// until the last reference goes, when it exits with the status set last. GLib sets the status the
// handler returns once it has returned, so an answer finished before that is handed back as the
// handler's own.
class RemoteAnswer final : public LaunchAnswer {
 public:
  explicit RemoteAnswer(GApplicationCommandLine* cl) : cl_(G_APPLICATION_COMMAND_LINE(g_object_ref(cl))) {}
  ~RemoteAnswer() override { release(); }
  void say(std::string_view line) override {
    std::lock_guard lock(mutex_);
    if (cl_) g_application_command_line_printerr(cl_, "%s\n", std::string(line).c_str());
  }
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
    if (!finished_) return status;
    release();
    return *finished_;
  }

 private:
  void release() {
    if (cl_) g_object_unref(std::exchange(cl_, nullptr));
  }
  std::mutex mutex_;
  GApplicationCommandLine* cl_;
  bool in_handler_ = true;
  std::optional<int> finished_;
};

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

Desktop::~Desktop() {
  for (auto& w : impl_->windows)
    if (w->leave_source) g_source_remove(w->leave_source);
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->app) g_object_unref(impl_->app);
}

int Desktop::run(int argc, char** argv) {
  auto flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!impl_->options.unique || impl_->options.automation) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  impl_->app = gtk_application_new(impl_->options.application_id.c_str(), flags);
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(on_command_line), impl_.get());
  g_signal_connect(impl_->app, "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->setup_context();
                     const auto& icon = impl->options.icon_rgba;
                     if (icon.size() == 32 * 32 * 4) {
                       auto* copy = static_cast<guchar*>(g_memdup2(icon.data(), icon.size()));
                       GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
                           copy, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                           [](guchar* p, gpointer) { g_free(p); }, nullptr);
                       gtk_window_set_default_icon(pixbuf);
                       g_object_unref(pixbuf);
                     }
                   }),
                   impl_.get());
  return g_application_run(G_APPLICATION(impl_->app), argc, argv);
}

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

void Desktop::emit(std::string name, std::string payload_json) {
  impl_->post([impl = impl_.get(), name = std::move(name), payload = std::move(payload_json)] {
    std::string script = event_script(name, payload);
    for (auto& w : impl->windows) impl->run_script(*w, script);
  });
}

void Desktop::emit_latest(std::string name, Payload payload) { impl_->latest(std::move(name), std::move(payload)); }

bool Desktop::create_window(const WindowOptions& options) { return impl_->create_window(options); }
bool Desktop::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }
bool Desktop::is_visible(std::string_view label) const {
  Window* w = impl_->find(label);
  return w && gtk_widget_get_visible(w->window);
}
void Desktop::show(std::string_view label) {
  if (Window* w = impl_->find(label)) {
    gtk_window_deiconify(GTK_WINDOW(w->window));
    gtk_widget_show(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
  }
}
void Desktop::hide(std::string_view label) {
  if (Window* w = impl_->find(label)) gtk_widget_hide(w->window);
}
void Desktop::close(std::string_view label) {
  if (Window* w = impl_->find(label)) gtk_widget_destroy(w->window);
}
std::vector<std::string> Desktop::labels() const {
  std::vector<std::string> out;
  for (auto& w : impl_->windows) out.push_back(w->label);
  return out;
}
void* Desktop::native_window(std::string_view label) const {
  Window* w = impl_->find(label);
  return w ? w->window : nullptr;
}

void Desktop::evaluate(std::string_view label, const std::string& script) {
  if (Window* w = impl_->find(label)) impl_->run_script(*w, script);
}

void Desktop::snapshot(std::string_view label, std::string path, std::function<void(std::string)> done) {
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
  Window* w = impl_->find(label);
  if (!w) return;
  w->drag_paths = paths_from_uris(uris);
  impl_->drag_event(*w, "drag-enter", x, y, true);
  impl_->drag_event(*w, "drag-over", x, y, false);
  for (const auto& p : w->drag_paths) impl_->scope.admit(p);
  impl_->drag_event(*w, "drag-drop", x, y, true);
  w->drag_paths.clear();
}

AssetScope& Desktop::asset_scope() { return impl_->scope; }
Bridge& Desktop::bridge() { return impl_->bridge; }

}  // namespace narv::desktop
