/*
 * Makes random UUIDs, and reads and prints their text. Parsing picks a form by length and
 * wrapping, strips it down to 32 hex digits and has from_hex turn those into bytes; text that fits
 * no form gives nullopt. Printing goes through format, which sets hyphens where from_hyphenated
 * demands them.
 */
#include "narv/graph/uuid.hpp"

#include <sodium.h>

#include <stdexcept>

namespace narv::graph {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> from_hex(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "7f" gives 7 * 16 + 15 = 127.
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Uuid(bytes);
}

std::optional<Uuid> from_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) digits += text[i];
  }
  return from_hex(digits);
}

std::string format(const std::array<std::uint8_t, 16>& bytes, const char* alphabet) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Counted in bytes: 4, 6, 8 and 10 bytes make 8, 12, 16 and 20 digits, so the hyphens land at
    // text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += alphabet[bytes[i] >> 4];
    out += alphabet[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

Uuid Uuid::random() {
  // Gives 1 when already initialised, so repeated calls pass and only a negative result fails.
  if (sodium_init() < 0) throw std::runtime_error("rng failure");
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Version 4 goes in the high half of byte 6 (0xab becomes 0x4b), the variant in the top two bits
  // of byte 8 (0xff becomes 0xbf).
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == 32) return from_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return from_hyphenated(text.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == urn.size() + 36 && text.substr(0, urn.size()) == urn)
    return from_hyphenated(text.substr(urn.size()));
  return from_hyphenated(text);
}

std::string Uuid::hyphenated() const { return format(bytes_, "0123456789abcdef"); }
std::string Uuid::hyphenated_upper() const { return format(bytes_, "0123456789ABCDEF"); }

}  // namespace narv::graph
