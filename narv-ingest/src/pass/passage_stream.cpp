/*
 * Pushes a text through masking, cutting, embedding and spooling by callbacks. The masker, when
 * there is one, feeds the chunk stream, which hands each finished passage to a slice, and a full
 * slice is embedded and written out. The reader's calls must be followed by finish, which flushes
 * what each stage still holds, before the spool is taken.
 */
#include "passage_stream.hpp"

#include "narv/ingest/pond_ingestor.hpp"

namespace narv::ingest {

bool embed_slice(embed::Embedder& embedder, std::span<graph::PondChunk> slice, std::stop_token stop) {
  std::vector<std::string> texts;
  texts.reserve(slice.size());
  for (const auto& chunk : slice) texts.push_back(chunk.text);
  try {
    auto vectors = embedder.embed_documents(texts, stop);
    // The count is checked before any vector is assigned, so a slice is never left partly filled
    // by a short result.
    if (vectors.size() != texts.size()) return false;
    for (std::size_t i = 0; i < slice.size(); ++i) slice[i].embedding = std::move(vectors[i]);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Both callbacks capture this, so the object must stay at the address where it was built.
PassageStream::PassageStream(const IngestorParts& parts, std::stop_token stop)
    : parts_(parts),
      stop_(std::move(stop)),
      chunks_(parts.chunker, [this](graph::PondChunk chunk) { passage(std::move(chunk)); }) {
  if (parts_.masker) masker_.emplace(*parts_.masker, [this](std::string_view masked) { chunks_.text(masked); });
}

PassageStream::~PassageStream() = default;

template <class F>
void PassageStream::own(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    if (!failure_) failure_ = e.what();
    throw;
  }
}

void PassageStream::page() {
  own([&] {
    // A page's masked text ends with it.
    if (masker_) masker_->end();
    chunks_.page();
  });
}

void PassageStream::text(std::string_view part) {
  own([&] {
    if (masker_) masker_->text(part);
    else chunks_.text(part);
  });
}

void PassageStream::finish() {
  own([&] {
    // The order matters: ending the masker can release text to the chunker, and finishing the
    // chunker can add passages to the last slice.
    if (masker_) masker_->end();
    chunks_.finish();
    embed_and_spool();
  });
}

void PassageStream::passage(graph::PondChunk chunk) {
  if (passages_ < kSummaryPassages) {
    if (passages_ > 0) opening_ += "\n\n";
    opening_ += chunk.text;
  }
  ++passages_;
  slice_.push_back(std::move(chunk));
  if (slice_.size() == kEmbedSlice) embed_and_spool();
}

void PassageStream::embed_and_spool() {
  if (slice_.empty()) return;
  // Past a failure the rest is saved without vectors; the backfill gives them later.
  if (parts_.embedder && embedding_) embedding_ = embed_slice(*parts_.embedder, slice_, stop_);
  if (!spool_) spool_.emplace(parts_.store->spool());
  for (const auto& chunk : slice_) spool_->add(chunk);
  slice_.clear();
}

graph::PassageSpool PassageStream::take_spool() {
  // A text without passages still yields a spool, an empty one. The member is moved from, so this
  // is called once.
  if (!spool_) spool_.emplace(parts_.store->spool());
  return std::move(*spool_);
}

}  // namespace narv::ingest
