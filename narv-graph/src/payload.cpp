// The graph view's payload, ready to draw.
#include "narv/graph/payload.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "narv/graph/graph_queries.hpp"

namespace narv::graph {
namespace {

constexpr std::string_view document_color = "#ffe27a";
constexpr std::string_view other_kind_color = "#d3f3fd";
// Kinds must match exactly, case included; "person" gets the colour for other kinds.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kind_colors{{
    {"Person", "#ffadd0"},
    {"Organization", "#a7e6fb"},
    {"Place", "#a6e66f"},
    {"Date", "#ffe27a"},
    {"Amount", "#9fd36b"},
    {"Topic", "#6cd2f5"},
}};

// An entity and a document may have the same number, so the letter keeps their nodes apart: "e7"
// and "d7".
std::string entity_ref(std::int64_t id) { return "e" + std::to_string(id); }
std::string document_ref(std::int64_t id) { return "d" + std::to_string(id); }

// Makes a stored relation type readable as a label: "works_for" becomes "works for".
std::string spaced(std::string kind) {
  std::replace(kind.begin(), kind.end(), '_', ' ');
  return kind;
}

// Fields are filled by position, so their order here must follow the declaration of Node. An
// entity without counted mentions still gets weight 1.
GraphPayload::Node entity_node(const GraphEntity& e) {
  return {entity_ref(e.id),
          e.name,
          "entity",
          e.id,
          e.type,
          std::max<std::int64_t>(e.mention_count, 1),
          std::string(entity_color(e.type))};
}

// A relation with a type gets it as its label and counts as stated (1); one without has no label
// and 0. The weight is at least 1 in both cases.
GraphPayload::Edge entity_edge(const GraphEdge& edge) {
  return {entity_ref(edge.source),
          entity_ref(edge.target),
          std::max<std::int64_t>(edge.weight, 1),
          edge.type ? std::optional(spaced(*edge.type)) : std::nullopt,
          edge.type ? 1 : 0,
          "entity"};
}

}  // namespace

// The views returned point at string literals, so they stay valid for the whole run.
std::string_view entity_color(std::string_view kind) {
  for (const auto& [name, color] : kind_colors)
    if (name == kind) return color;
  return other_kind_color;
}

// The limit and the kind go to the query for entities and their edges; documents are added on top,
// and only those linked to the entities it returned.
GraphPayload GraphPayload::make(PondStore& store, const std::optional<std::string>& kind, bool documents,
                                std::size_t limit) {
  auto [entities, edges] = store.graph(limit, kind);
  GraphPayload payload;
  for (const auto& e : entities) payload.nodes.push_back(entity_node(e));
  for (const auto& edge : edges) payload.edges.push_back(entity_edge(edge));
  if (documents && !entities.empty()) {
    std::vector<std::int64_t> ids;
    ids.reserve(entities.size());
    for (const auto& e : entities) ids.push_back(e.id);
    std::unordered_set<std::int64_t> seen;
    for (const auto& link : store.document_links(ids)) {
      // The id forms the node's reference, so a link without one can't be drawn.
      if (!link.document.id) continue;
      const auto id = *link.document.id;
      // Only the first insertion of an id succeeds, so a document linked to three entities gives
      // one node and three edges.
      if (seen.insert(id).second)
        payload.nodes.push_back(
            {document_ref(id), link.document.title, "document", id, "Document", 1, std::string(document_color)});
      payload.edges.push_back({document_ref(id), entity_ref(link.entity), link.count, std::nullopt, 0, "document"});
    }
  }
  // Set only when there are no entities; with a kind asked for, the text speaks of that kind
  // alone.
  if (entities.empty())
    payload.empty_text = kind ? "Nothing of that kind yet."
                              : "No graph yet: it grows as the narv reads the pond's documents.";
  return payload;
}

void to_json(json::Json& out, const GraphPayload::Node& node) {
  out = json::Json::object();
  out["id"] = node.id;
  out["label"] = node.label;
  out["kind"] = node.kind;
  out["ref"] = node.ref;
  out["type"] = node.type;
  out["weight"] = node.weight;
  out["color"] = node.color;
}

void to_json(json::Json& out, const GraphPayload::Edge& edge) {
  out = json::Json::object();
  out["source"] = edge.source;
  out["target"] = edge.target;
  out["weight"] = edge.weight;
  // A missing label is written as null, so the key is present on every edge.
  out["label"] = edge.label ? json::Json(*edge.label) : json::Json(nullptr);
  out["stated"] = edge.stated;
  out["kind"] = edge.kind;
}

void to_json(json::Json& out, const GraphPayload& payload) {
  out = json::Json::object();
  out["nodes"] = payload.nodes;
  out["edges"] = payload.edges;
  out["emptyText"] = payload.empty_text ? json::Json(*payload.empty_text) : json::Json(nullptr);
}

}  // namespace narv::graph
