/*
 * Turns each reply record into a JSON object field by field, for the commands to print. Optional
 * fields are still written, as null when absent, so a record's keys don't vary with its contents.
 * Chat items are the exception: the keys there depend on which kind of item arrived. Lists of
 * records go through list_json, which picks the overload here by element type.
 */
#include "service_json.hpp"

#include "narv/api/dates.hpp"
#include "narv/platform/json_values.hpp"

namespace narv::dev {
using json::or_null;

json::Json to_json(const api::DocumentResult& r) {
  json::Json out = json::Json::object();
  out["filename"] = r.filename;
  out["success"] = r.success;
  // Content takes three forms: null when absent, an array when it was split into chunks, and
  // otherwise one string. The absence test has to come first because the other branches
  // dereference it, and std::get relies on the list case being ruled out.
  if (!r.content) out["content"] = nullptr;
  else if (r.content->is_list()) out["content"] = r.content->chunks();
  else out["content"] = std::get<std::string>(r.content->value);
  out["error"] = or_null(r.error);
  out["file_size"] = or_null(r.file_size);
  out["processing_time"] = or_null(r.processing_time);
  out["page_count"] = or_null(r.page_count);
  out["sha256"] = or_null(r.sha256);
  out["summary"] = or_null(r.summary);
  // Absence and emptiness stay distinct: no contexts gives null, an empty list gives []. Single
  // entries may be missing too and become null, which keeps each one at its own index.
  if (!r.chunk_contexts) {
    out["chunk_contexts"] = nullptr;
  } else {
    out["chunk_contexts"] = json::Json::array();
    for (const auto& c : *r.chunk_contexts) out["chunk_contexts"].push_back(or_null(c));
  }
  out["llm_error"] = or_null(r.llm_error);
  out["tokens"] = or_null(r.tokens);
  out["duration"] = or_null(r.duration);
  return out;
}

// Lets list_json treat entities like the other records while the record's own writer decides the
// keys.
json::Json to_json(const api::PiiEntity& e) { return e.to_json(); }

json::Json to_json(const api::PiiResult& r) {
  json::Json out = json::Json::object();
  out["success"] = r.success;
  out["filename"] = r.filename;
  out["entities"] = list_json(r.entities);
  // Null means the reply carried no face list; [] means it carried one with no faces in it.
  if (!r.faces) {
    out["faces"] = nullptr;
  } else {
    out["faces"] = json::Json::array();
    // Nested braces of key and value pairs become objects, so a face reads {"confidence": ...,
    // "box": {"page": ..., "x0": ...}}.
    for (const auto& f : *r.faces)
      out["faces"].push_back(
          {{"confidence", f.confidence},
           {"box", {{"page", f.box.page}, {"x0", f.box.x0}, {"y0", f.box.y0}, {"x1", f.box.x1}, {"y1", f.box.y1}}}});
  }
  out["error"] = or_null(r.error);
  return out;
}

json::Json to_json(const api::RedactionResult& r) {
  json::Json out = json::Json::object();
  out["filename"] = r.filename;
  out["success"] = r.success;
  out["redacted_content"] = or_null(r.redacted_content);
  out["original_format"] = or_null(r.original_format);
  out["redactions_count"] = r.redactions_count;
  out["error"] = or_null(r.error);
  out["transcript_vtt"] = or_null(r.transcript_vtt);
  out["duration"] = or_null(r.duration);
  return out;
}

json::Json to_json(const api::StoredDocument& r) {
  json::Json out = json::Json::object();
  out["id"] = r.id;
  out["filename"] = r.filename;
  out["content_type"] = r.content_type;
  out["size_bytes"] = r.size_bytes;
  out["sha256"] = r.sha256;
  // Dates are written as ISO text, here and in the share links.
  out["created_at"] = api::dates::iso(r.created_at);
  return out;
}

json::Json to_json(const api::ShareLink& r) {
  json::Json out = json::Json::object();
  out["id"] = r.id;
  out["document_id"] = r.document_id;
  out["created_at"] = api::dates::iso(r.created_at);
  out["expires_at"] = api::dates::iso(r.expires_at);
  out["max_downloads"] = or_null(r.max_downloads);
  out["download_count"] = r.download_count;
  // Both branches are made Json explicitly because the conditional operator needs a common type
  // for a string and a null.
  out["url"] = r.url ? json::Json(r.url->str()) : json::Json(nullptr);
  out["token"] = or_null(r.token);
  return out;
}

json::Json to_json(const api::GraphExtraction& r) {
  json::Json out = json::Json::object();
  // Started as an array so that a graph without entities prints [] and not null; the relations
  // below do the same.
  out["entities"] = json::Json::array();
  for (const auto& e : r.entities) out["entities"].push_back({{"name", e.name}, {"type", e.type}, {"chunk", e.chunk}});
  out["relations"] = json::Json::array();
  for (const auto& rel : r.relations)
    out["relations"].push_back(
        {{"source", rel.source}, {"type", rel.type}, {"target", rel.target}, {"chunk", rel.chunk}});
  return out;
}

json::Json to_json(const api::ChatItem& item) {
  json::Json out = json::Json::object();
  // A failure is tested first and returns at once, so the std::get below can rely on the item
  // holding an event.
  if (const auto* failure = std::get_if<api::NarvError>(&item)) {
    out["failure"] = failure->what();
    return out;
  }
  const auto& event = std::get<api::ChatEvent>(item);
  // get returns a null pointer unless the event is of the kind asked for, so exactly one branch
  // writes its keys.
  if (const auto* d = event.get<api::ChatEvent::Delta>()) {
    out["delta"] = d->text;
  } else if (const auto* c = event.get<api::ChatEvent::Context>()) {
    json::Json context = json::Json::object();
    context["conversation_summary"] = c->conversation_summary;
    context["compacted_messages"] = c->compacted_messages;
    context["continuation_token"] = c->continuation_token;
    out["context"] = std::move(context);
  } else if (const auto* done = event.get<api::ChatEvent::Done>()) {
    out["done"] = true;
    out["finish_reason"] = or_null(done->finish_reason);
  } else {
    // Reached when the event is none of the three kinds above, and the pointer is used without a
    // test. A new kind of event needs its own branch before this one, or a null pointer would be
    // dereferenced here.
    out["error"] = event.get<api::ChatEvent::Error>()->message;
  }
  return out;
}

}  // namespace narv::dev
