#pragma once
// Pond identities. Ids read from files are parsed and written back in one form before they name
// a file, so no text from a file ever becomes part of a path.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace narv::graph {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) UUID from the operating system's random source.
  static Uuid random();
  // The hyphenated form in either case, 32 hexadecimal digits, the hyphenated form in braces,
  // or "urn:uuid:" and the hyphenated form. Anything else gives none.
  static std::optional<Uuid> parse(std::string_view text);

  std::string hyphenated() const;        // lower case, 36 characters
  std::string hyphenated_upper() const;  // upper case, as pond files are named
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace narv::graph

template <>
struct std::hash<narv::graph::Uuid> {
  std::size_t operator()(const narv::graph::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
