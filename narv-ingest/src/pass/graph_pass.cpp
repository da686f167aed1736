// The last steps of a pass: vectors for passages without one, the entity graph; and search.
#include <algorithm>

#include "narv/ingest/pond_ingestor.hpp"
#include "narv/ingest/query_vector.hpp"
#include "narv/platform/utf8.hpp"
#include "held_writes.hpp"

namespace narv::ingest {
namespace utf8 = platform::utf8;

namespace {
constexpr std::size_t kBackfillBatch = 64;
constexpr std::size_t kGraphPage = 1024;
}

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
    std::vector<Vector> vectors;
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

std::vector<graph::SearchHit> PondIngestor::search(std::string_view query, std::size_t limit, std::stop_token stop) {
  const std::string trimmed(utf8::trim_white_space(query));
  if (trimmed.empty()) return {};
  // The words are looked up while the query is embedded.
  QueryVector vector(parts_.embedder, trimmed, stop);
  const float min_similarity = parts_.embedder ? parts_.embedder->min_similarity() : 0;
  try {
    auto keyword = parts_.store->keyword_search(trimmed);
    return parts_.store->search(std::move(keyword), vector.get(), min_similarity, limit);
  } catch (const std::exception&) {
    return {};
  }
}

void PondIngestor::build_graph(std::stop_token stop) {
  if (!parts_.extractor) return;
  auto& store = *parts_.store;
  auto& extractor = *parts_.extractor;

  graph::Ontology ontology;
  try {
    ontology = store.ontology();
  } catch (const std::exception&) {
    return;
  }
  if (ontology.entity_types.empty()) return;

  std::optional<std::string> built_by;
  try {
    built_by = store.meta("extractor");
  } catch (const std::exception&) {
  }
  const auto identifier = extractor.identifier();
  if (built_by != identifier) {
    try {
      store.reset_graph();
    } catch (const std::exception&) {
    }
    try {
      store.set_meta("extractor", identifier);
    } catch (const std::exception&) {
    }
  }

  std::vector<graph::PondDocument> documents;
  try {
    documents = store.documents_needing_graph();
  } catch (const std::exception&) {
  }
  update([&](IngestProgress& p) {
    p.graph_total = documents.size();
    p.graph_done = 0;
  });
  if (documents.empty()) return;

  const std::size_t batch = std::max<std::size_t>(extractor.batch_size(), 1);
  // Whole batches in every page.
  const std::size_t page = (kGraphPage + batch - 1) / batch * batch;
  for (const auto& doc : documents) {
    if (stop.stop_requested()) return;
    update([&](IngestProgress& p) { p.graph_current = doc.title; });
    std::optional<std::string> failure;
    const auto before = held_ ? held_->mark() : graph::PondStore::BatchCommits{};
    // A page of passages at a time: a large document's text is not held whole a second time.
    std::int64_t next_ord = 0;
    for (std::size_t first = 0; !failure;) {
      std::vector<graph::ChunkText> passages;
      try {
        passages = store.chunk_texts(doc.id.value_or(0), next_ord, page);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      for (std::size_t from = 0; from < passages.size() && !failure; from += batch) {
        const std::size_t to = std::min(passages.size(), from + batch);
        std::vector<std::string> texts;
        texts.reserve(to - from);
        for (std::size_t i = from; i < to; ++i)
          texts.push_back(first + i == 0 ? doc.title + ".\n\n" + passages[i].text : passages[i].text);
        try {
          auto findings = extractor.extract(texts, ontology, stop);
          const std::size_t n = std::min(findings.size(), to - from);
          std::vector<std::pair<std::int64_t, graph::Findings>> found;
          found.reserve(n);
          for (std::size_t i = 0; i < n; ++i) found.emplace_back(passages[from + i].id, std::move(findings[i]));
          // One transaction for the batch; should it fail, each passage on its own, so that what
          // can be stored is. A passage whose findings could not be stored (a full disk) keeps the
          // document unfinished: the next pass sends it again rather than losing its findings.
          try {
            store.add_all(found);
          } catch (const std::exception&) {
            for (const auto& [chunk, f] : found) {
              try {
                store.add(f, chunk);
              } catch (const std::exception& e) {
                if (!failure) failure = e.what();
              }
            }
          }
        } catch (const std::exception& e) {
          failure = e.what();
        }
      }
      first += passages.size();
      if (passages.size() < page) break;
    }
    if (!failure && doc.id) {
      try {
        store.finish_graph(*doc.id);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (!failure && held_) held_->wrote(doc.title, before);
    store.commit_if_due();
    if (failure) update([&](IngestProgress& p) { p.failed.set(doc.title, *failure); });
    report_lost();
    update([](IngestProgress& p) { ++p.graph_done; });
  }
  update([](IngestProgress& p) { p.graph_current.reset(); });
}

}  // namespace narv::ingest
