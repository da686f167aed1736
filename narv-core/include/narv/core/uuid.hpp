#pragma once
// Identities of batch items, history entries and hot-folder rules: written in the lower-case
// hyphenated form, read from the hyphenated, simple, braced or URN forms in any letter case.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "narv/platform/json.hpp"

namespace narv::core {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random (version 4) UUID from the system's random source.
  static Uuid random();
  // The UUID in `text`, or none when `text` is no UUID.
  static std::optional<Uuid> parse(std::string_view text);
  // A JSON string holding a UUID; anything else fails at the value.
  static Uuid read(const json::Node& n);

  std::string to_string() const;  // "0f8fad5b-d9cb-469f-a165-70867728950e"

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace narv::core
