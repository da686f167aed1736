/*
 * Keeps the embedder's interface usable without a model: both embedding calls throw whatever they
 * are given, while the identifier and the similarity threshold are fixed values.
 */
#include "narv/ingest/local_embedder.hpp"

// Placeholder until the model runner lands: the model is never ready.
namespace narv::ingest {

struct LocalEmbedder::Impl {
  std::filesystem::path models_dir;
};

LocalEmbedder::LocalEmbedder(std::filesystem::path models_dir)
    : impl_(std::make_shared<Impl>(Impl{std::move(models_dir)})) {}
LocalEmbedder::~LocalEmbedder() = default;

std::string LocalEmbedder::identifier() const { return "onnx-bge-small-en-v1.5-q@aa8f8b0"; }
float LocalEmbedder::min_similarity() const { return 0.55f; }

// An empty list throws as well, so callers can't count on an empty result.
std::vector<Vector> LocalEmbedder::embed_documents(const std::vector<std::string>&, std::stop_token) {
  throw EmbedError::not_ready();
}

Vector LocalEmbedder::embed_query(const std::string&, std::stop_token) { throw EmbedError::not_ready(); }

}  // namespace narv::ingest
