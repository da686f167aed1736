/*
 * Makes, parses and prints UUIDs held as sixteen bytes in text order. Parsing first strips a URN
 * prefix or braces, then picks the digit layout by length alone, and one formatter serves both
 * letter cases through the alphabet it is given.
 */
#include "narv/platform/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace narv::platform {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 hex digits of `text`, with hyphens only where the hyphenated form has them.
std::optional<Uuid> from_digits(std::string_view text, bool hyphenated) {
  std::array<std::uint8_t, 16> bytes{};
  // Counts hex digits, two to a byte. Callers must pass 36 characters if hyphenated and 32 if not,
  // which keeps the index within the array.
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair fills the high half: "a7" sets 0xA0, then adds 7 for 0xA7.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return Uuid(bytes);
}

std::string format(const std::array<std::uint8_t, 16>& bytes, const char* alphabet) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Breaks before these bytes give groups of 8-4-4-4-12 digits, with hyphens at the positions
    // from_digits expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += alphabet[bytes[i] >> 4];
    out += alphabet[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

Uuid Uuid::random() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is called
  // until the array is full.
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Keeps six random bits under the top bits 10, so this byte's first digit is 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  // Both wrappers are accepted only around the 36-character form, and the prefix only in lower
  // case.
  if (text.size() == urn.size() + 36 && text.substr(0, urn.size()) == urn) text.remove_prefix(urn.size());
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 36) return from_digits(text, true);
  if (text.size() == 32) return from_digits(text, false);
  return std::nullopt;
}

Uuid Uuid::read(const json::Node& n) {
  auto text = json::read_string(n);
  auto id = parse(text);
  if (!id) json::fail_custom(n, fmt::format("invalid UUID `{}`", text));
  return *id;
}

std::string Uuid::hyphenated() const { return format(bytes_, "0123456789abcdef"); }
std::string Uuid::hyphenated_upper() const { return format(bytes_, "0123456789ABCDEF"); }

}  // namespace narv::platform
