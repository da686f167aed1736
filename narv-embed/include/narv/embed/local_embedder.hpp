#pragma once
// The local sentence-embedding model (the quantised bge-small-en-v1.5 in ONNX form) behind the
// Embedder interface. Built over the models directory; reads nothing until the first call that
// finds the model folder complete, then keeps the loaded model for its whole life.
//
// Texts are tokenised, grouped by length and run in batches of up to 16 (and 1024 padded tokens).
// Queries and documents run in one session of the model, one query and one document inference
// at a time, side by side: a query on a worker of the embedder's own, which starts off its
// caller's processor, documents from the blocking-work pool on threads of background priority,
// so a query asked while a pass or a backfill works waits neither for that pool's queue nor for
// the backfill's inference, nor for its caller's work beside it.
#include <cstddef>
#include <filesystem>
#include <memory>

#include "narv/embed/embedder.hpp"

namespace narv::embed {

struct LocalEmbedderOptions {
  // Threads of one inference; 0 means half the logical processors (at least 1, 2 when unknown).
  int threads = 0;
};

class LocalEmbedder final : public Embedder {
 public:
  explicit LocalEmbedder(std::filesystem::path models_dir);
  LocalEmbedder(std::filesystem::path models_dir, LocalEmbedderOptions options);
  ~LocalEmbedder() override;

  std::string identifier() const override;
  float min_similarity() const override;
  std::vector<Vector> embed_documents(const std::vector<std::string>& texts, std::stop_token stop = {}) override;
  Vector embed_query(const std::string& text, std::stop_token stop = {}) override;
  runtime::Task<Vector> start_query(std::string text, std::stop_token stop = {}) override;

  // How many times the model was loaded: 0 until the first run that found it complete, then 1.
  std::size_t load_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace narv::embed
