#pragma once
// What a pond's ingestion pass is doing, or what the last one did. The pages receive it as the
// "pond-progress" event (each report with the failures set since the one before) and whole
// inside the pond view.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "narv/platform/copy_on_write.hpp"
#include "narv/platform/json.hpp"

namespace narv::ingest {

// The failures of a pass: file name (reading) or document title (graph) to why it failed, keys
// in byte order; setting a name again replaces its text. Every setting is counted, so that a
// report can carry only the failures set since an earlier one. Copies share what they hold
// until one of them changes: the progress is copied for every report, and a pass that failed
// thousands of files copied them all each time.
class FailedFiles {
 public:
  using Map = std::map<std::string, std::string>;

  void set(std::string name, std::string text);

  const Map& map() const;
  Map::const_iterator begin() const { return map().begin(); }
  Map::const_iterator end() const { return map().end(); }
  std::size_t size() const { return map().size(); }
  bool empty() const { return map().empty(); }
  // Throws std::out_of_range for a name that did not fail.
  const std::string& at(std::string_view name) const;

  // How many settings made this list (those of the list it was copied from included).
  std::uint64_t changes() const;
  // The names set after the first `from` settings, with their texts now.
  Map since(std::uint64_t from) const;

  friend bool operator==(const FailedFiles& a, const FailedFiles& b) { return a.map() == b.map(); }
  friend bool operator==(const FailedFiles& a, const Map& b) { return a.map() == b; }

 private:
  struct Held {
    Map by_name;
    std::vector<std::string> set_order;  // each setting's name, in order
  };
  platform::CopyOnWrite<Held> held_;
};

struct IngestProgress {
  std::uint64_t total = 0;             // files the pass reads (new or changed)
  std::uint64_t done = 0;              // of those, finished well or not
  std::optional<std::string> current;  // the name of the file being read
  FailedFiles failed;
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

// {"total", "done", "current", "failed", "failedFrom", "failedChanges", "missingFolders",
//  "graphTotal", "graphDone", "graphCurrent", "embedding", "embedTotal", "embedDone"}, in this
// order; absent texts are null. "failed" is the whole list: "failedFrom" is 0, "failedChanges"
// the settings that made it.
void to_json(json::Json& out, const IngestProgress& progress);

// The progress as a series of reports to one listener carries it: each report's "failed" holds
// only the names set since the report before ("failedFrom" the settings that one had seen,
// "failedChanges" those this one has), and the first report of a series, or the first after
// the list started anew (a new pass), holds the whole list from 0. A reader keeps the names it
// has and adds those of each report: a report costs what changed, not every failure again.
class ProgressReports {
 public:
  json::Json next(const IngestProgress& progress);

 private:
  std::optional<std::uint64_t> seen_;
};

}  // namespace narv::ingest
