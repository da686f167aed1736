#pragma once
// Identities: batch items, history entries, hot-folder rules and ponds. Written in the hyphenated
// form (lower case, or upper case where pond files are named); read from the hyphenated, simple,
// braced or URN forms in either letter case. Ids read from files are parsed and written back in
// one form before they name a file, so no text from a file ever becomes part of a path.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "narv/platform/json.hpp"

namespace narv::platform {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) UUID from the system's random source.
  static Uuid random();
  // The hyphenated form in either case, 32 hexadecimal digits, the hyphenated form in braces,
  // or "urn:uuid:" and the hyphenated form. Anything else gives none.
  static std::optional<Uuid> parse(std::string_view text);
  // A JSON string holding a UUID; anything else fails at the value ("invalid UUID `text`").
  static Uuid read(const json::Node& n);

  std::string hyphenated() const;        // "0f8fad5b-d9cb-469f-a165-70867728950e"
  std::string hyphenated_upper() const;  // upper case, as pond files are named
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace narv::platform

template <>
struct std::hash<narv::platform::Uuid> {
  std::size_t operator()(const narv::platform::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
