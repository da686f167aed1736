// The paragraphs of an office file's XML part: references are decoded by our own code and no DTD
// or entity is ever read, whatever the part holds, and the text stays valid UTF-8. The first byte picks the element
// names.
#include <optional>

#include "fuzz.hpp"
#include "narv/ingest/document_parser.hpp"
#include "narv/ingest/office.hpp"
#include "narv/platform/utf8.hpp"

using namespace narv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool word = data[0] & 1;
  auto xml = fuzz_text(data + 1, size - 1);
  // The archive reader hands over only parts that are valid UTF-8.
  if (!platform::utf8::is_valid(xml)) return 0;
  try {
    auto text = word ? ingest::office::paragraphs(xml, "p", std::string_view("t"))
                     : ingest::office::paragraphs(xml, "p", std::nullopt);
    FUZZ_CHECK(platform::utf8::is_valid(text));
  } catch (const ingest::ParseError&) {
  }
  return 0;
}
