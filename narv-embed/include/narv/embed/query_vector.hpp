#pragma once
// A query's vector made while its caller does something else (looks up the query's words,
// searches other ponds): a search then takes the longer of the two, not their sum. The embedding
// never outlives the object: destroying it waits for it.
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "narv/embed/embedder.hpp"
#include "narv/platform/runtime.hpp"

namespace narv::embed {

class QueryVector {
 public:
  // Starts embedding `query` with `embedder` (none: there is no vector).
  QueryVector(std::shared_ptr<Embedder> embedder, std::string query, std::stop_token stop = {});
  ~QueryVector();
  QueryVector(const QueryVector&) = delete;
  QueryVector& operator=(const QueryVector&) = delete;

  // Waits for the vector; none without an embedder or when the embedding failed, in which case
  // the search goes by its words alone. Any number of threads may wait at once (ponds searched
  // side by side with one vector).
  const std::optional<Vector>& get();

 private:
  std::shared_ptr<Embedder> embedder_;  // kept while its task runs
  runtime::Task<Vector> task_;
  std::once_flag got_;
  std::optional<Vector> vector_;
};

}  // namespace narv::embed
