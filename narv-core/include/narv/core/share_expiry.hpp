#pragma once
// The four lifetimes a share link may have; written as a whole number of seconds.
#include <cstdint>

#include "narv/platform/json.hpp"

namespace narv::core {

class ShareExpiry {
 public:
  enum Value : std::uint8_t { FifteenMinutes, OneHour, OneDay, OneWeek };

  constexpr ShareExpiry(Value v) : value_(v) {}        // NOLINT: an expiry is its value
  constexpr operator Value() const { return value_; }  // NOLINT

  // 900, 3600, 86400 or 604800; any other number throws std::invalid_argument
  // "no share expiry of {n}s".
  static ShareExpiry try_from(std::int64_t seconds);
  std::int64_t seconds() const;

  // A JSON whole number in the signed 64-bit range that `try_from` accepts.
  static ShareExpiry read(const json::Node& n);

 private:
  Value value_;
};

}  // namespace narv::core
