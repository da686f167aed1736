/*
 * Starts a query's embedding at construction and hands out its result on request; call_once takes
 * the task's result a single time, so callers on several threads share vector_.
 */
#include "narv/embed/query_vector.hpp"

#include "narv/platform/best_effort.hpp"

namespace narv::embed {

QueryVector::QueryVector(std::shared_ptr<Embedder> embedder, std::string query, std::stop_token stop)
    : embedder_(std::move(embedder)) {
  if (embedder_) task_ = embedder_->start_query(std::move(query), stop);
}

QueryVector::~QueryVector() {
  if (task_.valid()) task_.wait();
}

const std::optional<Vector>& QueryVector::get() {
  std::call_once(got_, [this] {
    // Without an embedder no task was started, and the result stays empty.
    if (!task_.valid()) return;
    vector_ = platform::best_effort("a search without its query's vector goes by its words",
                                    [&] { return task_.get(); });
  });
  return vector_;
}

}  // namespace narv::embed
