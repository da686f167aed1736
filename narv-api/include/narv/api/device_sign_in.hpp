#pragma once
// Signing the computer in by the OAuth 2.0 device authorization grant: ask for a code, let the
// user approve it on the web, poll until the service hands out the device key.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "narv/api/error.hpp"
#include "narv/platform/json.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/url.hpp"

namespace narv::api {

// The reply to the code request. Both addresses are https (or http on a loopback host): any
// other address makes the reply unreadable, so it is never opened.
struct DeviceCode {
  std::string device_code;  // a secret of this attempt: never logged
  std::string user_code;
  platform::Url verification_uri;
  platform::Url verification_uri_complete;
  std::int64_t expires_in = 0;
  std::int64_t interval = 0;
};

DeviceCode read_device_code(std::string_view body);  // throws json::Error
json::Json to_json(const DeviceCode& code);          // keys in declared order

// The reply to a successful poll.
struct DeviceToken {
  std::string access_token;  // the device key: never logged
  std::string device_id;
  std::string email;
};

DeviceToken read_device_token(std::string_view body);  // throws json::Error

// What posting gave when the service answered: a 2xx body, or the OAuth error code of a 400.
struct PostReply {
  struct Body {
    std::string bytes;
  };
  struct OAuthError {
    std::string code;
  };
  std::variant<Body, OAuthError> value;
};

// The failure of waiting for approval; what() is the sentence shown to the user.
class SignInError : public std::runtime_error {
 public:
  enum class Kind { Request, Denied, Expired };
  static SignInError request(NarvError error);
  static SignInError denied();
  static SignInError expired();

  Kind kind() const { return kind_; }
  // The service failure of a Request error.
  const std::optional<NarvError>& error() const { return error_; }

 private:
  SignInError(Kind kind, std::string text, std::optional<NarvError> error)
      : std::runtime_error(std::move(text)), kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  std::optional<NarvError> error_;
};

// One sign-in attempt: `start` once, then `wait_for_approval` once with its code.
class DeviceSignIn {
 public:
  // Sends one POST under the base URL; gives the reply or throws NarvError.
  using Poster = std::function<PostReply(const std::vector<std::string>& segments, const json::SortedJson& body,
                                         std::stop_token stop)>;

  // Every constructor refuses a base URL that is neither https nor on a loopback host
  // (std::invalid_argument), as the service client does.
  // Posts over HTTP with the shared client settings and waits with the real sleep.
  explicit DeviceSignIn(platform::Url base_url);
  // Posts over HTTP and waits through `sleep`.
  DeviceSignIn(platform::Url base_url, std::shared_ptr<runtime::Sleeper> sleep);
  DeviceSignIn(platform::Url base_url, Poster post, std::shared_ptr<runtime::Sleeper> sleep);

  // POST of the body as JSON to the segments under the base URL, without a device key.
  PostReply post(const std::vector<std::string>& segments, const json::SortedJson& body,
                 std::stop_token stop = {}) const;
  // Asks for a code for this computer. Throws NarvError.
  DeviceCode start(std::string_view computer_name, std::stop_token stop = {}) const;
  // Polls until the service settles the attempt. Throws SignInError; none when `stop` was
  // requested (the attempt was abandoned).
  std::optional<DeviceToken> wait_for_approval(const DeviceCode& code, std::stop_token stop = {}) const;

  const platform::Url& base_url() const { return base_url_; }

 private:
  platform::Url base_url_;
  Poster post_;
  std::shared_ptr<runtime::Sleeper> sleep_;
};

// The reply of a device-flow POST: 2xx gives the body, a 400 whose body is a JSON object with a
// string "error" gives that code, anything else the error of NarvError::from_status.
PostReply interpret_post_reply(std::uint16_t status, std::string body);

}  // namespace narv::api
