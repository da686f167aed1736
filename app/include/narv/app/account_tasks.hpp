#pragma once
// The account's work with the service, run for the application state: the refreshes of the
// account and of the video jobs, what follows a sign-in, and the sign-in itself. None of it fails
// towards its caller; the end of the run stops it.
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace narv::app {

class AppState;

namespace account {

// The account, and with it the hot folders; a signed-out answer forgets the key and stops the
// hot folders and the ponds.
void refresh(AppState& state, std::stop_token stop);
// A failure leaves the list as it was.
void refresh_video_jobs(AppState& state, std::stop_token stop);
// The session is signed in: the ponds start, then both refreshes.
void signed_in(AppState& state, std::stop_token stop);

}  // namespace account

// The device sign-in: at most one runs at a time, as a task of the state's run.
class SignIn {
 public:
  void start(AppState& state);  // stops the running one first
  void cancel();                // stops the running one; the session is set by the caller

 private:
  std::mutex mutex_;
  std::optional<std::stop_source> running_;
};

namespace state {
// The computer's name as sent at sign-in: /proc/sys/kernel/hostname, else /etc/hostname,
// trimmed; "My Linux computer" when neither gives a name.
std::string device_name();
std::string device_name(const std::filesystem::path& first, const std::filesystem::path& second);
}  // namespace state

}  // namespace narv::app
