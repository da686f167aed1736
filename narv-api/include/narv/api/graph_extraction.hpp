#pragma once
// The entity and relation kinds sent to extract_graph, and the findings it answers with.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "narv/platform/json.hpp"

namespace narv::api {

// One kind of entity or relation to look for, copied from a pond's ontology.
struct KindSpec {
  std::string name;
  std::string description;

  // {"description": ..., "name": ...}, both always present.
  json::SortedJson to_json() const;
  static json::SortedJson to_json(const std::vector<KindSpec>& kinds);  // an array
};

// The extract_graph body: {"chunks", "entity_types", "relation_types"}, passages as given.
json::SortedJson extract_graph_body(const std::vector<std::string>& chunks, const std::vector<KindSpec>& entity_types,
                                    const std::vector<KindSpec>& relation_types);

namespace models {

struct FoundEntity {
  std::string name;
  std::string type;
  std::int64_t chunk = 0;  // the passage's position in the request, kept as given

  static FoundEntity read(const json::Node& n);  // "struct FoundEntity"
};

struct FoundRelation {
  std::string source;  // entity names, not positions
  std::string type;
  std::string target;
  std::int64_t chunk = 0;

  static FoundRelation read(const json::Node& n);  // "struct FoundRelation"
};

}  // namespace models

// Each record reads from an object or from an array of its values in declared order.
struct GraphExtraction {
  std::vector<models::FoundEntity> entities;
  std::vector<models::FoundRelation> relations;

  static GraphExtraction read(const json::Node& n);     // "struct GraphExtraction"
  static GraphExtraction parse(std::string_view body);  // Throws json::Error.
};

}  // namespace narv::api
