#pragma once
// The graph view's ready-to-draw payload: circles for the most mentioned entities (and, when
// asked, for the documents that mention them), lines for their edges, colours decided here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "narv/platform/json.hpp"

namespace narv::graph {

class PondStore;

struct GraphPayload {
  struct Node {
    std::string id;     // "e12" or "d3"
    std::string label;  // display name or document title
    std::string kind;   // "entity" or "document"
    std::int64_t ref = 0;
    std::string type;  // the entity kind, or "Document"
    std::int64_t weight = 1;
    std::string color;
    bool operator==(const Node&) const = default;
  };
  struct Edge {
    std::string source;
    std::string target;
    std::int64_t weight = 1;
    std::optional<std::string> label;  // the relation kind with spaces for "_"; none for co-mentions
    int stated = 0;                    // 1 for a relation the documents state
    std::string kind;                  // "entity" or "document"
    bool operator==(const Edge&) const = default;
  };

  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::optional<std::string> empty_text;  // the sentence shown when there is no entity

  // At most `limit` entities (of `kind` when given), their edges, and with `documents` one node
  // per document mentioning them. Fails with the StoreError of the first failing query.
  static GraphPayload make(PondStore& store, const std::optional<std::string>& kind, bool documents, std::size_t limit);
};

// The colour of an entity node by its kind (exact match), "#d3f3fd" for any other kind.
std::string_view entity_color(std::string_view kind);

// {"nodes", "edges", "emptyText"}; nodes and edges with their keys in declared order.
void to_json(json::Json& out, const GraphPayload::Node& node);
void to_json(json::Json& out, const GraphPayload::Edge& edge);
void to_json(json::Json& out, const GraphPayload& payload);

}  // namespace narv::graph
