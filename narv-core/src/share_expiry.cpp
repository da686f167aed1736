/*
 * Converts between a number of seconds and one of four fixed expiry choices, refusing any other
 * number.
 */
#include "narv/core/share_expiry.hpp"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace narv::core {
namespace {

// The position is the enum value, so the order must match ShareExpiry::Value: 3600 stands at index
// 1 and becomes value 1.
constexpr std::array<std::int64_t, 4> kSeconds{900, 3600, 86400, 604800};

}  // namespace

ShareExpiry ShareExpiry::try_from(std::int64_t seconds) {
  for (std::size_t i = 0; i < kSeconds.size(); ++i)
    if (kSeconds[i] == seconds) return static_cast<Value>(i);
  throw std::invalid_argument(fmt::format("no share expiry of {}s", seconds));
}

std::int64_t ShareExpiry::seconds() const { return kSeconds.at(value_); }

ShareExpiry ShareExpiry::read(const json::Node& n) {
  auto seconds = json::read_i64(n);
  try {
    return try_from(seconds);
  } catch (const std::invalid_argument& e) {
    json::fail_custom(n, e.what());
  }
}

}  // namespace narv::core
