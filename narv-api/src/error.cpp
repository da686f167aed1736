#include "narv/api/error.hpp"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/platform/json.hpp"
#include "narv/platform/regex.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::api {
namespace {

// The service is the narv, and its pond what stands behind it (a 502 reads "The narv could not
// reach its pond"); the user's own ponds live on this computer. So a service that can't be
// reached is named as the narv: "the pond" would read as one of the user's ponds.
constexpr const char* kOffline = "Could not reach the narv. Check your connection.";
constexpr const char* kSignedOut = "The narv does not recognise this computer any more. Please sign in again.";

std::string status_sentence(std::uint16_t status) {
  switch (status) {
    case 404: return "That part of the pond does not exist";
    case 413: return "Too big for the narv to swallow";
    case 415: return "The narv cannot chew this file type";
    case 429: return "Monthly quota exhausted: the narv is full";
    case 502: return "The narv could not reach its pond just now. Please try again.";
    case 503: return "The pond is temporarily closed";
    case 504: return "The narv took too long to chew this (its GPU may be waking up). Please try again in a minute.";
    default: return fmt::format("Request failed ({})", status);
  }
}

// True when the text holds a code point that is not Unicode white space.
bool has_content(std::string_view text) { return !platform::utf8::trim_white_space(text).empty(); }

std::string compact(const json::Node& n) { return json::dump(n.to_json()); }

std::optional<std::string> message_of(const json::Node& root);

// What the service said, when its body can be read: a member given twice (which of the two
// would be a guess) makes it unreadable, as in every other reply.
std::optional<std::string> service_message(std::string_view body) {
  try {
    return message_of(json::parse(body));
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> message_of(const json::Node& doc) {
  if (doc.type() != json::Type::Object) return std::nullopt;
  auto non_empty_string = [&](std::string_view key) -> std::optional<std::string> {
    auto n = doc.find(key);
    if (!n || n->type() != json::Type::String) return std::nullopt;
    auto text = n->string();
    return has_content(text) ? std::optional<std::string>(std::move(text)) : std::nullopt;
  };
  if (auto detail = non_empty_string("detail")) return detail;
  if (auto message = non_empty_string("message")) return message;
  auto detail = doc.find("detail");
  if (!detail || detail->type() != json::Type::Array || detail->items().empty()) return std::nullopt;
  std::string joined;
  for (const auto& item : detail->items()) {
    if (!joined.empty()) joined += "; ";
    auto msg = item.type() == json::Type::Object ? item.find("msg") : std::nullopt;
    if (!msg) joined += compact(item);
    else if (msg->type() == json::Type::String) joined += msg->string();
    else joined += compact(*msg);
  }
  return joined;
}

const platform::Regex& not_ready_pattern() {
  static const platform::Regex regex("(?i)didn't answer in time|taking too long|took too long");
  return regex;
}

}  // namespace

NarvError::NarvError(Kind kind, std::string message, std::uint16_t status)
    : std::runtime_error(std::move(message)), kind_(kind), status_(status) {}

NarvError NarvError::offline() { return NarvError(Kind::Offline, kOffline, 0); }
NarvError NarvError::signed_out() { return NarvError(Kind::SignedOut, kSignedOut, 0); }
NarvError NarvError::api(std::string message, std::uint16_t status) {
  return NarvError(Kind::Api, std::move(message), status);
}
NarvError NarvError::bad_answer(std::string message) { return NarvError(Kind::BadAnswer, std::move(message), 0); }
NarvError NarvError::unreadable() { return bad_answer(std::string(kUnreadable)); }

NarvError NarvError::from_status(std::uint16_t status, std::string_view body) {
  if (status == 401) return signed_out();
  auto message = service_message(body);
  return api(message ? std::move(*message) : status_sentence(status), status);
}

bool NarvError::is_not_ready() const {
  if (kind_ != Kind::Api) return false;
  if (status_ == 504) return true;
  return not_ready_pattern().matches_somewhere(what());
}

}  // namespace narv::api
