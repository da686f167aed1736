// Every record the document service sends, read from arbitrary replies. The first byte picks
// the record so one corpus reaches all of them.
#include "fuzz.hpp"
#include "narv/api/account.hpp"
#include "narv/api/extraction.hpp"
#include "narv/api/graph_extraction.hpp"
#include "narv/api/pii.hpp"
#include "narv/api/storage.hpp"
#include "narv/api/video_job.hpp"
#include "narv/platform/json.hpp"

using namespace narv;

// Hands the bytes after the selector to one record reader through json::read_document;
// fuzz_quietly swallows what it throws as a std::exception, so refused replies end the run
// normally.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte, and size - 1 would wrap around.
  if (size == 0) return 0;
  auto text = fuzz_text(data + 1, size - 1);
  fuzz_quietly([&] {
    // The remainder runs from 0 to 8: byte 14 gives 5 and reads a GraphExtraction. Another divisor
    // or case order sends existing corpus files to other readers.
    switch (data[0] % 9) {
      case 0: json::read_document(text, [](const json::Node& n) { return api::ExtractResponse::read(n); }); break;
      case 1: json::read_document(text, [](const json::Node& n) { return api::PiiResponse::read(n); }); break;
      case 2: json::read_document(text, [](const json::Node& n) { return api::RedactionResponse::read(n); }); break;
      case 3: json::read_document(text, [](const json::Node& n) { return api::StoredDocument::read(n); }); break;
      case 4: json::read_document(text, [](const json::Node& n) { return api::ShareLink::read(n); }); break;
      case 5: json::read_document(text, [](const json::Node& n) { return api::GraphExtraction::read(n); }); break;
      case 6: json::read_document(text, [](const json::Node& n) { return api::VideoJob::read(n); }); break;
      case 7: json::read_document(text, [](const json::Node& n) { return api::read_account(n); }); break;
      // Takes remainder 8 only, so adding a case 8 means raising the divisor to 10.
      default: json::read_document(text, [](const json::Node& n) { return api::PiiEntity::read(n); }); break;
    }
  });
  return 0;
}
