#pragma once
// An embedder giving every text the same vector of the real model's 384 dimensions: a pass's
// memory holds the vectors it would hold, without the model's time.
#include <stop_token>
#include <string>
#include <vector>

#include "narv/embed/embedder.hpp"

namespace narv::bench {

class ConstantEmbedder final : public ingest::Embedder {
 public:
  std::string identifier() const override { return "stand-in-384"; }
  float min_similarity() const override { return 0.1f; }
  std::vector<ingest::Vector> embed_documents(const std::vector<std::string>& texts, std::stop_token) override {
    return std::vector<ingest::Vector>(texts.size(), ingest::Vector(384, 0.05f));
  }
  ingest::Vector embed_query(const std::string&, std::stop_token) override { return ingest::Vector(384, 0.05f); }
};

}  // namespace narv::bench
