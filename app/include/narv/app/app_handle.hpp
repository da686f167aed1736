#pragma once
// What the application state and the commands need of the window layer, and nothing more:
// events to every page, the windows by label, desktop notifications, the opener, the clipboard
// and what the save dialogs granted. The window layer implements it; tests use a recording fake.
// Every call may come from any thread and must not block for long; failures come back as the
// sentence to show, never as exceptions.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "narv/platform/json_pieces.hpp"

namespace narv::app {

// A stream into one page (a channel argument of a command). Messages arrive in the order sent.
class Channel {
 public:
  virtual ~Channel() = default;
  // `json`: one JSON value. False when the page is gone; the sender goes on regardless.
  virtual bool send(std::string json) = 0;
};

// The status line and icon of the tray, read without building a whole snapshot.
struct TrayStatus {
  std::optional<std::string> activity;
  bool signed_in = false;            // an account is loaded
  std::optional<std::string> email;  // of that account
  bool anonymous = false;
  bool busy = false;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends one event to the pages of every window; `payload` is one JSON value. Failures are
  // dropped.
  virtual void emit(std::string_view event, std::string payload) = 0;
  // Sends an event whose newest payload supersedes every earlier one: a page may skip the
  // payloads that were overtaken while it was busy, but always ends on the newest. `payload` is
  // asked for the payload when a page is ready for it, perhaps never; it must give the same
  // value on every call, and may throw. The pieces a page already holds need not travel again.
  // Unless a handle does better, the whole payload goes out at once, as by `emit`.
  using LatestPayload = std::function<std::shared_ptr<const json::PiecedText>()>;
  virtual void emit_latest(std::string_view event, LatestPayload payload) { emit(event, payload()->joined()); }

  // Windows by label ("main", "drop").
  virtual bool has_window(std::string_view label) = 0;
  // None when the window is missing or its focus cannot be read.
  virtual std::optional<bool> is_focused(std::string_view label) = 0;
  // Unminimises, shows and focuses the main window; nothing when it does not exist.
  virtual void show_main() = 0;
  // Shows the drop window when hidden (made on first use), hides it when shown.
  virtual void toggle_drop() = 0;

  // A desktop notification; failures are dropped.
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // The tray's status line and icon, when there is a tray.
  virtual void refresh_tray(const TrayStatus& status) = 0;

  // The opener. Each gives none on success, else the failure's sentence. open_path never starts
  // a program, a script or a launcher: it refuses those with the sentence of shell::kNotOpened.
  virtual std::optional<std::string> open_url(const std::string& url) = 0;
  virtual std::optional<std::string> reveal(const std::filesystem::path& path) = 0;
  virtual std::optional<std::string> open_path(const std::filesystem::path& path) = 0;

  // The regular clipboard (not the primary selection). set gives none or the failure's
  // sentence; text gives none when the clipboard holds no text or cannot be read.
  virtual std::optional<std::string> set_clipboard_text(const std::string& text) = 0;
  virtual std::optional<std::string> clipboard_text() = 0;

  // Whether the user picked `path` as the target of a save dialog during this run. Pages may
  // only write where the user said so.
  virtual bool chosen_for_saving(const std::filesystem::path& path) = 0;

  // Work the command line started (a run) holds the program while it goes. Without a tray, a
  // program that shows no window has nothing left to quit it by: once the last held work is
  // done and its notifications have gone out, it ends. Nothing by default.
  virtual void hold_open() {}
  virtual void let_close() {}
};

}  // namespace narv::app
