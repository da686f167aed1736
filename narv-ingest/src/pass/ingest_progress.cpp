// The JSON form of the progress, as the pages receive it.
#include "narv/ingest/ingest_progress.hpp"

#include "narv/platform/json_values.hpp"

namespace narv::ingest {

void to_json(json::Json& out, const IngestProgress& p) {
  out = json::Json::object();
  out["total"] = p.total;
  out["done"] = p.done;
  out["current"] = json::or_null(p.current);
  auto failed = json::Json::object();
  for (const auto& [name, text] : p.failed) failed[name] = text;
  out["failed"] = std::move(failed);
  out["missingFolders"] = json::Json::array();
  for (const auto& folder : p.missing_folders) out["missingFolders"].push_back(folder);
  out["graphTotal"] = p.graph_total;
  out["graphDone"] = p.graph_done;
  out["graphCurrent"] = json::or_null(p.graph_current);
  out["embedding"] = p.embedding;
  out["embedTotal"] = p.embed_total;
  out["embedDone"] = p.embed_done;
}

}  // namespace narv::ingest
