// The JSON forms of the store's records, as the pages receive them.
#include "narv/platform/json_values.hpp"
#include "narv/platform/utf8.hpp"

#include "narv/graph/search.hpp"
#include "narv/graph/store.hpp"

namespace narv::graph {
using json::or_null;

namespace {

// The marks of a snippet as the pages count a string, in UTF-16 code units: a character past
// U+FFFF is two (an ill-formed byte is read as U+FFFD, one).
json::Json marks_in_code_units(const Snippet& snippet) {
  json::Json out = json::Json::array();
  std::size_t at = 0, units = 0;
  auto units_to = [&](std::size_t byte) {
    while (at < byte && at < snippet.text.size())
      units += platform::utf8::next_code_point(snippet.text, at) > 0xFFFF ? 2 : 1;
    return units;
  };
  for (const auto& [from, to] : snippet.marks) {
    auto start = units_to(from);
    out.push_back(json::Json::array({start, units_to(to)}));
  }
  return out;
}

}  // namespace

void to_json(json::Json& out, const SearchHit& hit) {
  out = json::Json::object();
  out["chunkId"] = hit.chunk_id;
  out["documentId"] = hit.document_id;
  out["title"] = hit.title;
  out["path"] = hit.path;
  out["page"] = or_null(hit.page);
  out["text"] = hit.text;
  out["snippet"] = hit.snippet ? json::Json(hit.snippet->text) : json::Json(nullptr);
  out["marks"] = hit.snippet ? marks_in_code_units(*hit.snippet) : json::Json::array();
  out["score"] = hit.score;
}

void to_json(json::Json& out, const PondDocument& d) {
  out = json::Json::object();
  out["id"] = or_null(d.id);
  out["path"] = d.path;
  out["folder"] = d.folder;
  out["title"] = d.title;
  out["contentHash"] = d.content_hash;
  out["size"] = d.size;
  out["modifiedAt"] = d.modified_at.to_json_string();
  out["pages"] = or_null(d.pages);
  out["ingestedAt"] = d.ingested_at.to_json_string();
  out["summary"] = or_null(d.summary);
  out["status"] = d.status;
  out["error"] = or_null(d.error);
  out["graphAt"] = date_json(d.graph_at);
}

}  // namespace narv::graph
