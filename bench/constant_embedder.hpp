#pragma once
// An embedder giving every text the same vector of the real model's 384 dimensions: a pass's
// memory holds the vectors it would hold, without the model's time.
#include <stop_token>
#include <string>
#include <vector>

#include "narv/embed/embedder.hpp"

namespace narv::bench {

class ConstantEmbedder final : public embed::Embedder {
 public:
  std::string identifier() const override { return "stand-in-384"; }
  float min_similarity() const override { return 0.1f; }
  std::vector<embed::Vector> embed_documents(const std::vector<std::string>& texts, std::stop_token) override {
    return std::vector<embed::Vector>(texts.size(), embed::Vector(384, 0.05f));
  }
  embed::Vector embed_query(const std::string&, std::stop_token) override { return embed::Vector(384, 0.05f); }
};

}  // namespace narv::bench
