// The graph records as JSON, and the aliases column.
#include <nlohmann/json.hpp>

#include "narv/graph/graph.hpp"

namespace narv::graph {
namespace {

template <class T>
json::Json optional_value(const std::optional<T>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}

}  // namespace

json::Json to_json(const GraphEntity& entity) {
  json::Json out = json::Json::object();
  out["id"] = entity.id;
  out["type"] = entity.type;
  out["name"] = entity.name;
  out["aliases"] = entity.aliases;
  out["mentionCount"] = entity.mention_count;
  return out;
}

json::Json to_json(const Proposal& proposal) {
  json::Json out = json::Json::object();
  out["id"] = proposal.id;
  out["a"] = to_json(proposal.a);
  out["b"] = to_json(proposal.b);
  out["reason"] = proposal.reason;
  return out;
}

json::Json to_json(const Mention& mention) {
  json::Json out = json::Json::object();
  out["chunkId"] = mention.chunk_id;
  out["documentId"] = mention.document_id;
  out["title"] = mention.title;
  out["path"] = mention.path;
  out["page"] = optional_value(mention.page);
  out["text"] = mention.text;
  return out;
}

json::Json to_json(const GraphEdge& edge) {
  json::Json out = json::Json::object();
  out["source"] = edge.source;
  out["target"] = edge.target;
  out["type"] = optional_value(edge.type);
  out["weight"] = edge.weight;
  return out;
}

json::Json to_json(const Neighbour& neighbour) {
  json::Json out = json::Json::object();
  out["entity"] = to_json(neighbour.entity);
  out["edge"] = to_json(neighbour.edge);
  return out;
}

json::Json to_json(const TimelineEvent& event) {
  json::Json out = json::Json::object();
  out["day"] = event.day;
  out["label"] = event.label;
  out["chunkId"] = event.chunk_id;
  out["title"] = event.title;
  out["path"] = event.path;
  out["with"] = event.with;
  return out;
}

template <class T>
json::Json to_json(const std::vector<T>& list) {
  json::Json out = json::Json::array();
  for (const auto& item : list) out.push_back(to_json(item));
  return out;
}

template json::Json to_json(const std::vector<GraphEntity>&);
template json::Json to_json(const std::vector<Proposal>&);
template json::Json to_json(const std::vector<Mention>&);
template json::Json to_json(const std::vector<GraphEdge>&);
template json::Json to_json(const std::vector<Neighbour>&);
template json::Json to_json(const std::vector<TimelineEvent>&);

std::string encode_aliases(const std::vector<std::string>& aliases) {
  try {
    return json::dump(json::Json(aliases));
  } catch (const std::exception&) {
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
      if (item.type() != json::Type::String) return {};
      aliases.push_back(item.string());
    }
    return aliases;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace narv::graph
