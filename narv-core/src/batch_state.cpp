/*
 * Answers questions about the batch's state and turns it into JSON. The writers take an optional
 * piece list: without one, shared texts and lists are written in place; with one, their JSON goes
 * into the list and a marker with its index takes their place. `pieced_json` applies this on two
 * levels, the items within the state and the shared values within each item. `write_shared_json`
 * only asks the shared values for their JSON.
 */
#include "narv/core/batch_state.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "json_writing.hpp"
#include "narv/core/record_json.hpp"
#include "narv/platform/best_effort.hpp"

namespace narv::core {
namespace {

template <class T>
json::Json each(const std::vector<T>& list, Pieces* pieces = nullptr) {
  auto out = json::Json::array();
  for (const auto& item : list) out.push_back(to_json(item, pieces));
  return out;
}

json::Json tree(const std::string& text) { return text; }
json::Json tree(const std::vector<std::string>& texts) { return texts; }
// A missing entry becomes null and is not dropped, so the entries after it keep their positions.
json::Json tree(const std::vector<std::optional<std::string>>& texts) {
  auto list = json::Json::array();
  for (const auto& t : texts) list.push_back(or_null(t));
  return list;
}
json::Json tree(const std::vector<api::PiiEntity>& entities) {
  auto list = json::Json::array();
  for (const auto& e : entities) list.push_back(e.to_json());
  return list;
}

// A shared value: written out, or as the marker of its piece.
template <class T>
json::Json shared(const Shared<T>& value, Pieces* pieces) {
  if (!pieces) return tree(*value);
  // The push must come before the marker, which names the last index: with two pieces already in
  // the list, this one gets marker 2.
  pieces->push_back(value.json());
  return json::piece_marker(pieces->size() - 1);
}

// Visitor with one overload for each kind of result. The "kind" field it writes tells a reader
// which other fields to expect.
struct ResultWriter {
  Pieces* pieces = nullptr;
  json::Json out = json::Json::object();

  void operator()(const OpResult::Extract& r) {
    out["kind"] = "extract";
    out["markdown"] = shared(r.markdown, pieces);
    out["pageCount"] = or_null(r.page_count);
  }
  void operator()(const OpResult::Chunk& r) {
    out["kind"] = "chunk";
    out["chunks"] = shared(r.chunks, pieces);
    // Null as a whole means there are no contexts at all; within a list, single entries can be
    // null too.
    out["contexts"] = or_null(r.contexts, [&](const auto& contexts) { return shared(contexts, pieces); });
  }
  void operator()(const OpResult::Summarise& r) {
    out["kind"] = "summarise";
    out["summary"] = r.summary;
  }
  void operator()(const OpResult::Chat& r) {
    out["kind"] = "chat";
    out["text"] = shared(r.text, pieces);
    out["tokens"] = r.tokens;
  }
  void operator()(const OpResult::PiiDetect& r) {
    out["kind"] = "piiDetect";
    out["entities"] = shared(r.entities, pieces);
    // Null means that faces were not reported, which differs from a count of 0.
    out["faces"] = or_null(r.faces);
  }
  void operator()(const OpResult::PiiRedact& r) {
    out["kind"] = "piiRedact";
    out["file"] = shown_path(r.file);
    out["count"] = or_null(r.count);
    out["captions"] = or_null(r.captions);
    out["audio"] = or_null(r.audio, [](api::AudioMode a) { return api::to_string(a); });
    out["isVideo"] = r.is_video;
    out["facesCovered"] = r.faces_covered;
  }
  void operator()(const OpResult::Share& r) {
    out["kind"] = "share";
    out["url"] = r.url;
    out["documentId"] = r.document_id;
    out["shareId"] = r.share_id;
    out["expiresAt"] = platform::format_utc(r.expires_at);
    out["maxDownloads"] = or_null(r.max_downloads);
    out["source"] = to_string(r.source);
    out["containsPii"] = r.contains_pii;
  }
};

// Characters (Unicode scalar values) of UTF-8 text: every byte that does not continue a
// sequence starts one.
std::int64_t characters(std::string_view text) {
  // Continuation bytes have the top bits 10. For the two bytes C3 A9, the first masks to C0 and is
  // counted, the second masks to 80 and is not, which makes one character.
  return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

}  // namespace

// Writes the string directly without building a JSON tree first. The two extra bytes are for the
// quotes; escapes may still make it grow.
std::string json_text(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  json::append_string(out, text);
  return out;
}
std::string json_text(const std::vector<std::string>& texts) { return json::dump(tree(texts)); }
std::string json_text(const std::vector<std::optional<std::string>>& texts) { return json::dump(tree(texts)); }
std::string json_text(const std::vector<api::PiiEntity>& entities) { return json::dump(tree(entities)); }

namespace batch {

std::string_view to_string(Status status) {
  // Indexed by the enum's value without a range check, so a new status needs its name here at the
  // same position.
  static constexpr std::string_view kNames[] = {"queued", "running", "done", "error", "skipped", "stopped"};
  return kNames[static_cast<std::size_t>(status)];
}

// Files without a summary are left out, so the number of pairs is the number of summaries there
// are to combine.
std::vector<std::pair<std::string, std::string>> summaries(const std::vector<BatchItem>& items) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& item : items) {
    auto found = item.ops.find(Operation::Summarise);
    if (found == item.ops.end() || !found->second.result) continue;
    if (const auto* s = found->second.result->as<OpResult::Summarise>())
      out.emplace_back(item.file.filename, s->summary);
  }
  return out;
}

}  // namespace batch

namespace {

std::string joined(const std::vector<std::string>& chunks) {
  std::size_t size = 0;
  // Counts a separator for each chunk although the last has none, so the reserve is two bytes
  // over: "ab" and "c" reserve 7 and fill 5.
  for (const auto& c : chunks) size += c.size() + 2;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i) out += "\n\n";
    out += chunks[i];
  }
  return out;
}

}  // namespace

std::string Extracted::text() const { return joined(*chunks); }

std::int64_t Extracted::estimate_tokens(const std::vector<std::string>& chunks) {
  // Reckons three characters to a token, rounded down, with the separators included. Chunks of 4
  // and 3 characters give 4 + 2 + 3 = 9, so 3 tokens; no chunks give 0.
  return characters(joined(chunks)) / 3;
}

// An operation without a state is not pending, so nothing is filled in for operations the run did
// not pick.
bool BatchItem::pending(Operation op) const {
  auto found = ops.find(op);
  return found != ops.end() && found->second.pending();
}

// The position holds only as long as the list is unchanged, so use it under the lock it was found
// under.
std::optional<std::size_t> BatchState::index(const platform::Uuid& id) const {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].id == id) return i;
  return std::nullopt;
}

// The first reason that applies is the one given, from the most general to the most particular.
// Nothing means that a run can begin.
std::optional<std::string_view> BatchState::why_not_run() const {
  if (running) return batch::kStillRunning;
  if (items.empty()) return batch::kNoFiles;
  if (selected.empty()) return batch::kNothingPicked;
  // One file that one picked operation accepts is enough; the pairs that don't fit start the run
  // as skipped. Size plays no part here, so an oversized file still lets the run begin and then
  // gets its error.
  bool takes = std::any_of(selected.begin(), selected.end(), [&](Operation op) {
    return std::any_of(items.begin(), items.end(), [&](const BatchItem& item) { return op.accepts(item.file.path); });
  });
  if (!takes) return batch::kNothingTakes;
  return std::nullopt;
}

json::Json to_json(const OpResult& result, Pieces* pieces) {
  ResultWriter writer{pieces};
  // The writer is passed as a named object so that what the visit writes into `out` is still there
  // to be moved out below.
  std::visit(writer, result.value);
  return std::move(writer.out);
}

json::Json to_json(const OpState& state, Pieces* pieces) {
  json::Json out = json::Json::object();
  out["status"] = batch::to_string(state.status);
  out["message"] = or_null(state.message);
  out["result"] = or_null(state.result, [&](const OpResult& r) { return to_json(r, pieces); });
  return out;
}

json::Json to_json(const Extracted& e, Pieces* pieces) {
  json::Json out = json::Json::object();
  out["chunks"] = shared(e.chunks, pieces);
  out["pageCount"] = or_null(e.page_count);
  out["tokens"] = e.tokens;
  return out;
}

json::Json to_json(const BatchItem& item, Pieces* pieces) {
  json::Json out = json::Json::object();
  out["id"] = item.id.hyphenated();
  out["file"] = item.file.to_json();
  auto ops = json::Json::object();
  for (const auto& [op, state] : item.ops) ops[std::string(op.name())] = to_json(state, pieces);
  out["ops"] = std::move(ops);
  out["extracted"] = or_null(item.extracted, [&](const Extracted& e) { return to_json(e, pieces); });
  // JSON has no number for infinity or NaN, so these are written as null, like an unknown
  // duration.
  bool finite = item.duration && std::isfinite(*item.duration);
  out["duration"] = finite ? json::Json(*item.duration) : json::Json(nullptr);
  return out;
}

namespace {

// The state's JSON, each item as `item` writes it.
template <class ItemWriter>
json::Json state_json(const BatchState& state, Pieces* pieces, ItemWriter&& item) {
  json::Json out = json::Json::object();
  auto items = json::Json::array();
  for (const auto& i : state.items) items.push_back(item(i));
  out["items"] = std::move(items);
  out["selected"] = to_json(state.selected);
  out["options"] = to_json(state.options);
  out["combinedSummary"] = or_null(state.combined_summary, [&](const OpState& s) { return to_json(s, pieces); });
  out["running"] = state.running;
  out["startedAt"] = or_null(state.started_at, [](platform::UtcTime t) { return platform::format_utc(t); });
  return out;
}

}  // namespace

json::Json to_json(const BatchState& state, Pieces* pieces) {
  return state_json(state, pieces, [&](const BatchItem& item) { return to_json(item, pieces); });
}

json::PiecedText pieced_json(const BatchState& state, ItemPieces* kept) {
  std::optional<json::KeptPieces::Round> round;
  // One round spans the whole call, so all the items of this state pass through it together.
  if (kept) round.emplace(*kept);
  json::PiecedText out;
  out.skeleton = json::dump(state_json(state, &out.pieces, [&](const BatchItem& item) {
    // Each item has a piece list of its own, so its markers start at 0 again. With two items, the
    // outer markers are 0 and 1, and marker 0 inside the second item refers to that item's first
    // piece, not to the first item.
    json::PiecedText written;
    written.skeleton = json::dump(to_json(item, &written.pieces));
    // With a round, the freshly written item is handed over under its id and what the round
    // returns is used; without one, the new text is used as it is.
    out.pieces.push_back(round ? round->take(item.id.hyphenated(), std::move(written))
                               : std::make_shared<const json::PiecedText>(std::move(written)));
    return json::piece_marker(out.pieces.size() - 1);
  }));
  return out;
}

namespace {

// Asks each shared value of a result for its JSON, without writing the rest: this runs at every
// change of the batch, over every item.
struct SharedJsonWriter {
  template <class T>
  void operator()(const Shared<T>& value) const {
    platform::best_effort("a value that can't be written is reported when the state is", [&] { value.json(); });
  }
  void operator()(const OpResult::Extract& r) const { (*this)(r.markdown); }
  void operator()(const OpResult::Chunk& r) const {
    (*this)(r.chunks);
    if (r.contexts) (*this)(*r.contexts);
  }
  void operator()(const OpResult::Chat& r) const { (*this)(r.text); }
  void operator()(const OpResult::PiiDetect& r) const { (*this)(r.entities); }
  // Takes the results without shared values, such as a summary or a link. A new kind of result
  // that holds one needs its own overload, as it would land here unnoticed.
  void operator()(const auto&) const {}
};

}  // namespace

void write_shared_json(const BatchState& state) {
  const SharedJsonWriter write;
  for (const auto& item : state.items) {
    // Asked for separately because extracted text can be there without an operation result that
    // holds it.
    if (item.extracted) write(item.extracted->chunks);
    for (const auto& [op, op_state] : item.ops)
      if (op_state.result) std::visit(write, op_state.result->value);
  }
  if (state.combined_summary && state.combined_summary->result)
    std::visit(write, state.combined_summary->result->value);
}

json::Json to_json(const QuickResult& result) {
  json::Json out = json::Json::object();
  // No piece list is passed, so shared values are written in place and the result is complete in
  // itself.
  out["items"] = each(result.items);
  out["written"] = path_list(result.written, shown_path);
  out["links"] = result.links;
  out["failures"] = result.failures;
  out["skipped"] = result.skipped;
  return out;
}

namespace chat {

// A null error means the reply reports no failure.
json::Json to_json(const Reply& reply) {
  json::Json out = json::Json::object();
  out["error"] = or_null(reply.error);
  return out;
}

}  // namespace chat
}  // namespace narv::core
