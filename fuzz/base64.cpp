// Strict base64: only the canonical encoding decodes, so decoding then encoding gives the input
// back, and every byte string survives a round trip.
#include "narv/platform/base64.hpp"
#include "fuzz.hpp"

using namespace narv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_text(data, size);
  if (auto decoded = platform::decode_base64_strict(text)) FUZZ_CHECK(platform::encode_base64(*decoded) == text);
  auto round = platform::decode_base64_strict(platform::encode_base64(text));
  FUZZ_CHECK(round.has_value() && *round == text);
  return 0;
}
