// The JSON forms of the store's records, as the pages receive them.
#include "narv/platform/json_values.hpp"

#include "narv/graph/search.hpp"
#include "narv/graph/store.hpp"

namespace narv::graph {
using json::or_null;

void to_json(json::Json& out, const SearchHit& hit) {
  out = json::Json::object();
  out["chunkId"] = hit.chunk_id;
  out["documentId"] = hit.document_id;
  out["title"] = hit.title;
  out["path"] = hit.path;
  out["page"] = or_null(hit.page);
  out["text"] = hit.text;
  out["snippet"] = or_null(hit.snippet);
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
