#pragma once
// Desktop services the shell uses: the log-in autostart entry, desktop notifications and the tray.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace narv::desktop {

// Log-in autostart as an XDG autostart entry: "$XDG_CONFIG_HOME/autostart/<name>.desktop".
class Autostart {
 public:
  // `command`: the program and the launch arguments (quoted here as the entry format wants).
  Autostart(std::filesystem::path entry, std::string app_name, std::vector<std::string> command);
  // The entry of this program under the user's configuration folder.
  static std::filesystem::path default_entry(const std::string& executable_name);

  bool is_enabled() const;
  // Writes the entry once it reads back as the command. Throws std::invalid_argument for a
  // command holding a control character, std::runtime_error for one that would not read back,
  // std::system_error naming the file.
  void enable() const;
  void disable() const;  // no entry is fine
  // Rewrites an enabled entry that names another command (a moved application image); never
  // fails, and leaves an entry the desktop switched off as it is.
  void refresh() const;
  const std::filesystem::path& entry() const { return entry_; }
  // The entry's text. Throws std::invalid_argument for a command holding a control character.
  std::string entry_text() const;

 private:
  std::filesystem::path entry_;
  std::string name_;
  std::vector<std::string> command_;
};

// A notification's body as `text` reads: a server that announces "body-markup" reads the body
// as markup, so a file name's "<b>" or "<a href>" would be drawn; for it `&`, `<` and `>` are
// escaped. The title is plain text for every server.
std::string notification_body(std::string_view text, bool server_reads_markup);

// Desktop notifications through the session's notification service.
class Notifier {
 public:
  explicit Notifier(const std::string& app_name);
  ~Notifier();
  // Empty on success, else the reason it could not be shown. Both texts are shown as they are.
  std::string show(const std::string& title, const std::string& body, const std::string& icon = "") const;
};

// One entry of the tray's menu: an item with an id, or a separator.
struct TrayEntry {
  std::string id;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// A status-area icon through the indicator library when the system has one (it is loaded at run
// time, so the program starts without it). The constructor throws std::runtime_error with the
// reason when the icon cannot be built. Window thread only.
class Tray {
 public:
  // `icon`: a PNG file; `activated` gets the id of the chosen item, on the window thread.
  Tray(const std::string& id, const std::filesystem::path& icon, const std::string& tooltip,
       const std::vector<TrayEntry>& entries, std::function<void(const std::string& id)> activated);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Rewrites an item's text; false when there is no such item.
  bool set_label(const std::string& id, const std::string& text);
  void set_icon(const std::filesystem::path& icon);
  std::string label(const std::string& id) const;
  // Chooses an item as the user would (for tests and the automation switch).
  void activate(const std::string& id);

 private:
  void* library_ = nullptr;
  void* indicator_ = nullptr;
  void* menu_ = nullptr;
  std::function<void(const std::string&)> activated_;
  std::vector<std::pair<std::string, void*>> items_;  // id, GtkMenuItem
  std::vector<std::unique_ptr<std::string>> ids_;
};

}  // namespace narv::desktop
