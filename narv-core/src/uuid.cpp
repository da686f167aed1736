/*
 * Makes random version 4 UUIDs and converts UUIDs from and to text. parse first strips a wrapper
 * it knows by length and shape, then hands 36 or 32 characters to from_digits. to_string gives the
 * lower-case hyphenated form, which parse reads back to the same bytes.
 */
#include "narv/core/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace narv::core {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 hex digits of `text`, with hyphens only where the hyphenated form has them.
std::optional<Uuid> from_digits(std::string_view text, bool hyphenated) {
  Uuid id;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair goes into the high half: "4f" gives 0x40, then 0x4f. The OR needs
    // bytes that start at zero.
    id.bytes[digit / 2] = static_cast<std::uint8_t>(id.bytes[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return id;
}

}  // namespace

Uuid Uuid::random() {
  Uuid id;
  std::size_t filled = 0;
  while (filled < id.bytes.size()) {
    // One call may fill fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // after the bytes already filled.
    ssize_t n = ::getrandom(id.bytes.data() + filled, id.bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // 45 is the prefix plus the 36-character form, so the prefix before 32 bare digits isn't
  // accepted.
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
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

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace narv::core
