#pragma once
// The one error of every call to the document service. what() is the sentence shown to the user.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace narv::api {

class NarvError : public std::runtime_error {
 public:
  enum class Kind {
    Offline,    // the service could not be reached, time-outs included
    SignedOut,  // no device key, or HTTP 401
    Api,        // any other reply outside 2xx: message and status
    BadAnswer,  // an unreadable reply, or a local file that cannot be read
  };

  static NarvError offline();
  static NarvError signed_out();
  static NarvError api(std::string message, std::uint16_t status);
  static NarvError bad_answer(std::string message);
  // A reply that arrived but cannot be read. The reader's own words never reach the user (they
  // name fields and positions, and can quote the reply): the caller logs what it may.
  static NarvError unreadable();
  static constexpr std::string_view kUnreadable = "The narv's answer didn't make sense";

  // The error for a reply outside 200 to 299, preferring what the service said over the
  // built-in sentence for the status. Never fails.
  static NarvError from_status(std::uint16_t status, std::string_view body);

  Kind kind() const { return kind_; }
  // The service's status for Api; 0 for every other case.
  std::uint16_t status() const { return status_; }
  // True when the service's GPU worker was still waking up (worth one retry).
  bool is_not_ready() const;

 private:
  NarvError(Kind kind, std::string message, std::uint16_t status);
  Kind kind_;
  std::uint16_t status_;
};

}  // namespace narv::api
