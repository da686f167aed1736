#include "narv/embed/query_vector.hpp"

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
    if (!task_.valid()) return;
    try {
      vector_ = task_.get();
    } catch (const std::exception&) {
    }
  });
  return vector_;
}

}  // namespace narv::embed
