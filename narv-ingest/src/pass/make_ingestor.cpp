// A pond's ingestor, assembled by the pond's mode.

#include "narv/graph/pond_info.hpp"
#include "narv/ingest/cloud_parser.hpp"
#include "narv/ingest/local_parser.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/platform/runtime.hpp"

namespace narv::ingest {
namespace {
constexpr std::size_t kFilesAheadPerCore = 4;
}  // namespace

std::shared_ptr<PondIngestor> make_ingestor(const graph::PondInfo& pond, std::shared_ptr<graph::PondStore> store,
                                            std::shared_ptr<core::NarvService> service,
                                            std::shared_ptr<embed::Embedder> embedder) {
  IngestorParts parts;
  parts.chunker = Chunker(400, true);
  parts.store = std::move(store);
  parts.embedder = std::move(embedder);
  if (pond.masking) parts.masker.emplace(*pond.masking == graph::Masking::DetailsAndNames);
  // The pictures are read by the helper that keeps tesseract loaded, one at a time per core.
  auto local = std::make_shared<const LocalParser>(
      kProgramTimeLimit, kOcrBudget, kTextPieceBytes,
      std::make_shared<const local::TextRecogniser>(local::TextRecogniser::installed_helper(),
                                                    runtime::usable_cores()));
  if (pond.mode == graph::PondMode::Cloud) {
    parts.first = std::make_shared<const CloudParser>(service);
    parts.second = std::move(local);
    parts.summariser = std::make_shared<CloudSummariser>(service);
    parts.extractor = std::make_shared<CloudExtractor>(service);
    // One service request at a time.
    parts.read_ahead = 0;
  } else {
    parts.first = std::move(local);
    parts.extractor = std::make_shared<RulesExtractor>();
    // Files are read well ahead of the one being saved: a long one (a scanned PDF, a large
    // picture) then holds one reader while the others go on with those after it, instead of
    // leaving the cores idle until it is saved. What is read ahead stays within its bytes.
    parts.read_ahead = kFilesAheadPerCore * runtime::usable_cores();
    parts.extract_ahead = runtime::usable_cores();
  }
  return std::make_shared<PondIngestor>(std::move(parts));
}

}  // namespace narv::ingest
