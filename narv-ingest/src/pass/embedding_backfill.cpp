// The step of a pass after the files: vectors for the passages without one.
#include <algorithm>

#include "narv/ingest/pond_ingestor.hpp"

namespace narv::ingest {

namespace {
constexpr std::size_t kBackfillBatch = 64;
}  // namespace

void PondIngestor::embed_missing(std::stop_token stop) {
  if (!parts_.embedder) return;
  auto& store = *parts_.store;
  // Once there is work, the progress tells how far the vectors have come, and when they stop.
  bool reported = false;
  while (!stop.stop_requested()) {
    std::vector<graph::ChunkText> missing;
    try {
      missing = store.chunks_missing_embeddings(kBackfillBatch);
    } catch (const std::exception&) {
      break;
    }
    if (missing.empty()) break;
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
    texts.reserve(missing.size());
    for (const auto& c : missing) texts.push_back(c.text);
    std::vector<embed::Vector> vectors;
    try {
      vectors = parts_.embedder->embed_documents(texts, stop);
    } catch (const std::exception&) {
      break;
    }
    if (vectors.size() != missing.size()) break;
    std::vector<graph::ChunkEmbedding> pairs;
    pairs.reserve(missing.size());
    for (std::size_t i = 0; i < missing.size(); ++i) pairs.push_back({missing[i].id, std::move(vectors[i])});
    try {
      store.set_embeddings(pairs);
    } catch (const std::exception&) {
      break;
    }
    store.commit_if_due();
    update([&](IngestProgress& p) { p.embed_done = std::min(p.embed_total, p.embed_done + pairs.size()); });
  }
  if (reported) update([](IngestProgress& p) { p.embedding = false; });
}

}  // namespace narv::ingest
