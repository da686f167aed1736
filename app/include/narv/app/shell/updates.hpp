#pragma once
// Self-update of an application image: the feed is asked once per run, a newer version is
// downloaded, its minisign signature verified against the built-in public key, and the image
// replaced; the pages are told that a restart finishes the update.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace narv::app {
class AppState;
}

namespace narv::app::updates {

// The installed update that waits for a restart.
class Pending {
 public:
  void set(std::string version);
  std::optional<std::string> version() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> version_;
};

struct Update {
  std::string version;
  std::string url;
  std::string signature;  // the minisign signature file's text
};

// The trusted comment of a signature that verifies; throws std::runtime_error naming what does
// not verify. `public_key`: Base64 of the public-key file, as the built-in configuration
// carries it.
std::string verify_minisign(std::string_view data, std::string_view signature, std::string_view public_key);

// The updater over one feed: https only (http only to this computer, for tests).
class Updater {
 public:
  Updater(std::string feed, std::string public_key, std::string running_version, std::filesystem::path target);
  // None when the feed offers nothing newer than the running version. A feed is read only up to
  // 64 KiB. Throws std::runtime_error.
  std::optional<Update> check() const;
  // The verified bytes, whose signature's trusted comment names the version the feed announced
  // (newer than the running one). Throws std::runtime_error; nothing is written.
  std::string download(const Update& update) const;
  // Replaces the target atomically, executable. Throws std::runtime_error.
  void install(const std::string& bytes) const;

 private:
  std::string feed_, public_key_, running_;
  std::filesystem::path target_;
};

// One attempt: check, download, install, record, then `emit` "update-ready"; any failure is the
// warning "couldn't update: …". Blocks. Once `stop` is requested no download starts.
void run_task(const Updater& updater, Pending& pending, const std::function<void(const std::string& json)>& emit,
              std::stop_token stop = {});

// At set-up: spawns the task only when APPIMAGE is set (any value).
void check_in_background(AppState& state, Pending& pending, const std::string& feed, const std::string& public_key,
                         const std::string& running_version);

// Starts the program again (the image, after an install); does not return.
[[noreturn]] void restart_to_update();

}  // namespace narv::app::updates
