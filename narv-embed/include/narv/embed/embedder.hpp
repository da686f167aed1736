#pragma once
// Turns passages and questions into unit vectors. The one step of pond reading that is always
// local; one instance is shared by every pond's ingestor and by searches, called from several
// tasks at once.
//
// Calls block the calling task (they are made from runtime tasks) and fail by throwing
// EmbedError; a stop request abandons the wait.
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "narv/platform/runtime.hpp"

namespace narv::embed {

using Vector = std::vector<float>;

class EmbedError : public std::runtime_error {
 public:
  enum class Kind { NotReady, Download, Model };

  static EmbedError not_ready();
  static EmbedError download(const std::string& reason);
  static EmbedError model(const std::string& reason);

  Kind kind() const noexcept { return kind_; }
  // The reason text of Download and Model; empty for NotReady.
  const std::string& reason() const noexcept { return reason_; }

 private:
  EmbedError(Kind kind, std::string reason, const std::string& text)
      : std::runtime_error(text), kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

class Embedder {
 public:
  virtual ~Embedder() = default;

  // Names the embedder and its model revision; stored as a pond's "embedder" meta value.
  virtual std::string identifier() const = 0;
  // The cosine-similarity threshold that pond searches apply to vector neighbours.
  virtual float min_similarity() const = 0;
  // One vector per text, in the same order.
  virtual std::vector<Vector> embed_documents(const std::vector<std::string>& texts, std::stop_token stop = {}) = 0;
  virtual Vector embed_query(const std::string& text, std::stop_token stop = {}) = 0;
  // Starts embed_query for a caller that works beside it until it asks the task for the vector
  // (which throws what embed_query throws). The embedder must outlive the task. By default on
  // the shared task pool.
  virtual runtime::Task<Vector> start_query(std::string text, std::stop_token stop = {});
};

}  // namespace narv::embed
