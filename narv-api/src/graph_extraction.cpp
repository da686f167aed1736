/*
 * Builds the JSON body that asks for a graph and reads the entities and relations that come back.
 * KindSpec writes the kinds to look for; GraphExtraction::parse goes from text through
 * GraphExtraction::read to the two readers in models. All three record readers accept an object or
 * an array.
 */
#include "narv/api/graph_extraction.hpp"

#include "json_values.hpp"
#include "record_fields.hpp"

namespace narv::api {

using namespace fields;
using Form = json::Record::Form;

// nlohmann makes an object of a list whose items are all pairs starting with a string, so this is
// {"name": ..., "description": ...}.
json::SortedJson KindSpec::to_json() const { return {{"name", name}, {"description", description}}; }

json::SortedJson KindSpec::to_json(const std::vector<KindSpec>& kinds) { return array_of<json::SortedJson>(kinds); }

json::SortedJson extract_graph_body(const std::vector<std::string>& chunks, const std::vector<KindSpec>& entity_types,
                                    const std::vector<KindSpec>& relation_types) {
  json::SortedJson body = json::SortedJson::object();
  body["chunks"] = chunks;
  // array_of starts from an empty array, so no kinds are sent as [] and not as null.
  body["entity_types"] = KindSpec::to_json(entity_types);
  body["relation_types"] = KindSpec::to_json(relation_types);
  return body;
}

namespace models {

// An array carries no field names, so keep the order of the required calls in these readers when
// editing them.
FoundEntity FoundEntity::read(const json::Node& n) {
  FoundEntity r;
  json::Record("struct FoundEntity")
      .required("name", into(r.name, json::read_string))
      .required("type", into(r.type, json::read_string))
      .required("chunk", into(r.chunk, json::read_i64))
      .read(n, Form::ObjectOrArray);
  return r;
}

FoundRelation FoundRelation::read(const json::Node& n) {
  FoundRelation r;
  json::Record("struct FoundRelation")
      .required("source", into(r.source, json::read_string))
      .required("type", into(r.type, json::read_string))
      .required("target", into(r.target, json::read_string))
      .required("chunk", into(r.chunk, json::read_i64))
      .read(n, Form::ObjectOrArray);
  return r;
}

}  // namespace models

GraphExtraction GraphExtraction::read(const json::Node& n) {
  GraphExtraction r;
  json::Record("struct GraphExtraction")
      .required("entities", into(r.entities, list_of(models::FoundEntity::read)))
      .required("relations", into(r.relations, list_of(models::FoundRelation::read)))
      .read(n, Form::ObjectOrArray);
  return r;
}

GraphExtraction GraphExtraction::parse(std::string_view body) {
  return json::read_document(body, GraphExtraction::read);
}

}  // namespace narv::api
