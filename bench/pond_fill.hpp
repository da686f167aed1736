#pragma once
// Benchmark ponds' stored records: documents as a pass records them and passages of generated
// text, written in a pass's write batches.
#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "narv/graph/store.hpp"
#include "text_maker.hpp"

namespace narv::bench {

inline constexpr std::size_t kPassagesPerDocument = 20;

// A document just read: content hash "0", modified and read now.
inline graph::PondDocument stored_document(std::string path, std::string folder, std::string title) {
  graph::PondDocument doc;
  doc.path = std::move(path);
  doc.folder = std::move(folder);
  doc.title = std::move(title);
  doc.content_hash = std::string(1, '0');
  doc.modified_at = doc.ingested_at = graph::DbDate::now();
  return doc;
}

// Document `n` of a benchmark pond, a file under /bench/docs that no one reads.
inline graph::PondDocument bench_document(std::size_t n) {
  return stored_document(fmt::format("/bench/docs/{:06}.txt", n), "/bench/docs", fmt::format("Document {}", n));
}

// The passages of document `d` of a pond of `passages` (20 a document, the last one fewer);
// passage `i` of the pond gets a vector when i < `with_vectors`.
inline std::vector<graph::PondChunk> bench_passages(std::size_t d, std::size_t passages, std::size_t with_vectors,
                                                    TextMaker& text) {
  std::vector<graph::PondChunk> chunks;
  for (std::size_t i = 0; i < kPassagesPerDocument && d * kPassagesPerDocument + i < passages; ++i) {
    graph::PondChunk c;
    c.ord = static_cast<std::int64_t>(i);
    c.text = text.passage();
    c.token_count = 130;
    if (d * kPassagesPerDocument + i < with_vectors) c.embedding = unit_vector(text.random());
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// A pond of `passages` passages in documents of 20, the first `with_vectors` of them with a
// vector, written as a pass writes: in write batches committed when due.
inline void fill_pond(graph::PondStore& store, std::size_t passages, std::size_t with_vectors, TextMaker& text) {
  graph::PondStore::WriteBatch batch(store);
  for (std::size_t d = 0; d * kPassagesPerDocument < passages; ++d) {
    store.save(bench_document(d), bench_passages(d, passages, with_vectors, text));
    store.commit_if_due();
  }
}

}  // namespace narv::bench
