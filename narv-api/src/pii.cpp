/*
 * Reads the findings of personal data from JSON and writes single entities back out.
 * PiiResponse::parse goes from text to PiiResponse::read, which applies PiiResult::read to the
 * results; that in turn reads the entities and, where present, the faces with their boxes.
 */
#include "narv/api/pii.hpp"

#include "json_values.hpp"
#include "record_fields.hpp"

namespace narv::api {

using namespace fields;

// The times and the subcategory may be missing and then stay empty; a missing offset, length or
// score makes the entity unreadable.
PiiEntity PiiEntity::read(const json::Node& n) {
  PiiEntity r;
  json::Record("struct PiiEntity")
      .required("text", into(r.text, json::read_string))
      .required("category", into(r.category, json::read_string))
      .optional("subcategory", into_opt(r.subcategory, json::read_string))
      .required("confidence_score", into(r.confidence_score, json::read_f64))
      .required("offset", into(r.offset, json::read_i64))
      .required("length", into(r.length, json::read_i64))
      .optional("start_time", into_opt(r.start_time, json::read_f64))
      .optional("end_time", into_opt(r.end_time, json::read_f64))
      .read(n);
  return r;
}

// Uses the same key names as read, so a renamed field has to change in both. Empty optionals are
// written as null and not left out, so the object has all its keys whatever the entity holds.
json::Json PiiEntity::to_json() const {
  json::Json out = json::Json::object();
  out["text"] = text;
  out["category"] = category;
  out["subcategory"] = or_null(subcategory);
  out["confidence_score"] = confidence_score;
  out["offset"] = offset;
  out["length"] = length;
  out["start_time"] = or_null(start_time);
  out["end_time"] = or_null(end_time);
  return out;
}

FaceBox FaceBox::read(const json::Node& n) {
  FaceBox r;
  json::Record("struct FaceBox")
      .required("page", into(r.page, json::read_i64))
      .required("x0", into(r.x0, json::read_f64))
      .required("y0", into(r.y0, json::read_f64))
      .required("x1", into(r.x1, json::read_f64))
      .required("y1", into(r.y1, json::read_f64))
      .read(n);
  return r;
}

DetectedFace DetectedFace::read(const json::Node& n) {
  DetectedFace r;
  json::Record("struct DetectedFace")
      .required("confidence", into(r.confidence, json::read_f64))
      .required("box", into(r.box, FaceBox::read))
      .read(n);
  return r;
}

// entities is required even when success is false, while faces is optional, which keeps "no faces
// reported" apart from an empty list of faces.
PiiResult PiiResult::read(const json::Node& n) {
  PiiResult r;
  json::Record("struct PiiResult")
      .required("success", into(r.success, json::read_bool))
      .required("filename", into(r.filename, json::read_string))
      .required("entities", into(r.entities, list_of(PiiEntity::read)))
      .optional("faces", into_opt(r.faces, list_of(DetectedFace::read)))
      .optional("error", into_opt(r.error, json::read_string))
      .read(n);
  return r;
}

// Takes an already parsed node, as the client's read_reply needs; parse below is for callers that
// hold the text.
PiiResponse PiiResponse::read(const json::Node& n) { return {read_results(n, "struct PiiResponse", PiiResult::read)}; }

PiiResponse PiiResponse::parse(std::string_view body) { return json::read_document(body, PiiResponse::read); }

}  // namespace narv::api
