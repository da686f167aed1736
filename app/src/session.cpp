/*
 * Writes the sign-in session as the JSON that the pages read: `state` is there in each case, and
 * the other keys only in the states that use them.
 */
#include "narv/app/session.hpp"

#include <nlohmann/json.hpp>

namespace narv::app {

json::Json to_json(const Session& session) {
  json::Json out = json::Json::object();
  switch (session.state) {
    case Session::State::Checking: out["state"] = "checking"; break;
    case Session::State::SignedOut:
      out["state"] = "signedOut";
      out["error"] = session.error ? json::Json(*session.error) : json::Json(nullptr);
      break;
    case Session::State::SigningIn: {
      out["state"] = "signingIn";
      json::Json code = session.code ? api::to_json(*session.code) : json::Json::object();
      // The device code is taken out before the pages see the rest; erasing is harmless when there
      // is no code and the object is empty.
      code.erase("device_code");
      out["code"] = std::move(code);
      out["browserOpened"] = session.browser_opened;
      break;
    }
    case Session::State::SignedIn: out["state"] = "signedIn"; break;
  }
  return out;
}

}  // namespace narv::app
