#pragma once
// Entity extraction for a pond's graph: passage texts in, one Findings per text out. Local ponds
// use the rules (no model, no network); service-enhanced ponds ask the document service. The
// extractor's identifier is kept as the pond's "extractor" meta value, so that a pond whose
// graph was built by another method is built again.
//
// extract() blocks the calling task (it is called from runtime tasks) and fails only by
// throwing api::NarvError, for the whole batch.
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "narv/graph/graph.hpp"
#include "narv/graph/ontology.hpp"

namespace narv::core {
class NarvService;
}

namespace narv::ingest {

class GraphExtractor {
 public:
  virtual ~GraphExtractor() = default;

  // Names the extractor and the version of its method.
  virtual std::string identifier() const = 0;
  // The largest number of texts the graph pass puts into one extract call.
  virtual std::size_t batch_size() const = 0;
  // Exactly one Findings per text, in the order of the texts.
  virtual std::vector<graph::Findings> extract(const std::vector<std::string>& texts, const graph::Ontology& ontology,
                                               std::stop_token stop = {}) = 0;
};

// "rules-v1", 16 texts a batch: rules::findings for each text; never fails, never waits.
class RulesExtractor final : public GraphExtractor {
 public:
  std::string identifier() const override { return "rules-v1"; }
  std::size_t batch_size() const override { return 16; }
  std::vector<graph::Findings> extract(const std::vector<std::string>& texts, const graph::Ontology& ontology,
                                       std::stop_token stop = {}) override;
};

// "cloud-v2-gliner", 12 texts a batch: one graph extraction request with the ontology's kinds;
// the reply's entities and relations go to the text their chunk position names (those naming
// no text of the batch are dropped), passed on exactly as the service gives them.
class CloudExtractor final : public GraphExtractor {
 public:
  explicit CloudExtractor(std::shared_ptr<core::NarvService> service) : service_(std::move(service)) {}
  std::string identifier() const override { return "cloud-v2-gliner"; }
  std::size_t batch_size() const override { return 12; }
  std::vector<graph::Findings> extract(const std::vector<std::string>& texts, const graph::Ontology& ontology,
                                       std::stop_token stop = {}) override;

 private:
  std::shared_ptr<core::NarvService> service_;
};

}  // namespace narv::ingest
