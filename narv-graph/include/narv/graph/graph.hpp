#pragma once
// The records of a pond's entity graph: what an extractor found in one passage, the stored
// entities and merge proposals, and what the graph queries give back to the pages.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "narv/platform/json.hpp"

namespace narv::graph {

// An entity as an extractor found it in one passage.
struct FoundEntity {
  std::string name;  // as written
  std::string type;  // the entity kind

  FoundEntity() = default;
  FoundEntity(std::string name, std::string type) : name(std::move(name)), type(std::move(type)) {}
  bool operator==(const FoundEntity&) const = default;
};

// A relation as an extractor found it in one passage, by the names as written.
struct FoundRelation {
  std::string source;
  std::string type;
  std::string target;
  bool operator==(const FoundRelation&) const = default;
};

// What an extractor found in one passage.
struct Findings {
  std::vector<FoundEntity> entities;
  std::vector<FoundRelation> relations;
  bool operator==(const Findings&) const = default;
};

// One stored entity.
struct GraphEntity {
  std::int64_t id = 0;
  std::string type;
  std::string name;
  std::vector<std::string> aliases;
  std::int64_t mention_count = 0;
  bool operator==(const GraphEntity&) const = default;
};

// One open merge proposal; `a` has the smaller id.
struct Proposal {
  std::int64_t id = 0;
  GraphEntity a;
  GraphEntity b;
  std::string reason;
  bool operator==(const Proposal&) const = default;
};

// One passage that mentions an entity.
struct Mention {
  std::int64_t chunk_id = 0;
  std::int64_t document_id = 0;
  std::string title;
  std::string path;
  std::optional<std::int64_t> page;
  std::string text;
  bool operator==(const Mention&) const = default;
};

// A stated relation (with its kind, weighted by passages) or a co-mention (no kind, weighted by
// shared passages) between two entities.
struct GraphEdge {
  std::int64_t source = 0;
  std::int64_t target = 0;
  std::optional<std::string> type;
  std::int64_t weight = 0;
  bool operator==(const GraphEdge&) const = default;
};

struct Neighbour {
  GraphEntity entity;
  GraphEdge edge;
  bool operator==(const Neighbour&) const = default;
};

// One dated passage.
struct TimelineEvent {
  std::string day;    // YYYY-MM-DD
  std::string label;  // the date as written
  std::int64_t chunk_id = 0;
  std::string title;
  std::string path;
  std::vector<std::string> with;  // the other, non-date entities of the passage, sorted
  bool operator==(const TimelineEvent&) const = default;
};

// JSON objects as the pages receive them, keys in the records' order. As nlohmann's ADL hooks,
// `json::Json j = entity;` (and lists of records) work where <nlohmann/json.hpp> is included.
void to_json(json::Json& out, const GraphEntity& entity);
void to_json(json::Json& out, const Proposal& proposal);
void to_json(json::Json& out, const Mention& mention);
void to_json(json::Json& out, const GraphEdge& edge);
void to_json(json::Json& out, const Neighbour& neighbour);
void to_json(json::Json& out, const TimelineEvent& event);

// The aliases column: a compact JSON array of strings ("[]" should writing fail); any text that
// is not such an array reads as the empty list.
std::string encode_aliases(const std::vector<std::string>& aliases);
std::vector<std::string> decode_aliases(std::string_view text);

}  // namespace narv::graph

template <>
struct std::hash<narv::graph::FoundEntity> {
  std::size_t operator()(const narv::graph::FoundEntity& e) const noexcept {
    const std::size_t h = std::hash<std::string>{}(e.name);
    return h ^ (std::hash<std::string>{}(e.type) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
