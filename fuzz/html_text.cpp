// HTML as plain text: any bytes (repaired as UTF-8), however deeply nested, give text and never
// take the reader down.
#include "fuzz.hpp"
#include "narv/ingest/office.hpp"
#include "narv/platform/utf8.hpp"

using namespace narv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = ingest::office::html_text(fuzz_text(data, size));
  FUZZ_CHECK(platform::utf8::is_valid(text));
  return 0;
}
