#include "narv/ingest/query_vector.hpp"

namespace narv::ingest {

QueryVector::QueryVector(std::shared_ptr<Embedder> embedder, std::string query, std::stop_token stop) {
  if (!embedder) return;
  // The elastic pool, which never makes a task wait for a worker: this task only waits for the
  // embedder's own run.
  task_ = runtime::Runtime::shared().tasks().spawn(
      [embedder = std::move(embedder), query = std::move(query), stop]() -> std::optional<Vector> {
        try {
          return embedder->embed_query(query, stop);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      });
}

QueryVector::~QueryVector() {
  if (task_.valid()) task_.wait();
}

const std::optional<Vector>& QueryVector::get() {
  if (!task_.valid()) return none_;
  return task_.get();
}

}  // namespace narv::ingest
