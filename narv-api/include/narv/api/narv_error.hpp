#pragma once
// The error of every call to the document service; what() is the sentence shown to the user.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace narv::api {

class NarvError : public std::runtime_error {
 public:
  enum class Kind { Offline, SignedOut, Api, BadAnswer };

  static NarvError offline();
  static NarvError signed_out();
  static NarvError api(std::string message, std::uint16_t status);
  static NarvError bad_answer(std::string message);
  // The error for a reply whose status is outside 200 to 299.
  static NarvError from_status(std::uint16_t status, std::string_view body);

  Kind kind() const { return kind_; }
  // The HTTP status of an Api error.
  std::optional<std::uint16_t> status() const { return status_; }
  bool is_not_ready() const;

 private:
  NarvError(Kind kind, std::string message, std::optional<std::uint16_t> status)
      : std::runtime_error(std::move(message)), kind_(kind), status_(status) {}
  Kind kind_;
  std::optional<std::uint16_t> status_;
};

}  // namespace narv::api
