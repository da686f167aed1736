// The failures of a pass, and the JSON forms of the progress as the pages receive it.
#include "narv/ingest/ingest_progress.hpp"

#include <stdexcept>

#include "narv/platform/json_values.hpp"

namespace narv::ingest {

namespace {

// The names and texts as a JSON object, in the map's order: appended as they come, since the
// object's own insertion looks every earlier key up.
json::Json object_of(const FailedFiles::Map& failures) {
  auto out = json::Json::object();
  auto& members = out.get_ref<json::Json::object_t&>();
  members.reserve(failures.size());
  for (const auto& [name, text] : failures) members.emplace_back(name, text);
  return out;
}

json::Json progress_json(const IngestProgress& p, std::uint64_t failed_from, json::Json failed) {
  auto out = json::Json::object();
  out["total"] = p.total;
  out["done"] = p.done;
  out["current"] = json::or_null(p.current);
  out["failed"] = std::move(failed);
  out["failedFrom"] = failed_from;
  out["failedChanges"] = p.failed.changes();
  out["missingFolders"] = json::Json::array();
  for (const auto& folder : p.missing_folders) out["missingFolders"].push_back(folder);
  out["graphTotal"] = p.graph_total;
  out["graphDone"] = p.graph_done;
  out["graphCurrent"] = json::or_null(p.graph_current);
  out["embedding"] = p.embedding;
  out["embedTotal"] = p.embed_total;
  out["embedDone"] = p.embed_done;
  return out;
}

}  // namespace

void FailedFiles::set(std::string name, std::string text) {
  auto& held = held_.writable();
  held.set_order.push_back(name);
  held.by_name.insert_or_assign(std::move(name), std::move(text));
}

const FailedFiles::Map& FailedFiles::map() const { return held_->by_name; }

const std::string& FailedFiles::at(std::string_view name) const {
  const auto& failures = map();
  auto found = failures.find(std::string(name));
  if (found == failures.end()) throw std::out_of_range("no failure of that name");
  return found->second;
}

std::uint64_t FailedFiles::changes() const { return held_->set_order.size(); }

FailedFiles::Map FailedFiles::since(std::uint64_t from) const {
  Map out;
  for (auto i = from; i < held_->set_order.size(); ++i) {
    const auto& name = held_->set_order[i];
    if (!out.contains(name)) out.emplace(name, held_->by_name.find(name)->second);
  }
  return out;
}

void to_json(json::Json& out, const IngestProgress& p) { out = progress_json(p, 0, object_of(p.failed.map())); }

json::Json ProgressReports::next(const IngestProgress& p) {
  const auto changes = p.failed.changes();
  // A list with fewer settings than the last report saw is a new pass's.
  const std::uint64_t from = seen_ && *seen_ <= changes ? *seen_ : 0;
  seen_ = changes;
  return progress_json(p, from, object_of(from == 0 ? p.failed.map() : p.failed.since(from)));
}

}  // namespace narv::ingest
