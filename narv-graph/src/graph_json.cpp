// The graph records as JSON, and the aliases column.
#include "narv/platform/json_values.hpp"

#include "narv/graph/graph.hpp"

namespace narv::graph {
using json::or_null;

// Writes the graph's records as JSON objects with camel-case keys, and turns a list of aliases
// into the text of one column and back. Each to_json replaces whatever its target held with a new
// object, and the form of a neighbour nests those of its entity and edge. The two alias functions
// answer a standard exception with an empty list, so an unreadable column costs an entity its
// aliases and not the whole read.
void to_json(json::Json& out, const GraphEntity& entity) {
  out = json::Json::object();
  out["id"] = entity.id;
  out["type"] = entity.type;
  out["name"] = entity.name;
  out["aliases"] = entity.aliases;
  out["mentionCount"] = entity.mention_count;
}

void to_json(json::Json& out, const Proposal& proposal) {
  out = json::Json::object();
  out["id"] = proposal.id;
  out["a"] = proposal.a;
  out["b"] = proposal.b;
  out["reason"] = proposal.reason;
}

void to_json(json::Json& out, const Mention& mention) {
  out = json::Json::object();
  out["chunkId"] = mention.chunk_id;
  out["documentId"] = mention.document_id;
  out["title"] = mention.title;
  out["path"] = mention.path;
  out["page"] = or_null(mention.page);
  out["text"] = mention.text;
}

void to_json(json::Json& out, const GraphEdge& edge) {
  out = json::Json::object();
  out["source"] = edge.source;
  out["target"] = edge.target;
  // Null for an edge counted from shared passages, which has no relation type.
  out["type"] = or_null(edge.type);
  out["weight"] = edge.weight;
}

void to_json(json::Json& out, const Neighbour& neighbour) {
  out = json::Json::object();
  out["entity"] = neighbour.entity;
  out["edge"] = neighbour.edge;
}

void to_json(json::Json& out, const TimelineEvent& event) {
  out = json::Json::object();
  out["day"] = event.day;
  out["label"] = event.label;
  out["chunkId"] = event.chunk_id;
  out["title"] = event.title;
  out["path"] = event.path;
  out["with"] = event.with;
}

std::string encode_aliases(const std::vector<std::string>& aliases) {
  try {
    return json::dump(json::Json(aliases));
  } catch (const std::exception&) {
    // The form of an empty list, which decode_aliases reads back as no aliases.
    return "[]";
  }
}

std::vector<std::string> decode_aliases(std::string_view text) {
  try {
    const auto document = json::parse(text);
    if (document.type() != json::Type::Array) return {};
    std::vector<std::string> aliases;
    aliases.reserve(document.items().size());
    for (const auto& item : document.items()) {
      // One element of another type discards the whole list: ["a", 1] gives no aliases rather than
      // just "a".
      if (item.type() != json::Type::String) return {};
      aliases.push_back(item.string());
    }
    return aliases;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace narv::graph
