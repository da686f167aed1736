// A pond's search: its words through the full-text index, its meaning through the query's vector.
#include "narv/embed/query_vector.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::ingest {
namespace utf8 = platform::utf8;

std::vector<graph::SearchHit> PondIngestor::search(std::string_view query, std::size_t limit, std::stop_token stop) {
  const std::string trimmed(utf8::trim_white_space(query));
  if (trimmed.empty()) return {};
  // The words are looked up while the query is embedded.
  embed::QueryVector vector(parts_.embedder, trimmed, stop);
  const float min_similarity = parts_.embedder ? parts_.embedder->min_similarity() : 0;
  return platform::best_effort("a search the store fails finds nothing",
                               [&] {
                                 auto keyword = parts_.store->keyword_search(trimmed);
                                 return parts_.store->search(std::move(keyword), vector.get(), min_similarity, limit);
                               })
      .value_or(std::vector<graph::SearchHit>{});
}

}  // namespace narv::ingest
