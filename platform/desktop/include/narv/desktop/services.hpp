#pragma once
// Desktop services the shell uses: the log-in autostart entry, desktop notifications and the tray.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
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
  void enable() const;   // throws std::system_error naming the file
  void disable() const;  // no entry is fine
  const std::filesystem::path& entry() const { return entry_; }
  // The entry's text.
  std::string entry_text() const;

 private:
  std::filesystem::path entry_;
  std::string name_;
  std::vector<std::string> command_;
};

// Quotes one argument for an Exec= line of a desktop entry.
std::string quote_exec_argument(const std::string& argument);

// Desktop notifications through the session's notification service.
class Notifier {
 public:
  explicit Notifier(const std::string& app_name);
  ~Notifier();
  // Empty on success, else the reason it could not be shown.
  std::string show(const std::string& title, const std::string& body, const std::string& icon = "") const;
};

struct TrayItem {
  std::string label;
  std::function<void()> activate;  // runs on the window thread
};

// A status-area icon through the indicator library when the system has one (it is loaded at run
// time, so the program starts without it). `available()` is false when none could be loaded.
class Tray {
 public:
  Tray(const std::string& id, const std::string& icon_name, std::vector<TrayItem> items);
  ~Tray();
  bool available() const { return indicator_ != nullptr; }

 private:
  void* library_ = nullptr;
  void* indicator_ = nullptr;
  void* menu_ = nullptr;
  std::vector<std::unique_ptr<TrayItem>> items_;
};

}  // namespace narv::desktop
