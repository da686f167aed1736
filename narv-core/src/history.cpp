/*
 * Keeps the record of finished batch items in a JSON file, with the latest run first. Items become
 * entries when a run is recorded, and entries are turned to and from JSON by reader and writer
 * pairs that must agree on the key names. Recording, removing, clearing and marking a link as
 * revoked all pass through one change step, which edits the list as the file holds it and then
 * takes the result as the list in memory. A separate writer gives the same entries as individual
 * pieces of text with a skeleton that refers to them.
 */
#include "narv/core/history.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "json_writing.hpp"
#include "narv/core/batch_state.hpp"
#include "narv/core/record_json.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/stored_file.hpp"
#include "narv/platform/utf8.hpp"
#include "record_reading.hpp"

namespace narv::core {
namespace {

const std::string kLog = "narv_core::history";
constexpr std::string_view kSubject = "the history";

// The entry of one finished item, or none when no operation of it was done or failed.
std::optional<HistoryEntry> entry_of(const BatchItem& item, platform::UtcTime now, const SavedFiles& saved) {
  HistoryEntry e;
  for (const auto& [op, state] : item.ops) {
    // An operation in another state, such as a skipped one, goes into neither list, and an item
    // with both lists empty makes no entry.
    if (state.status == batch::Status::Done) e.operations.push_back(op);
    if (state.status == batch::Status::Error) e.failed.push_back(op);
  }
  if (e.operations.empty() && e.failed.empty()) return std::nullopt;
  // The entry gets an id of its own, not the item's, so recording the same item twice gives two
  // entries that can be removed separately.
  e.id = platform::Uuid::random();
  e.date = now;
  // Names from outside enter the record as valid text, so that it can always be written.
  e.filename = platform::utf8::lossy(item.file.filename);
  e.source = shown_path(item.file.path);
  for (const auto& [op, state] : item.ops) {
    // Goes by the presence of a result, not by the status. If two operations fill the same field,
    // the later one wins.
    if (!state.result) continue;
    const auto& r = *state.result;
    // The found PII is a sum: 3 entities and 2 faces give 5, and an absent face count adds 0.
    if (const auto* s = r.as<OpResult::Summarise>()) e.summary = s->summary;
    if (const auto* d = r.as<OpResult::PiiDetect>())
      e.pii_found = static_cast<std::int64_t>(d->entities->size()) + d->faces.value_or(0);
    // The result's own file is listed only when the item has no record in saved. Otherwise the
    // saved files take its place below, so that one output is not listed under two paths.
    if (const auto* x = r.as<OpResult::PiiRedact>(); x && !saved.contains(item.id))
      e.outputs.push_back(shown_path(x->file));
    if (const auto* s = r.as<OpResult::Share>())
      e.link = HistoryLink{s->url, s->document_id, s->share_id, s->expires_at, false};
  }
  if (auto files = saved.find(item.id); files != saved.end())
    for (const auto& file : files->second) e.outputs.push_back(shown_path(file));
  return e;
}

}  // namespace

// The keys here must match those written by to_json, or links already in the file can no longer be
// read.
HistoryLink HistoryLink::read(const json::Node& n) {
  HistoryLink l;
  json::Record("struct HistoryLink")
      .required("url", [&](const json::Node& v) { l.url = json::read_string(v); })
      .required("documentId", [&](const json::Node& v) { l.document_id = json::read_string(v); })
      .required("shareId", [&](const json::Node& v) { l.share_id = json::read_string(v); })
      .required("expiresAt", [&](const json::Node& v) { l.expires_at = platform::read_utc(v); })
      .required("revoked", [&](const json::Node& v) { l.revoked = json::read_bool(v); })
      .read(n, json::Record::Form::ObjectOrArray);
  return l;
}

// The last three fields are declared optional, unlike the rest. A new field should be optional
// too, since entries written before it existed do not have it.
HistoryEntry HistoryEntry::read(const json::Node& n) {
  HistoryEntry e;
  json::Record("struct HistoryEntry")
      .required("id", [&](const json::Node& v) { e.id = platform::Uuid::read(v); })
      .required("date", [&](const json::Node& v) { e.date = platform::read_utc(v); })
      .required("filename", [&](const json::Node& v) { e.filename = json::read_string(v); })
      .required("source", [&](const json::Node& v) { e.source = json::read_path(v); })
      .required("operations", [&](const json::Node& v) { e.operations = read_operation_list(v); })
      .required("failed", [&](const json::Node& v) { e.failed = read_operation_list(v); })
      .required("outputs", [&](const json::Node& v) { e.outputs = json::read_list(v, json::read_path); })
      .optional("piiFound", [&](const json::Node& v) { e.pii_found = json::read_optional(v, json::read_i64); })
      .optional("summary", [&](const json::Node& v) { e.summary = json::read_optional(v, json::read_string); })
      .optional("link", [&](const json::Node& v) { e.link = json::read_optional(v, HistoryLink::read); })
      .read(n, json::Record::Form::ObjectOrArray);
  return e;
}

json::Json to_json(const HistoryLink& l) {
  json::Json out = json::Json::object();
  out["url"] = l.url;
  out["documentId"] = l.document_id;
  out["shareId"] = l.share_id;
  out["expiresAt"] = platform::format_utc(l.expires_at);
  out["revoked"] = l.revoked;
  return out;
}

// Writes the optional fields as null when they are empty instead of leaving the keys out, so each
// entry has the same set of keys.
json::Json to_json(const HistoryEntry& e) {
  json::Json out = json::Json::object();
  out["id"] = e.id.hyphenated();
  out["date"] = platform::format_utc(e.date);
  out["filename"] = e.filename;
  out["source"] = path_text(e.source);
  out["operations"] = to_json(e.operations);
  out["failed"] = to_json(e.failed);
  out["outputs"] = path_list(e.outputs);
  out["piiFound"] = or_null(e.pii_found);
  out["summary"] = or_null(e.summary);
  out["link"] = or_null(e.link, [](const HistoryLink& v) { return to_json(v); });
  return out;
}

json::Json to_json(const std::vector<HistoryEntry>& entries) {
  auto out = json::Json::array();
  for (const auto& e : entries) out.push_back(to_json(e));
  return out;
}

// Writes each entry as a text of its own and puts only a marker for it in the skeleton. With kept
// given, each text is offered under the entry's id and the piece handed back is used; with null,
// every piece is made afresh.
json::PiecedText pieced_json(const std::vector<HistoryEntry>& entries, json::KeptPieces* kept) {
  std::optional<json::KeptPieces::Round> round;
  if (kept) round.emplace(*kept);
  json::PiecedText out;
  auto list = json::Json::array();
  for (const auto& e : entries) {
    json::PiecedText written{json::dump(to_json(e)), {}};
    out.pieces.push_back(round ? round->take(e.id.hyphenated(), std::move(written))
                               : std::make_shared<const json::PiecedText>(std::move(written)));
    // The marker holds the index of the piece just added, so the push must come first: the first
    // entry gets 0.
    list.push_back(json::piece_marker(out.pieces.size() - 1));
  }
  out.skeleton = json::dump(list);
  return out;
}

std::vector<HistoryEntry> parse_history(std::string_view bytes) {
  return json::read_list(json::parse(bytes), HistoryEntry::read);
}

// The list is assigned only once the whole text has been parsed, so a parse that throws leaves no
// half-read list behind.
History History::open(std::filesystem::path path) {
  History h;
  h.path = std::move(path);
  platform::stored_file::load(h.path, kLog, [&](std::string_view bytes) { h.entries = parse_history(bytes); });
  return h;
}

// Writes the list in memory as it stands, without first reading the file again as change does.
void History::save() const { write(entries); }

namespace {
std::string text_of(const std::vector<HistoryEntry>& list) { return json::dump_pretty(to_json(list)); }
}  // namespace

void History::write(const std::vector<HistoryEntry>& list) const {
  platform::stored_file::save(path, kSubject, [&] { return text_of(list); });
}

// The edit is given a freshly read list, not the member entries. It must find its target there by
// id, since an index or iterator into entries may not fit.
void History::change(const std::function<void(std::vector<HistoryEntry>&)>& edit) {
  // Another program over the same folder may have recorded or removed entries since this one
  // last read the file: the change is made to what the file holds now.
  entries = platform::stored_file::change<std::vector<HistoryEntry>>(
                path, kSubject, [&] { return open(path).entries; }, edit, text_of)
                .value;
}

// Entries are built before the file is touched, then put in front in the order of the items: items
// a and b recorded over a list holding c give a, b, c. They are moved into the list, so the edit
// can serve for one call only.
void History::record(const std::vector<BatchItem>& items, platform::UtcTime now, const SavedFiles& saved) {
  std::vector<HistoryEntry> made;
  for (const auto& item : items)
    if (auto e = entry_of(item, now, saved)) made.push_back(std::move(*e));
  change([&](std::vector<HistoryEntry>& list) {
    list.insert(list.begin(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
  });
}

// An id that is not in the list removes nothing, yet the change step still runs and brings entries
// up to date with the file.
void History::remove(const platform::Uuid& id) {
  change(
      [&](std::vector<HistoryEntry>& list) { std::erase_if(list, [&](const HistoryEntry& e) { return e.id == id; }); });
}

void History::clear() {
  change([](std::vector<HistoryEntry>& list) { list.clear(); });
}

void History::mark_revoked(const platform::Uuid& id) {
  auto marked = [&](const std::vector<HistoryEntry>& list) {
    return std::find_if(list.begin(), list.end(), [&](const HistoryEntry& e) { return e.id == id && e.link; });
  };
  // Looks in memory first, so that an id without an entry or without a link does not touch the
  // file.
  if (marked(entries) == entries.end()) return;
  change([&](std::vector<HistoryEntry>& list) {
    auto found = marked(list);
    // Searched again because another program may have removed the entry meanwhile. The search
    // gives a const iterator, so its position is used to reach the entry for writing.
    if (found != list.end()) list[found - list.begin()].link->revoked = true;
  });
}

}  // namespace narv::core
