/*
 * Asks the service for the entities and relations of a whole batch of texts in one call, passing
 * the names and descriptions of the ontology's kinds along, then sorts the flat reply back by
 * text. A reply item carries the position of its text in the batch, and an item whose position
 * lies outside the batch is dropped.
 */
#include "narv/api/graph_extraction.hpp"
#include "narv/core/narv_service.hpp"
#include "narv/ingest/graph_extractor.hpp"

namespace narv::ingest {
namespace {

std::vector<api::KindSpec> kind_specs(const std::vector<graph::Kind>& kinds) {
  std::vector<api::KindSpec> out;
  out.reserve(kinds.size());
  for (const auto& k : kinds) out.push_back({k.name, k.description});
  return out;
}

// The position a reply item names, when it is one of the batch's texts.
std::optional<std::size_t> text_at(std::int64_t chunk, std::size_t count) {
  if (chunk < 0 || static_cast<std::uint64_t>(chunk) >= count) return std::nullopt;
  return static_cast<std::size_t>(chunk);
}

}  // namespace

std::vector<graph::Findings> CloudExtractor::extract(const std::vector<std::string>& texts,
                                                     const graph::Ontology& ontology, std::stop_token stop) {
  auto reply = service_->extract_graph(texts, kind_specs(ontology.entity_types), kind_specs(ontology.relation_types),
                                       std::move(stop));
  // One entry per text, in the batch's order, so a text the reply says nothing about still gets
  // its own empty findings.
  std::vector<graph::Findings> out(texts.size());
  for (auto& e : reply.entities)
    if (auto at = text_at(e.chunk, texts.size())) out[*at].entities.emplace_back(std::move(e.name), std::move(e.type));
  for (auto& r : reply.relations)
    if (auto at = text_at(r.chunk, texts.size()))
      out[*at].relations.push_back({std::move(r.source), std::move(r.type), std::move(r.target)});
  return out;
}

}  // namespace narv::ingest
