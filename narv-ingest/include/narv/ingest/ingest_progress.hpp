#pragma once
// What a pond's ingestion pass is doing, or what the last one did. The pages receive it whole,
// as the "pond-progress" event and inside the pond view.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "narv/platform/json.hpp"

namespace narv::ingest {

struct IngestProgress {
  std::uint64_t total = 0;  // files the pass reads (new or changed)
  std::uint64_t done = 0;   // of those, finished well or not
  std::optional<std::string> current;  // the name of the file being read
  // File name (reading) or document title (graph) to why it failed; keys in byte order.
  std::map<std::string, std::string> failed;
  std::vector<std::string> missing_folders;
  std::uint64_t graph_total = 0;
  std::uint64_t graph_done = 0;
  std::optional<std::string> graph_current;  // the title of the document read into the graph
  // The search model giving passages their vectors: while it does, and how far it has come.
  bool embedding = false;
  std::uint64_t embed_total = 0;  // passages in the pond
  std::uint64_t embed_done = 0;   // of those, with a vector

  friend bool operator==(const IngestProgress&, const IngestProgress&) = default;
};

// {"total", "done", "current", "failed", "missingFolders", "graphTotal", "graphDone",
//  "graphCurrent", "embedding", "embedTotal", "embedDone"}, in this order; absent texts are null.
void to_json(json::Json& out, const IngestProgress& progress);

}  // namespace narv::ingest
