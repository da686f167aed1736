/*
 * Turns bytes into padded base64 text and back. Both directions rest on one alphabet: the encoder
 * indexes it with 6-bit values, and the decoder looks characters up in a reverse table built from
 * it at compile time. The decoder takes just the texts the encoder can write, so two different
 * texts never decode to the same bytes; anything else gives none.
 */
#include "narv/platform/base64.hpp"

#include <array>
#include <cstdint>

namespace narv::platform {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t kNotInAlphabet = -1;

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  for (auto& v : values) v = kNotInAlphabet;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}

constexpr auto kValues = make_values();

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits, which the decoder insists on: the single byte 0x4D becomes
    // "TQ==".
    std::uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A text that isn't empty has at least four characters here, so the one before the last exists.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const std::int8_t v = kValues[static_cast<unsigned char>(text[i])];
    if (v == kNotInAlphabet) return std::nullopt;  // "=" inside the text lands here too
    group = group << 6 | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>(group >> 16);
      out += static_cast<char>(group >> 8 & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
    }
  }
  if (padding == 2) {  // two symbols: 12 bits for one byte, the low 4 must be zero
    if ((group & 0x0F) != 0) return std::nullopt;
    // "TQ==" leaves 0x4D0 in the group, which gives 0x4D; "TR==" leaves 0x4D1 and was refused
    // above.
    out += static_cast<char>(group >> 4);
  } else if (padding == 1) {  // three symbols: 18 bits for two bytes, the low 2 must be zero
    if ((group & 0x03) != 0) return std::nullopt;
    out += static_cast<char>(group >> 10);
    out += static_cast<char>(group >> 2 & 0xFF);
  }
  return out;
}

}  // namespace narv::platform
