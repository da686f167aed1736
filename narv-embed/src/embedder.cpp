/*
 * Builds the three kinds of EmbedError, pairing the bare reason with a full sentence for what(),
 * and runs a query on the shared task pool by default.
 */
#include "narv/embed/embedder.hpp"

namespace narv::embed {

EmbedError EmbedError::not_ready() {
  return {Kind::NotReady, {}, "Semantic search isn't ready: its model hasn't been downloaded yet."};
}

EmbedError EmbedError::download(const std::string& reason) {
  return {Kind::Download, reason, "Couldn't download the search model: " + reason};
}

EmbedError EmbedError::model(const std::string& reason) {
  return {Kind::Model, reason, "The search model failed: " + reason};
}

runtime::Task<Vector> Embedder::start_query(std::string text, std::stop_token stop) {
  // The job owns its text, since the caller's string may be gone before it runs.
  return runtime::Runtime::shared().tasks().spawn(
      [this, text = std::move(text), stop] { return embed_query(text, stop); });
}

}  // namespace narv::embed
