/*
 * Answers each service operation from a test's script and keeps a record of what was asked. An
 * override turns its arguments into compact JSON and hands them to `respond`, which goes through
 * `take`: the call is appended under the mutex, waiters are woken, the hook runs with the mutex
 * free, and only then is a queued or default answer picked. Scripted failures come out as thrown
 * NarvError, except that chat puts them into its stream and the two worker warm-ups swallow them.
 * Tests read the same record through `calls`, `count` and `wait_for_calls`.
 */
#include "narv/testing/fake_narv_service.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "narv/testing/service_args.hpp"
#include "narv/testing/wait_limit.hpp"

namespace narv::testing {
namespace {

// clang-format off
constexpr std::array<std::string_view, kOpCount> kNames = {
    "extract",         "process_text",     "combine_summaries", "detect_pii",       "detect_pii_in_text",
    "redact",          "store_document",   "create_share",      "shares",           "revoke_share",
    "chat",            "extract_graph",    "wake_worker",       "warm_language_model", "create_video_job",
    "upload_job_part", "start_video_job",  "video_job",         "video_jobs",       "cancel_video_job",
    "video_job_result", "video_job_captions"};
// clang-format on

Call make_call(Op op, const json::SortedJson& args) { return Call{op, json::dump(args), {}}; }

// Writes each item with `write`, keeping the order of `items`.
template <class T, class F>
json::SortedJson list_of(const std::vector<T>& items, F&& write) {
  // Starting from an explicit array makes an empty list come out as [], where a
  // default-constructed value would be null.
  json::SortedJson out = json::SortedJson::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

// The arguments of the operations that take a job id and nothing else.
json::SortedJson job(const std::string& job_id) { return {{"job_id", job_id}}; }

// Hands out the scripted items in order; a failure item is the last.
class ScriptedChatStream : public api::ChatStream {
 public:
  explicit ScriptedChatStream(std::vector<api::ChatItem> items) : items_(items.begin(), items.end()) {}
  // A requested stop gives none without taking an item, so a later call with a live token goes on
  // where this one left off. For the script delta, NarvError, delta the calls give the delta, then
  // the failure, then none: the last delta is never handed out.
  std::optional<api::ChatItem> next(std::stop_token stop) override {
    if (ended_ || stop.stop_requested() || items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    // Tests the moved-out `item`, since the deque's front is already gone. Only a NarvError ends
    // the stream; an Error event does not.
    if (std::holds_alternative<api::NarvError>(item)) ended_ = true;
    return item;
  }

 private:
  std::deque<api::ChatItem> items_;
  bool ended_ = false;
};

}  // namespace

// The operation's number is the index, so kNames must keep the order of Op. A name left out of the
// list would still compile and leave an empty one at the end; a value outside the enum makes at()
// throw std::out_of_range.
std::string_view name(Op op) { return kNames.at(static_cast<std::size_t>(op)); }

api::ChatItem delta(std::string text) { return api::ChatEvent{api::ChatEvent::Delta{std::move(text)}}; }
api::ChatItem context(std::string summary, std::int64_t compacted, std::string token) {
  return api::ChatEvent{api::ChatEvent::Context{std::move(summary), compacted, std::move(token)}};
}
api::ChatItem done(std::optional<std::string> finish_reason) {
  return api::ChatEvent{api::ChatEvent::Done{std::move(finish_reason)}};
}
// This is an event inside the stream, not a NarvError, so items scripted after it are still
// delivered.
api::ChatItem chat_error(std::string message) { return api::ChatEvent{api::ChatEvent::Error{std::move(message)}}; }

// Replaces the earlier hook; an empty one switches it off. `take` copies the hook under the mutex,
// so a call already past that point still runs the old one.
void FakeNarvService::on_call(Hook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// Returns a copy made under the mutex, so a test can look through it while other threads keep
// calling.
std::vector<Call> FakeNarvService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Call> FakeNarvService::calls(Op op) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.op == op) out.push_back(c);
  return out;
}

// `calls` locks the mutex, which is not recursive, so this must not be called with it held.
std::size_t FakeNarvService::count(Op op) const { return calls(op).size(); }

// Counts arrivals, not answers: a call that its hook is still blocking already counts.
bool FakeNarvService::wait_for_calls(Op op, std::size_t count) const {
  std::unique_lock lock(mutex_);
  // The condition is checked before the first sleep, so calls that came before the wait count too
  // and a `count` of 0 returns at once. It counts by hand because `count(op)` would lock the mutex
  // a second time.
  bool came = arrived_.wait_for(lock, kWaitLimit, [&] {
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.op == op;
    return n >= count;
  });
  // The lock is held again here, so the list and the total describe the same moment. ADD_FAILURE
  // does not leave the test, so the caller has to act on the false.
  if (!came) {
    std::string seen;
    for (const auto& c : calls_) seen += fmt::format("\n  {} {}", name(c.op), c.args);
    ADD_FAILURE() << "waited " << kWaitLimit.count() << " s for " << count << " calls of " << name(op) << "; "
                  << calls_.size() << " calls came" << seen;
  }
  return came;
}

// `stop` reaches only the hook. Without a hook that heeds it, a call whose stop was already
// requested is answered as usual. The same holds for the other operations that take a token.
std::vector<api::DocumentResult> FakeNarvService::extract(const std::vector<api::FileUpload>& files,
                                                          const core::ExtractOptions& options, std::stop_token stop) {
  return respond<Op::extract>(
      make_call(Op::extract, {{"files", args::to_json(files)}, {"options", args::to_json(options)}}), stop);
}

std::vector<api::DocumentResult> FakeNarvService::process_text(std::vector<api::TextDocument> documents, bool summarise,
                                                               api::SummaryLength summary_length, bool enrich,
                                                               std::uint32_t window, std::stop_token stop) {
  json::SortedJson a = {{"documents", list_of(documents, [](const auto& d) { return d.to_json(); })},
                        {"enrich", enrich},
                        {"summarise", summarise},
                        {"summary_length", api::to_string(summary_length)},
                        {"window", window}};
  return respond<Op::process_text>(make_call(Op::process_text, a), stop);
}

std::string FakeNarvService::combine_summaries(const std::vector<std::pair<std::string, std::string>>& items,
                                               api::SummaryLength length, std::stop_token stop) {
  // Pairs are written as two-element arrays, so order and repeated names survive: ("a", "x") and
  // ("a", "y") give [["a","x"],["a","y"]], where an object could hold "a" just once.
  auto pairs = list_of(items, [](const auto& p) { return json::SortedJson::array({p.first, p.second}); });
  return respond<Op::combine_summaries>(
      make_call(Op::combine_summaries, {{"items", pairs}, {"length", api::to_string(length)}}), stop);
}

std::vector<api::PiiResult> FakeNarvService::detect_pii(const std::vector<api::FileUpload>& files,
                                                        const api::PiiOptions& options, std::stop_token stop) {
  return respond<Op::detect_pii>(
      make_call(Op::detect_pii, {{"files", args::to_json(files)}, {"options", args::to_json(options)}}), stop);
}

std::vector<api::PiiEntity> FakeNarvService::detect_pii_in_text(const std::string& text, api::PiiGroup group,
                                                                std::stop_token stop) {
  return respond<Op::detect_pii_in_text>(
      make_call(Op::detect_pii_in_text, {{"group", api::to_string(group)}, {"text", text}}), stop);
}

std::vector<api::RedactionResult> FakeNarvService::redact(const std::vector<api::FileUpload>& files,
                                                          const api::PiiOptions& options, std::stop_token stop) {
  return respond<Op::redact>(
      make_call(Op::redact, {{"files", args::to_json(files)}, {"options", args::to_json(options)}}), stop);
}

api::StoredDocument FakeNarvService::store_document(const api::FileUpload& file, std::stop_token stop) {
  return respond<Op::store_document>(make_call(Op::store_document, {{"file", json::SortedJson(file.to_json())}}), stop);
}

api::ShareLink FakeNarvService::create_share(const std::string& document_id, std::int64_t expires_in,
                                             std::optional<std::int64_t> max_downloads, std::stop_token stop) {
  // An absent limit is written as null, so the key is there either way. Both arms are wrapped
  // because ?: needs them to share a type.
  json::SortedJson a = {
      {"document_id", document_id},
      {"expires_in", expires_in},
      {"max_downloads", max_downloads ? json::SortedJson(*max_downloads) : json::SortedJson(nullptr)}};
  return respond<Op::create_share>(make_call(Op::create_share, a), stop);
}

std::vector<api::ShareLink> FakeNarvService::shares(const std::string& document_id, std::stop_token stop) {
  return respond<Op::shares>(make_call(Op::shares, {{"document_id", document_id}}), stop);
}

void FakeNarvService::revoke_share(const std::string& document_id, const std::string& share_id, std::stop_token stop) {
  // The Nothing that comes back is dropped; the call matters for the record and for throwing a
  // scripted failure.
  respond<Op::revoke_share>(make_call(Op::revoke_share, {{"document_id", document_id}, {"share_id", share_id}}), stop);
}

std::unique_ptr<api::ChatStream> FakeNarvService::chat(std::vector<api::ChatDocument> documents,
                                                       std::vector<api::ChatMessage> messages,
                                                       std::optional<std::string> conversation_summary,
                                                       std::optional<std::string> continuation_token) {
  auto optional_text = [](const std::optional<std::string>& t) {
    return t ? json::SortedJson(*t) : json::SortedJson(nullptr);
  };
  json::SortedJson a = {{"continuation_token", optional_text(continuation_token)},
                        {"conversation_summary", optional_text(conversation_summary)},
                        {"documents", list_of(documents, [](const auto& d) { return api::to_json(d); })},
                        {"messages", list_of(messages, [](const auto& m) { return api::to_json(m); })}};
  // Uses `take` instead of `respond`, which would throw a scripted failure out of chat itself;
  // here the caller must meet it while reading the stream.
  std::optional<Answer<Op::chat>> script;
  try {
    // chat has no stop token, so the hook gets an empty one that never reports a stop.
    script = take<Op::chat>(make_call(Op::chat, a), {});
  } catch (const api::NarvError& e) {
    // A hook that throws NarvError is treated like a scripted failure. It threw before `take`
    // reached the queue, so a queued answer stays for the next chat call. Other exceptions pass
    // through.
    script = Answer<Op::chat>(e);
  }
  // The single Done event stands only when nothing was scripted. A scripted empty list replaces
  // it, and that stream ends at once without a Done.
  std::vector<api::ChatItem> items{done()};
  if (script) {
    if (auto* failure = std::get_if<api::NarvError>(&*script)) items = {*failure};
    else items = std::get<0>(std::move(*script));
  }
  return std::make_unique<ScriptedChatStream>(std::move(items));
}

api::GraphExtraction FakeNarvService::extract_graph(const std::vector<std::string>& chunks,
                                                    const std::vector<api::KindSpec>& entity_types,
                                                    const std::vector<api::KindSpec>& relation_types,
                                                    std::stop_token stop) {
  json::SortedJson a = {{"chunks", chunks},
                        {"entity_types", api::KindSpec::to_json(entity_types)},
                        {"relation_types", api::KindSpec::to_json(relation_types)}};
  return respond<Op::extract_graph>(make_call(Op::extract_graph, a), stop);
}

// The call is recorded and uses up a queued answer even when that answer is a failure. Only
// NarvError is swallowed; anything else a hook throws still reaches the caller.
void FakeNarvService::wake_worker(std::stop_token stop) {
  try {
    respond<Op::wake_worker>(make_call(Op::wake_worker, json::SortedJson::object()), stop);
  } catch (const api::NarvError&) {
  }
}

void FakeNarvService::warm_language_model(std::stop_token stop) {
  try {
    respond<Op::warm_language_model>(make_call(Op::warm_language_model, json::SortedJson::object()), stop);
  } catch (const api::NarvError&) {
  }
}

api::VideoJob FakeNarvService::create_video_job(const std::string& filename, std::uint64_t size_bytes,
                                                double duration_seconds, const api::VideoJobOptions& options,
                                                std::stop_token stop) {
  // JSON has no number for NaN or infinity, so such a duration is recorded as null.
  json::SortedJson a = {{"duration_seconds", std::isfinite(duration_seconds) ? json::SortedJson(duration_seconds)
                                                                             : json::SortedJson(nullptr)},
                        {"filename", filename},
                        {"options", options.to_json()},
                        {"size_bytes", size_bytes}};
  return respond<Op::create_video_job>(make_call(Op::create_video_job, a), stop);
}

void FakeNarvService::upload_job_part(const std::string& job_id, std::uint32_t part, std::string data,
                                      std::stop_token stop) {
  // The size must be read before `data` is moved away on the next statement. Three bytes sent as
  // part 1 of "j1" are recorded as {"job_id":"j1","part":1,"size":3}.
  auto call = make_call(Op::upload_job_part, {{"job_id", job_id}, {"part", part}, {"size", data.size()}});
  call.data = std::move(data);
  respond<Op::upload_job_part>(std::move(call), stop);
}

api::VideoJob FakeNarvService::start_video_job(const std::string& job_id, std::stop_token stop) {
  return respond<Op::start_video_job>(make_call(Op::start_video_job, job(job_id)), stop);
}

api::VideoJob FakeNarvService::video_job(const std::string& job_id, std::stop_token stop) {
  return respond<Op::video_job>(make_call(Op::video_job, job(job_id)), stop);
}

std::vector<api::VideoJob> FakeNarvService::video_jobs(std::stop_token stop) {
  // An explicit empty object makes the recorded arguments {} instead of null.
  return respond<Op::video_jobs>(make_call(Op::video_jobs, json::SortedJson::object()), stop);
}

// No job state is kept, so cancelling does not change what `video_job` or `video_jobs` answer
// later; a test has to script that itself.
api::VideoJob FakeNarvService::cancel_video_job(const std::string& job_id, std::stop_token stop) {
  return respond<Op::cancel_video_job>(make_call(Op::cancel_video_job, job(job_id)), stop);
}

// `part` is recorded but does not choose the answer: queued results go out in the order of the
// calls, whichever part each one asks for.
std::string FakeNarvService::video_job_result(const std::string& job_id, std::uint32_t part, std::stop_token stop) {
  return respond<Op::video_job_result>(make_call(Op::video_job_result, {{"job_id", job_id}, {"part", part}}), stop);
}

std::string FakeNarvService::video_job_captions(const std::string& job_id, std::stop_token stop) {
  return respond<Op::video_job_captions>(make_call(Op::video_job_captions, job(job_id)), stop);
}

}  // namespace narv::testing
