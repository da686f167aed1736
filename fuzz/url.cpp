// The URL parser: whatever parses serialises to a form that parses to itself.
#include "narv/platform/url.hpp"
#include "fuzz.hpp"

using namespace narv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = platform::Url::parse(fuzz_text(data, size));
  if (!url) return 0;
  auto href = url->str();
  auto again = platform::Url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->str() == href);
  return 0;
}
