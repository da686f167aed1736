#pragma once
// The sign-in state of the computer as the pages see it.
#include <optional>
#include <string>

#include "narv/api/device_sign_in.hpp"
#include "narv/platform/json.hpp"

namespace narv::app {

struct Session {
  enum class State { Checking, SignedOut, SigningIn, SignedIn };
  State state = State::Checking;
  std::optional<std::string> error;     // SignedOut: why, or none
  std::optional<api::DeviceCode> code;  // SigningIn: the code as the service sent it
  bool browser_opened = true;           // SigningIn: whether the browser was started on the page

  static Session checking() { return {}; }
  static Session signed_out(std::optional<std::string> error = std::nullopt) {
    return {State::SignedOut, std::move(error), std::nullopt};
  }
  static Session signing_in(api::DeviceCode code, bool browser_opened = true) {
    return {State::SigningIn, std::nullopt, std::move(code), browser_opened};
  }
  static Session signed_in() { return {State::SignedIn, std::nullopt, std::nullopt}; }
};

// The pages' copy: {"state"}, then "error" for signedOut or "code" and "browserOpened" for
// signingIn. The code's "device_code" is left out: it is the secret that polls for the device
// key, and the pages need only the user code and the two addresses. "browserOpened" false tells
// the pages that the user has to open the approval address by hand.
json::Json to_json(const Session& session);

}  // namespace narv::app
