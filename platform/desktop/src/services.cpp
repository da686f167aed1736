/*
 * Connects the application to desktop services: GTK's file choosers, the autostart entry,
 * libnotify notifications and an indicator in the tray. The four parts share no state.
 * NativeDialogs and Tray work on the window thread and answer through callbacks driven by GTK
 * signals; FakeDialogs takes the same calls but answers from queues filled beforehand. Autostart
 * keeps its state in a desktop entry file that it writes, compares and removes, and Notifier
 * reports a failed notification as text instead of throwing. Tray loads its indicator library at
 * run time, so the library is not needed until a Tray is built.
 */
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <cstdlib>
#include <stdexcept>

#include "narv/desktop/desktop_entry.hpp"
#include "narv/desktop/dialogs.hpp"
#include "narv/desktop/services.hpp"
#include "narv/desktop/window_thread.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/files.hpp"

namespace narv::desktop {

namespace fs = std::filesystem;

// ---- dialogs ----------------------------------------------------------------------------------

namespace {

// Each call makes its own chooser and returns at once; the chooser lives until its response has
// been handled in run.
class NativeDialogs : public Dialogs {
 public:
  void open(void* parent, const OpenOptions& o, std::function<void(Chosen)> done) override {
    assert_window_thread();
    auto* chooser = gtk_file_chooser_native_new(
        o.title.empty() ? nullptr : o.title.c_str(), parent ? GTK_WINDOW(parent) : nullptr,
        o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), o.multiple);
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions come without the dot: png becomes *.png.
      for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
      // The chooser takes over the new filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    run(chooser, [done = std::move(done)](GtkFileChooser* c, bool accepted) {
      if (!accepted) return done(std::nullopt);
      std::vector<std::string> paths;
      GSList* files = gtk_file_chooser_get_filenames(c);
      // The list and each name in it belong to the caller and are freed separately.
      for (GSList* i = files; i; i = i->next) {
        paths.emplace_back(static_cast<char*>(i->data));
        g_free(i->data);
      }
      g_slist_free(files);
      done(std::move(paths));
    });
  }

  void save(void* parent, const SaveOptions& o, std::function<void(std::optional<std::string>)> done) override {
    assert_window_thread();
    auto* chooser = gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(),
                                                parent ? GTK_WINDOW(parent) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!o.default_path.empty()) {
      // /home/a/x.txt opens /home/a with x.txt filled in; a bare x.txt sets only the name.
      fs::path p(o.default_path);
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), p.parent_path().c_str());
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), p.filename().c_str());
    }
    run(chooser, [done = std::move(done)](GtkFileChooser* c, bool accepted) {
      if (!accepted) return done(std::nullopt);
      // Null when the choice has no local path; done then gets nullopt, the same as for a
      // cancelled dialog.
      gchar* name = gtk_file_chooser_get_filename(c);
      std::optional<std::string> out;
      if (name) out = name;
      g_free(name);
      done(out);
    });
  }

 private:
  using Done = std::function<void(GtkFileChooser*, bool)>;
  // The chooser answers through its response signal, so the window thread never waits on it.
  static void run(GtkFileChooserNative* chooser, Done done) {
    // The dialog is shown without waiting for an answer, so the callback has to outlive this call
    // on the heap. The handler frees it and drops the chooser, and so counts on a single response
    // for each chooser.
    auto* held = new Done(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<Done> done(static_cast<Done*>(data));
                       (*done)(GTK_FILE_CHOOSER(d), response == GTK_RESPONSE_ACCEPT);
                       g_object_unref(d);
                     }),
                     held);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }
};

}  // namespace

std::unique_ptr<Dialogs> native_dialogs() { return std::make_unique<NativeDialogs>(); }

void FakeDialogs::answer_open(Chosen chosen) {
  std::lock_guard lock(mutex_);
  open_answers_.push_back(std::move(chosen));
}
void FakeDialogs::answer_save(std::optional<std::string> chosen) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(chosen));
}
std::vector<OpenOptions> FakeDialogs::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::vector<SaveOptions> FakeDialogs::saved() const {
  std::lock_guard lock(mutex_);
  return saved_;
}
// Unlike the native chooser, calls done before it returns. With no answer queued, the default
// Chosen reads as a cancelled dialog.
void FakeDialogs::open(void*, const OpenOptions& options, std::function<void(Chosen)> done) {
  Chosen answer;
  {
    std::lock_guard lock(mutex_);
    opened_.push_back(options);
    if (!open_answers_.empty()) {
      answer = std::move(open_answers_.front());
      open_answers_.pop_front();
    }
  }
  // Called outside the lock, so that done may open another dialog or queue an answer.
  done(std::move(answer));
}
void FakeDialogs::save(void*, const SaveOptions& options, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    saved_.push_back(options);
    if (!save_answers_.empty()) {
      answer = std::move(save_answers_.front());
      save_answers_.pop_front();
    }
  }
  done(std::move(answer));
}

// ---- autostart --------------------------------------------------------------------------------

Autostart::Autostart(fs::path entry, std::string app_name, std::vector<std::string> command)
    : entry_(std::move(entry)), name_(std::move(app_name)), command_(std::move(command)) {}

fs::path Autostart::default_entry(const std::string& executable_name) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of ~/.config, as the base directory
  // specification asks.
  fs::path base = config && *config == '/' ? fs::path(config) : fs::path(g_get_home_dir()) / ".config";
  return base / "autostart" / (executable_name + ".desktop");
}

// refresh compares this text with the file byte for byte, so anything that varies from call to
// call would make it rewrite the entry every time.
std::string Autostart::entry_text() const {
  std::string exec;
  for (const auto& a : command_) {
    if (!exec.empty()) exec += ' ';
    exec += exec_argument(a);
  }
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name_ + "\nComment=" + name_ +
         " at log-in\nExec=" + exec + "\nStartupNotify=false\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

bool Autostart::is_enabled() const {
  std::string text;
  if (platform::files::read_all(entry_, text)) return false;
  // A file that is there can still be switched off by its contents, so its presence alone does not
  // decide.
  return starts_at_log_in(text);
}

void Autostart::enable() const {
  auto text = entry_text();
  // Parses the Exec line back to hold it against command_ before any file is touched.
  require_read_back(read_exec(text, "Desktop Entry"), command_);
  platform::files::create_private_folders(entry_.parent_path());
  platform::files::replace(entry_, text, 0644);
}

void Autostart::refresh() const {
  platform::best_effort("the autostart entry stays as it was", [&] {
    std::string now;
    // An entry that is missing or switched off is left alone, so refreshing does not turn starting
    // at log-in on; a matching one is not rewritten.
    if (!is_enabled() || platform::files::read_all(entry_, now) || now == entry_text()) return;
    enable();
  });
}

void Autostart::disable() const {
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  fs::remove(entry_, ec);
  if (ec) throw std::system_error(ec, entry_.string());
}

// ---- notifications ----------------------------------------------------------------------------

Notifier::Notifier(const std::string& app_name) {
  // libnotify is initialised once for the process; a later Notifier keeps the first one's name.
  if (!notify_is_initted()) notify_init(app_name.c_str());
}
// Leaves libnotify initialised, since another Notifier may still use it.
Notifier::~Notifier() = default;

// For a server that reads markup, R&D is sent as R&amp;D, so that the text is not taken for
// markup; any other server would show the entity as it stands and gets the text unchanged.
std::string notification_body(std::string_view text, bool server_reads_markup) {
  if (!server_reads_markup) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {
// Asked at every notification: the server may have been replaced since the last one.
bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next)
    if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}
}  // namespace

// Returns an empty string when the notification was shown, otherwise the reason.
std::string Notifier::show(const std::string& title, const std::string& body, const std::string& icon) const {
  const std::string shown = notification_body(body, server_reads_markup());
  NotifyNotification* n = notify_notification_new(title.c_str(), shown.c_str(), icon.empty() ? nullptr : icon.c_str());
  GError* error = nullptr;
  bool ok = notify_notification_show(n, &error);
  std::string why;
  if (!ok) why = error ? error->message : "the notification service did not answer";
  if (error) g_error_free(error);
  g_object_unref(n);
  return why;
}

// ---- tray -------------------------------------------------------------------------------------

namespace {
using IndicatorNew = void* (*)(const char*, const char*, int);
using IndicatorSetMenu = void (*)(void*, GtkMenu*);
using IndicatorSetStatus = void (*)(void*, int);
using IndicatorSetIcon = void (*)(void*, const char*, const char*);
using IndicatorSetTitle = void (*)(void*, const char*);
}  // namespace

Tray::Tray(const std::string& id, const fs::path& icon, const std::string& tooltip,
           const std::vector<TrayEntry>& entries, std::function<void(const std::string&)> activated)
    : activated_(std::move(activated)) {
  assert_window_thread();
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"})
    if ((library_ = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
  if (!library_) throw std::runtime_error("the indicator library is not installed");
  auto make = reinterpret_cast<IndicatorNew>(dlsym(library_, "app_indicator_new"));
  auto set_menu = reinterpret_cast<IndicatorSetMenu>(dlsym(library_, "app_indicator_set_menu"));
  auto set_status = reinterpret_cast<IndicatorSetStatus>(dlsym(library_, "app_indicator_set_status"));
  auto set_title = reinterpret_cast<IndicatorSetTitle>(dlsym(library_, "app_indicator_set_title"));
  // set_title is not required: without it the tooltip is left out.
  if (!make || !set_menu || !set_status) throw std::runtime_error("the indicator library lacks its functions");
  GtkWidget* menu = gtk_menu_new();
  for (const auto& e : entries) {
    if (e.separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      // A separator has no entry in items_, so set_label and activate cannot reach it.
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(e.label.c_str());
    gtk_widget_set_sensitive(item, e.enabled);
    // The signal gets the string's address, so each id has its own allocation that stays put while
    // ids_ grows.
    ids_.push_back(std::make_unique<std::string>(e.id));
    // The handler finds its way back through this pointer, so the Tray must stay at one address
    // while the menu can act.
    g_object_set_data(G_OBJECT(item), "narv-tray", this);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer data) {
                       auto* tray = static_cast<Tray*>(g_object_get_data(G_OBJECT(it), "narv-tray"));
                       if (tray && tray->activated_) tray->activated_(*static_cast<std::string*>(data));
                     }),
                     ids_.back().get());
    items_.emplace_back(e.id, item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  // Turns the floating reference into one that menu_ owns; the menu keeps the items alive, which
  // items_ holds as bare pointers.
  menu_ = g_object_ref_sink(menu);
  indicator_ = make(id.c_str(), icon.c_str(), 0 /* application status */);
  if (!indicator_) throw std::runtime_error("the indicator could not be made");
  if (set_title) set_title(indicator_, tooltip.c_str());
  set_menu(indicator_, GTK_MENU(menu));
  set_status(indicator_, 1 /* active */);
}

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
  // The library stays loaded: its types are registered with GObject for the process's life.
}

bool Tray::set_label(const std::string& id, const std::string& text) {
  assert_window_thread();
  for (auto& [item_id, item] : items_)
    if (item_id == id) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
      return true;
    }
  return false;
}

std::string Tray::label(const std::string& id) const {
  assert_window_thread();
  for (const auto& [item_id, item] : items_)
    if (item_id == id) return gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return {};
}

void Tray::set_icon(const fs::path& icon) {
  assert_window_thread();
  // Looked up at each call and optional: without it the icon stays as it is.
  auto set = reinterpret_cast<IndicatorSetIcon>(dlsym(library_, "app_indicator_set_icon_full"));
  if (set && indicator_) set(indicator_, icon.c_str(), "File Narvalet");
}

// Sends the item's own activate signal, so the callback is reached the same way as by a click; a
// greyed-out item is passed over.
void Tray::activate(const std::string& id) {
  assert_window_thread();
  for (auto& [item_id, item] : items_)
    if (item_id == id && gtk_widget_get_sensitive(GTK_WIDGET(item))) gtk_menu_item_activate(GTK_MENU_ITEM(item));
}

}  // namespace narv::desktop
