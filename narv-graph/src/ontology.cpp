/*
 * Supplies built-in ontologies and converts ontologies to and from JSON. The templates are parsed
 * from a text embedded in the program at their first use and then shared for the rest of the
 * process, while from_template hands out copies. The readers and writers use the same keys, so
 * they must change together.
 */
#include "narv/graph/ontology.hpp"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "narv/platform/log.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::graph {
namespace embedded {
std::string_view ontology_templates();
}

namespace {

using Templates = std::vector<std::pair<std::string, Ontology>>;

// Keeps the templates in a list that is searched from the front. Any standard exception ends the
// process here, so no caller sees a partly read table.
Templates parse_templates() {
  try {
    const auto document = json::parse(embedded::ontology_templates());
    if (document.type() != json::Type::Object) json::fail_type(document, "a map of templates");
    Templates table;
    for (const auto& member : document.members()) table.emplace_back(member.key, read_ontology(member.value));
    return table;
  } catch (const std::exception& e) {
    // The document is part of the program: failing to read it is a defect of the build.
    log::get("narv_graph::ontology")->critical("The built-in ontology templates are unreadable: {}", e.what());
    std::abort();
  }
}

}  // namespace

// The reference stays good until the program's statics are destroyed.
const Templates& Ontology::templates() {
  static const Templates table = parse_templates();  // initialised once, safely across threads
  return table;
}

// The whole table is searched for the given name before "general" is tried, and names must match
// exactly, case included. With neither present the result is an empty ontology.
Ontology Ontology::from_template(std::string_view name) {
  const auto& table = templates();
  for (auto wanted : {name, std::string_view("general")})
    for (const auto& [template_name, ontology] : table)
      if (template_name == wanted) return ontology;
  return {};
}

// Ignores case but returns the ontology's own spelling. The order of the candidates decides, not
// that of the types: with types Person and Place, the candidates "place", "person" give "Place".
std::optional<std::string> Ontology::type_matching(const std::vector<std::string_view>& candidates) const {
  std::vector<std::string> kinds;
  kinds.reserve(entity_types.size());
  // Lowered once for all candidates; kinds[i] must stay in step with entity_types[i].
  for (const auto& kind : entity_types) kinds.push_back(platform::utf8::lower(kind.name));
  for (auto candidate : candidates) {
    const auto wanted = platform::utf8::lower(candidate);
    for (std::size_t i = 0; i < kinds.size(); ++i)
      if (kinds[i] == wanted) return entity_types[i].name;
  }
  return std::nullopt;
}

void to_json(json::Json& out, const Kind& kind) {
  out = json::Json::object();
  out["name"] = kind.name;
  out["description"] = kind.description;
}

void to_json(json::Json& out, const Ontology& ontology) {
  out = json::Json::object();
  out["entityTypes"] = ontology.entity_types;
  out["relationTypes"] = ontology.relation_types;
}

// Both keys are registered as required, the description too.
Kind read_kind(const json::Node& n) {
  Kind kind;
  json::Record("struct Kind")
      .required("name", [&](const json::Node& v) { kind.name = json::read_string(v); })
      .required("description", [&](const json::Node& v) { kind.description = json::read_string(v); })
      .read(n);
  return kind;
}

Ontology read_ontology(const json::Node& n) {
  Ontology ontology;
  json::Record("struct Ontology")
      .required("entityTypes", [&](const json::Node& v) { ontology.entity_types = json::read_list(v, read_kind); })
      .required("relationTypes", [&](const json::Node& v) { ontology.relation_types = json::read_list(v, read_kind); })
      .read(n);
  return ontology;
}

}  // namespace narv::graph
