// The step of a pass after the files: vectors for the passages without one.
#include <algorithm>

#include "narv/ingest/pond_ingestor.hpp"
#include "narv/platform/best_effort.hpp"

namespace narv::ingest {

namespace {
constexpr std::size_t kBackfillBatch = 64;
// A step that fails ends the backfill; the passages still without a vector wait for the next one.
constexpr std::string_view kLeftForNextPass = "the passages without a vector wait for the next pass";
}  // namespace

void PondIngestor::embed_missing(std::stop_token stop) {
  if (!parts_.embedder) return;
  auto& store = *parts_.store;
  // Once there is work, the progress tells how far the vectors have come, and when they stop.
  bool reported = false;
  while (!stop.stop_requested()) {
    auto missing = platform::best_effort(kLeftForNextPass,
                                         [&] { return store.chunks_missing_embeddings(kBackfillBatch); });
    if (!missing || missing->empty()) break;
    if (!reported) {
      reported = true;
      const auto counts = store.passage_counts();
      update([&](IngestProgress& p) {
        p.embedding = true;
        p.embed_total = static_cast<std::uint64_t>(counts.all);
        p.embed_done = static_cast<std::uint64_t>(counts.embedded);
      });
    }
    std::vector<std::string> texts;
    texts.reserve(missing->size());
    for (const auto& c : *missing) texts.push_back(c.text);
    auto vectors = platform::best_effort(kLeftForNextPass,
                                         [&] { return parts_.embedder->embed_documents(texts, stop); });
    if (!vectors || vectors->size() != missing->size()) break;
    std::vector<graph::ChunkEmbedding> pairs;
    pairs.reserve(missing->size());
    for (std::size_t i = 0; i < missing->size(); ++i) pairs.push_back({(*missing)[i].id, std::move((*vectors)[i])});
    if (!platform::best_effort(kLeftForNextPass, [&] { store.set_embeddings(pairs); })) break;
    store.commit_if_due();
    update([&](IngestProgress& p) { p.embed_done = std::min(p.embed_total, p.embed_done + pairs.size()); });
  }
  if (reported) update([](IngestProgress& p) { p.embedding = false; });
}

}  // namespace narv::ingest
