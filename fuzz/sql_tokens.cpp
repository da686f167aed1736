// The schema statements of a pond file as tokens: any bytes (a file's schema can be written by
// hand) give tokens, none of them empty, that together are no longer than the text.
#include "narv/graph/sql_tokens.hpp"
#include "fuzz.hpp"

using namespace narv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t bytes = 0;
  for (const auto& token : graph::sql::tokens(fuzz_text(data, size))) {
    FUZZ_CHECK(!token.empty());
    bytes += token.size();
  }
  FUZZ_CHECK(bytes <= size);
  return 0;
}
