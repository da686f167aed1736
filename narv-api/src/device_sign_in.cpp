/*
 * Signs this computer in with the OAuth device flow: start() fetches a code for the user to
 * approve on the web, and wait_for_approval() polls until there is a token, a refusal, an expiry
 * or a stop. Both send through the stored Poster, so the flow itself knows nothing of HTTP; the
 * last constructor supplies the Poster that does. interpret_post_reply() separates plain bodies
 * from OAuth errors, which lets polling treat some 400 replies as a normal "not yet". The JSON
 * readers reject unfit addresses and keys before anything uses them.
 */
#include "narv/api/device_sign_in.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/api/base_url.hpp"
#include "narv/api/client.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/utf8.hpp"
#include "wire.hpp"

namespace narv::api {
namespace {

auto logger() { return log::get("narv_api::device_sign_in"); }

// An approval page we would open in the browser must not travel in the clear.
platform::Url read_page_url(const json::Node& n) {
  auto text = json::read_string(n);
  auto url = platform::Url::parse(text);
  if (!url) json::fail_custom(n, "invalid URL");
  if (!url->is_secure_or_loopback()) json::fail_custom(n, "the address is neither https nor on this computer");
  return *url;
}

// Bounds of the polling schedule: five minutes between polls, a day for the whole attempt.
constexpr std::int64_t kLongestInterval = 300;
constexpr std::int64_t kLongestLife = 24 * 60 * 60;

// The device key travels in an HTTP header of every later request: a key holding a control
// character (a line break above all) or nothing but white space would break each of them.
std::string read_device_key(const json::Node& n) {
  auto key = json::read_string(n);
  // The test goes by code point, not byte: in UTF-8 "À" is C3 80, and its second byte alone would
  // look like a control character.
  bool control = false;
  platform::utf8::for_each_code_point(
      key, [&](char32_t c, std::size_t, std::size_t) { control = control || c < 0x20 || (c >= 0x7F && c <= 0x9F); });
  if (control) json::fail_custom(n, "the device key holds a control character");
  // Trimming serves the test only; the key is returned with any outer spaces it came with.
  if (platform::utf8::trim_white_space(key).empty()) json::fail_custom(n, "the device key is empty");
  return key;
}

// These paths sit directly under the base address, without the "v1" that NarvClient::request()
// puts after "api".
const std::vector<std::string> kCodeSegments{"api", "device", "code"};
const std::vector<std::string> kTokenSegments{"api", "device", "token"};

}  // namespace

// Throws json::Error when the body doesn't fit. The two numbers are kept as read, even negative or
// huge ones; wait_for_approval() clamps them before use.
DeviceCode read_device_code(std::string_view body) {
  auto root = json::parse(body);
  std::optional<platform::Url> page, complete;
  DeviceCode code{{}, {}, {}, {}, 0, 0};
  json::Record("struct DeviceCode")
      .required("device_code", [&](const json::Node& v) { code.device_code = json::read_string(v); })
      .required("user_code", [&](const json::Node& v) { code.user_code = json::read_string(v); })
      .required("verification_uri", [&](const json::Node& v) { page = read_page_url(v); })
      .required("verification_uri_complete", [&](const json::Node& v) { complete = read_page_url(v); })
      .required("expires_in", [&](const json::Node& v) { code.expires_in = json::read_i64(v); })
      .required("interval", [&](const json::Node& v) { code.interval = json::read_i64(v); })
      .read(root);
  // Dereferencing relies on read() returning only once the required members have been found and
  // their callbacks have filled both addresses.
  code.verification_uri = std::move(*page);
  code.verification_uri_complete = std::move(*complete);
  return code;
}

// Writes the same member names that read_device_code() requires, so a name must change in both for
// this output to stay readable there.
json::Json to_json(const DeviceCode& code) {
  json::Json out = json::Json::object();
  out["device_code"] = code.device_code;
  out["user_code"] = code.user_code;
  out["verification_uri"] = code.verification_uri.str();
  out["verification_uri_complete"] = code.verification_uri_complete.str();
  out["expires_in"] = code.expires_in;
  out["interval"] = code.interval;
  return out;
}

// Only access_token gets the stricter key check, being the value that later goes into a header.
DeviceToken read_device_token(std::string_view body) {
  auto root = json::parse(body);
  DeviceToken token;
  json::Record("struct DeviceToken")
      .required("access_token", [&](const json::Node& v) { token.access_token = read_device_key(v); })
      .required("device_id", [&](const json::Node& v) { token.device_id = json::read_string(v); })
      .required("email", [&](const json::Node& v) { token.email = json::read_string(v); })
      .read(root);
  return token;
}

SignInError SignInError::request(NarvError error) {
  // The text is copied out first because error is moved into the result on the next line.
  std::string text = error.what();
  return {Kind::Request, std::move(text), std::move(error)};
}
SignInError SignInError::denied() { return {Kind::Denied, "Sign-in was turned down on the web.", std::nullopt}; }
SignInError SignInError::expired() { return {Kind::Expired, "The code expired. Start again.", std::nullopt}; }

// A 400 with a string "error" member, such as {"error":"slow_down"}, is returned as an OAuthError.
// Any other 400 falls through and is thrown by its status, like the rest of the non-2xx replies.
PostReply interpret_post_reply(std::uint16_t status, std::string body) {
  if (status == 400) {
    // Two optionals are nested here: the outer is empty when parsing fails, the inner when the
    // JSON has no usable "error". value_or flattens them, so both cases end as no code.
    auto code = platform::best_effort<json::Error>("a 400 reply without an OAuth error fails by its status",
                                                   [&]() -> std::optional<std::string> {
                                                     auto root = json::parse(body);
                                                     if (root.type() != json::Type::Object) return std::nullopt;
                                                     const auto error = root.find("error");
                                                     if (!error || error->type() != json::Type::String)
                                                       return std::nullopt;
                                                     return error->string();
                                                   })
                    .value_or(std::nullopt);
    if (code) return {PostReply::OAuthError{std::move(*code)}};
  }
  if (status >= 200 && status <= 299) return {PostReply::Body{std::move(body)}};
  throw NarvError::from_status(status, body);
}

DeviceSignIn::DeviceSignIn(platform::Url base_url, Poster post, std::shared_ptr<runtime::Sleeper> sleep)
    : base_url_(std::move(base_url)), post_(std::move(post)), sleep_(std::move(sleep)) {
  // The codes and the device key it brings back must not cross a network in the clear.
  require_secure_or_loopback(base_url_);
}

PostReply DeviceSignIn::post(const std::vector<std::string>& segments, const json::SortedJson& body,
                             std::stop_token stop) const {
  return post_(segments, body, std::move(stop));
}

// An unreadable reply and an OAuth error both end in the same bad-answer error, while a NarvError
// thrown by the post passes through unchanged.
DeviceCode DeviceSignIn::start(std::string_view computer_name, std::stop_token stop) const {
  json::SortedJson body = {{"name", std::string(computer_name)}, {"platform", "linux"}};
  auto reply = post(kCodeSegments, body, std::move(stop));
  if (const auto* ok = std::get_if<PostReply::Body>(&reply.value)) {
    try {
      return read_device_code(ok->bytes);
    } catch (const json::Error& e) {
      // Only the position: the reader's text could quote a value of the reply.
      logger()->warn("sign-in: the code reply could not be read (line {} column {})", e.position().line,
                     e.position().column);
    }
  }
  throw NarvError::bad_answer("The sign-in code didn't make sense");
}

// Returns nothing only when stopped; refusal, expiry and lasting failures are thrown as
// SignInError.
std::optional<DeviceToken> DeviceSignIn::wait_for_approval(const DeviceCode& code, std::stop_token stop) const {
  // The service's numbers are clamped to what a sign-in can sensibly take, so no wait or total
  // can overflow into a negative (immediate) wait and a tight polling loop.
  std::int64_t interval = std::clamp<std::int64_t>(code.interval, 1, kLongestInterval);
  // A life of zero or less becomes 1, so at least one poll is made unless a stop comes first.
  const std::int64_t limit = std::clamp<std::int64_t>(code.expires_in, 1, kLongestLife);
  // Counts the sleeps but not the time requests take. With an interval of 5 and a life of 12,
  // polls follow at 5, 10 and 15 seconds of sleep, because 10 is still under 12.
  std::int64_t waited = 0;
  const json::SortedJson body = {{"device_code", code.device_code},
                                 {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}};
  while (waited < limit) {
    // The wait comes before the poll, so even the first request is sent one interval after the
    // code was issued.
    if (!sleep_->sleep_for(std::chrono::seconds(interval), stop)) return std::nullopt;
    waited += interval;
    PostReply reply;
    try {
      reply = post(kTokenSegments, body, stop);
    } catch (const NarvError& e) {
      // A stop in mid-request also surfaces as a NarvError, so it must be tested first; otherwise
      // it could be logged as a passing fault or thrown as a failed sign-in.
      if (stop.stop_requested()) return std::nullopt;
      // Being offline or getting a 5xx may pass, so the code stays in use. Other failures would
      // meet the next poll too and end the attempt.
      bool passing = e.kind() == NarvError::Kind::Offline || (e.kind() == NarvError::Kind::Api && e.status() >= 500);
      if (passing) {
        logger()->info("sign-in: polling goes on after: {}", e.what());
        continue;
      }
      throw SignInError::request(e);
    }
    if (const auto* ok = std::get_if<PostReply::Body>(&reply.value)) {
      try {
        return read_device_token(ok->bytes);
      } catch (const json::Error& e) {
        // An unreadable success reply is final and isn't polled for again.
        throw SignInError::request(wire::unreadable(e));
      }
    }
    // A Body has returned or thrown by this point, which leaves the OAuth error as the alternative
    // to read.
    const auto& oauth = std::get<PostReply::OAuthError>(reply.value).code;
    if (oauth == "authorization_pending") continue;
    if (oauth == "slow_down") {
      // The longer interval holds for all later polls: 5 becomes 10, then 15, while 298 stops at
      // 300.
      interval = std::min<std::int64_t>(interval + 5, kLongestInterval);
      logger()->info("sign-in: the service asked to slow down; polling every {} s", interval);
      continue;
    }
    if (oauth == "access_denied") throw SignInError::denied();
    // Any code not matched above ends as expired, "expired_token" included.
    throw SignInError::expired();
  }
  throw SignInError::expired();
}

}  // namespace narv::api

namespace narv::api {

// Device sign-in goes straight under the base URL, with no device key.
DeviceSignIn::DeviceSignIn(platform::Url base_url) : DeviceSignIn(std::move(base_url), runtime::real_sleeper()) {}

// base_url is copied into the delegated constructor, not moved, because the lambda below still
// needs it. That constructor also checks the address before an HTTP client is built.
DeviceSignIn::DeviceSignIn(platform::Url base_url, std::shared_ptr<runtime::Sleeper> sleep)
    : DeviceSignIn(base_url, {}, std::move(sleep)) {
  auto http = http_client();
  // Captures the address and client by value rather than this, so the Poster stays valid if the
  // object is copied or moved.
  post_ = [base = std::move(base_url), http](const std::vector<std::string>& segments, const json::SortedJson& body,
                                             std::stop_token stop) {
    auto url = base;
    auto path = url.path_segments();
    // Drops the empty segment left by a trailing slash, which would otherwise put a double slash
    // before "api".
    if (!path.empty() && path.back().empty()) path.pop_back();
    for (const auto& s : segments) path.push_back(platform::encode_path_segment(s));
    url.set_path_segments(std::move(path));
    http::Request request;
    request.method = http::Method::Post;
    request.url = url.str();
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = wire::body_text(body);
    http::Response response;
    try {
      response = http->send(request, stop);
    } catch (const http::Error& e) {
      throw transport(e);
    }
    return interpret_post_reply(static_cast<std::uint16_t>(response.status), std::move(response.body));
  };
}

}  // namespace narv::api
