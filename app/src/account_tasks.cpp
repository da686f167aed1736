/*
 * Runs the device sign-in as a spawned task and keeps the state's session, account, video jobs,
 * hot folders and ponds in line with what the service answers. A sign-in fetches a code, tries the
 * browser, publishes the code, waits for approval, stores the key and then calls
 * account::signed_in. A SignedOut answer to an account refresh undoes this: the key is forgotten,
 * and hot folders and ponds are stopped. Both refreshes end early on the caller's stop or the
 * state's own ending.
 */
#include "narv/app/account_tasks.hpp"

#include <memory>

#include "narv/api/device_sign_in.hpp"
#include "narv/app/app_state.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::app {

namespace {

auto logger() { return log::get("file_narv_lib::state"); }

}  // namespace

namespace account {

void refresh(AppState& state, std::stop_token caller) {
  runtime::AnyStop stop{caller, state.ending()};
  try {
    api::Account account = state.client()->account(stop.token());
    // Reached on every successful refresh, not just the first, so the hot folders may already be
    // running here.
    state.hot_folders().start();
    state.set_account(std::move(account));
    state.refresh_tray();
  } catch (const api::NarvError& e) {
    // Other service errors leave the key, account and session as they were.
    if (e.kind() != api::NarvError::Kind::SignedOut) return;
    state.forget_key();
    state.hot_folders().stop();
    state.ponds().stop_all();
    state.set_account(std::nullopt);
    // The session comes last, so pages that hear of the sign-out find the account already cleared.
    state.set_session(Session::signed_out(std::string(e.what())));
  } catch (const std::exception& e) {
    logger()->info("account refresh failed: {}", e.what());
  }
}

void refresh_video_jobs(AppState& state, std::stop_token caller) {
  runtime::AnyStop stop{caller, state.ending()};
  platform::best_effort("the list stays as it was until the next refresh",
                        [&] { state.set_video_jobs(state.client()->video_jobs(stop.token())); });
}

// Needs the key stored first: refresh() asks the service with it, and a SignedOut answer would end
// the session just published.
void signed_in(AppState& state, std::stop_token stop) {
  state.set_session(Session::signed_in());
  state.ponds().start_all();
  refresh(state, stop);
  refresh_video_jobs(state, stop);
}

}  // namespace account

namespace {

void sign_in_task(AppState& state, std::stop_token stop) {
  try {
    api::DeviceSignIn sign_in(state.base_url(), state.sleeper());
    api::DeviceCode code;
    try {
      code = sign_in.start(state::device_name(), stop);
    } catch (const api::NarvError& e) {
      // After a cancel, a newer sign-in or the state's end, the session is no longer this task's
      // to set.
      if (stop.stop_requested()) return;
      state.set_session(Session::signed_out(std::string(e.what())));
      return;
    } catch (const std::exception&) {
      if (stop.stop_requested()) return;
      state.set_session(Session::signed_out(std::string("The sign-in code didn't make sense")));
      return;
    }
    if (stop.stop_requested()) return;
    // The browser first, so that the code reaches the pages with word of whether it opened: when
    // it did not, they show the whole approval address to open by hand. The reader of the code
    // accepts only https (or loopback http) addresses.
    bool opened = false;
    if (auto app = state.handle()) {
      if (auto failed = app->open_url(code.verification_uri_complete.str())) {
        logger()->info("couldn't open the sign-in page: {}", *failed);
      } else {
        opened = true;
      }
    }
    if (stop.stop_requested()) return;
    state.set_session(Session::signing_in(code, opened));
    std::optional<api::DeviceToken> token;
    try {
      token = sign_in.wait_for_approval(code, stop);
    } catch (const api::SignInError& e) {
      if (stop.stop_requested()) return;
      state.set_session(Session::signed_out(std::string(e.what())));
      return;
    }
    if (!token || stop.stop_requested()) return;
    // A failed write leaves the key in memory unchanged too, so there is nothing to undo.
    if (auto failed = state.store_key(token->access_token)) {
      state.set_session(Session::signed_out(*failed));
      return;
    }
    account::signed_in(state, stop);
  } catch (const std::exception& e) {
    logger()->warn("the sign-in ended: {}", e.what());
    if (!stop.stop_requested()) state.set_session(Session::signed_out(std::string(e.what())));
  }
}

}  // namespace

void SignIn::start(AppState& state) {
  std::lock_guard lock(mutex_);
  if (running_) running_->request_stop();
  std::weak_ptr<AppState> weak = state.weak_from_this();
  std::stop_source own;
  // Copies of a stop_source share one state, so a stop requested through running_ reaches the
  // task's copy.
  running_ = own;
  state.spawn([weak, own](std::stop_token ending) {
    runtime::AnyStop stop{own.get_token(), ending};
    if (auto s = weak.lock()) sign_in_task(*s, stop.token());
  });
}

// Publishes no session itself; the task returns quietly at its next look at the stop.
void SignIn::cancel() {
  std::lock_guard lock(mutex_);
  if (running_) {
    running_->request_stop();
    running_.reset();
  }
}

namespace state {

std::string device_name(const std::filesystem::path& first, const std::filesystem::path& second) {
  std::string text;
  // A true result means the read failed. Only then is the second file tried: a blank first file
  // gives the fixed name, "box\n" gives "box".
  if (platform::files::read_all(first, text)) {
    text.clear();
    if (platform::files::read_all(second, text)) return "My Linux computer";
  }
  std::string name = std::string(platform::utf8::trim_white_space(platform::utf8::lossy(text)));
  return name.empty() ? "My Linux computer" : name;
}

std::string device_name() { return device_name("/proc/sys/kernel/hostname", "/etc/hostname"); }

}  // namespace state

}  // namespace narv::app
