#pragma once
// The kinds of entities and relations a pond's graph uses, and the built-in templates a new
// pond takes them from (general, legal, finance, research, hr).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "narv/platform/json.hpp"

namespace narv::graph {

struct Kind {
  std::string name;
  std::string description;
  bool operator==(const Kind&) const = default;
};

struct Ontology {
  std::vector<Kind> entity_types;
  std::vector<Kind> relation_types;
  bool operator==(const Ontology&) const = default;

  // The template table in its document order, parsed once and shared by the whole program.
  static const std::vector<std::pair<std::string, Ontology>>& templates();
  // A copy of the template of that name (exact match), else of "general".
  static Ontology from_template(std::string_view name);

  // The first candidate (in the given order) that equals an entity kind, compared in lower
  // case, gives that kind's name as written here; relation kinds are never searched.
  std::optional<std::string> type_matching(const std::vector<std::string_view>& candidates) const;
};

// {"name", "description"} and {"entityTypes", "relationTypes"}, in that order.
void to_json(json::Json& out, const Kind& kind);
void to_json(json::Json& out, const Ontology& ontology);
// Both keys of each object required, others ignored; throws json::Error.
Kind read_kind(const json::Node& n);
Ontology read_ontology(const json::Node& n);

}  // namespace narv::graph
