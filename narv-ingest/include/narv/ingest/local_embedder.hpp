#pragma once
// The local sentence-embedding model (the quantised bge-small-en-v1.5 in ONNX form) behind the
// Embedder interface. Built over the models directory; reads nothing until the first call that
// finds the model folder complete, then keeps the loaded model for its whole life.
#include <filesystem>
#include <memory>

#include "narv/ingest/embedder.hpp"

namespace narv::ingest {

class LocalEmbedder final : public Embedder {
 public:
  explicit LocalEmbedder(std::filesystem::path models_dir);
  ~LocalEmbedder() override;

  std::string identifier() const override;
  float min_similarity() const override;
  std::vector<Vector> embed_documents(const std::vector<std::string>& texts, std::stop_token stop = {}) override;
  Vector embed_query(const std::string& text, std::stop_token stop = {}) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace narv::ingest
