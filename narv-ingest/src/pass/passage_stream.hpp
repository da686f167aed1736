#pragma once
// The road of a file's text that its reader hands over in parts (a text too long to hold): each
// part masked as the pond asks, cut into passages as soon as they are certain, embedded a slice
// at a time and spooled beside the pond, so that what a file holds in memory stays about one
// piece of its text, however long the file.
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "narv/graph/passage_spool.hpp"
#include "narv/ingest/chunker.hpp"
#include "narv/ingest/document_parser.hpp"
#include "narv/ingest/personal_data_masker.hpp"

namespace narv::embed {
class Embedder;
}

namespace narv::ingest {

struct IngestorParts;

// Passages embedded in one call while a file is read.
inline constexpr std::size_t kEmbedSlice = 256;
// How many of a document's first passages its summary reads.
inline constexpr std::size_t kSummaryPassages = 6;

// Gives the passages their vectors in one call. False when the embedder failed or gave another
// number of vectors: the passages are then saved without, for the backfill to give them.
bool embed_slice(embed::Embedder& embedder, std::span<graph::PondChunk> slice, std::stop_token stop);

class PassageStream final : public TextStream {
 public:
  // The parts stay borrowed while the stream lives.
  PassageStream(const IngestorParts& parts, std::stop_token stop);
  ~PassageStream() override;

  void page() override;
  void text(std::string_view part) override;
  // After the reader has given its last part: the last passages go to the spool.
  void finish();

  // The failure of a step of the stream's own (the spool could not be written), not the file's.
  const std::optional<std::string>& failure() const { return failure_; }
  std::int64_t pages() const { return chunks_.pages(); }
  // The first passages joined as a summary reads them (up to `summary_passages`).
  const std::string& opening() const { return opening_; }
  graph::PassageSpool take_spool();

 private:
  void passage(graph::PondChunk chunk);
  void embed_and_spool();
  // Runs a step, keeping what it throws as the stream's own failure before passing it on.
  template <class F>
  void own(F&& step);

  const IngestorParts& parts_;
  std::stop_token stop_;
  ChunkStream chunks_;
  std::optional<MaskStream> masker_;
  std::vector<graph::PondChunk> slice_;
  std::optional<graph::PassageSpool> spool_;
  bool embedding_ = true;
  std::size_t passages_ = 0;
  std::string opening_;
  std::optional<std::string> failure_;
};

}  // namespace narv::ingest
