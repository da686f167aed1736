#pragma once
// A scriptable in-process NarvService. Every call is recorded with its arguments (as JSON, under
// the operations' argument names) and answered from a script kept per operation: queued answers
// are taken one per call, then the operation's default answer serves every later call.
//
//   auto service = std::make_shared<FakeNarvService>();
//   service->answer<Op::extract>(std::vector<api::DocumentResult>{...});
//   service->answer<Op::extract>(NarvError::from_status(504, ""));  // the second call fails
//   service->answer_default<Op::redact>(NarvError::offline());
//   service->answer<Op::chat>(std::vector<api::ChatItem>{delta("Hel"), delta("lo"), done()});
//   ... hand `service` to the code under test ...
//   EXPECT_EQ(service->calls(Op::extract).at(0).args, R"({"files":[...],"options":{...}})");
//
// Without a script an operation answers the empty value of its result (no results, empty text, a
// default record); chat answers one Done event. wake_worker and warm_language_model never fail:
// failures scripted for them are ignored. Thread-safe: calls may come from any number of tasks.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "narv/api/client.hpp"
#include "narv/api/extraction.hpp"
#include "narv/api/graph_extraction.hpp"
#include "narv/api/pii.hpp"
#include "narv/api/storage.hpp"
#include "narv/api/video_job.hpp"
#include "narv/core/narv_service.hpp"

namespace narv::testing {

// The operations of NarvService, in their order.
enum class Op {
  extract,
  process_text,
  combine_summaries,
  detect_pii,
  detect_pii_in_text,
  redact,
  store_document,
  create_share,
  shares,
  revoke_share,
  chat,
  extract_graph,
  wake_worker,
  warm_language_model,
  create_video_job,
  upload_job_part,
  start_video_job,
  video_job,
  video_jobs,
  cancel_video_job,
  video_job_result,
  video_job_captions,
};
inline constexpr std::size_t kOpCount = 22;
std::string_view name(Op op);  // "extract", "process_text", ...

// The success value of operations that yield nothing.
struct Nothing {
  bool operator==(const Nothing&) const = default;
};

// What each operation yields when it succeeds. Chat yields the items of its stream.
// clang-format off
template <Op> struct Yield;
template <> struct Yield<Op::extract> { using type = std::vector<api::DocumentResult>; };
template <> struct Yield<Op::process_text> { using type = std::vector<api::DocumentResult>; };
template <> struct Yield<Op::combine_summaries> { using type = std::string; };
template <> struct Yield<Op::detect_pii> { using type = std::vector<api::PiiResult>; };
template <> struct Yield<Op::detect_pii_in_text> { using type = std::vector<api::PiiEntity>; };
template <> struct Yield<Op::redact> { using type = std::vector<api::RedactionResult>; };
template <> struct Yield<Op::store_document> { using type = api::StoredDocument; };
template <> struct Yield<Op::create_share> { using type = api::ShareLink; };
template <> struct Yield<Op::shares> { using type = std::vector<api::ShareLink>; };
template <> struct Yield<Op::revoke_share> { using type = Nothing; };
template <> struct Yield<Op::chat> { using type = std::vector<api::ChatItem>; };
template <> struct Yield<Op::extract_graph> { using type = api::GraphExtraction; };
template <> struct Yield<Op::wake_worker> { using type = Nothing; };
template <> struct Yield<Op::warm_language_model> { using type = Nothing; };
template <> struct Yield<Op::create_video_job> { using type = api::VideoJob; };
template <> struct Yield<Op::upload_job_part> { using type = Nothing; };
template <> struct Yield<Op::start_video_job> { using type = api::VideoJob; };
template <> struct Yield<Op::video_job> { using type = api::VideoJob; };
template <> struct Yield<Op::video_jobs> { using type = std::vector<api::VideoJob>; };
template <> struct Yield<Op::cancel_video_job> { using type = api::VideoJob; };
template <> struct Yield<Op::video_job_result> { using type = std::string; };
template <> struct Yield<Op::video_job_captions> { using type = std::string; };
template <Op op> using YieldOf = typename Yield<op>::type;
// clang-format on

// One scripted answer: the value the operation yields, or the failure it throws. A failure
// scripted for chat becomes the stream's only item.
template <Op op>
using Answer = std::variant<YieldOf<op>, api::NarvError>;

// One call as the fake received it.
struct Call {
  Op op;
  // The arguments as compact JSON with sorted keys, under the operation's argument names, e.g.
  // {"document_id":"d1","expires_in":3600,"max_downloads":null}. Files are written as
  // {"filename","mime_type","path","size"}; upload_job_part's bytes are in `data`, not here.
  std::string args;
  std::string data;
  // `args` parsed, for picking single members.
  json::Node arguments() const { return json::parse(args); }
};

// Shorthands for scripting chat streams.
api::ChatItem delta(std::string text);
api::ChatItem context(std::string summary, std::int64_t compacted, std::string token);
api::ChatItem done(std::optional<std::string> finish_reason = std::nullopt);
api::ChatItem chat_error(std::string message);

class FakeNarvService : public core::NarvService {
 public:
  // Runs on the caller's thread for every call, after it was recorded and before it is answered;
  // may block (to hold a call until a test lets it go) and may throw NarvError to fail the call.
  using Hook = std::function<void(const Call& call, std::stop_token stop)>;

  // Queues one answer for the next call of `op` that finds no earlier queued answer.
  template <Op op>
  FakeNarvService& answer(Answer<op> a) {
    std::lock_guard lock(mutex_);
    slot<op>().queue.push_back(std::move(a));
    return *this;
  }
  // The answer of every call of `op` once its queue is empty.
  template <Op op>
  FakeNarvService& answer_default(Answer<op> a) {
    std::lock_guard lock(mutex_);
    slot<op>().fallback = std::move(a);
    return *this;
  }
  void on_call(Hook hook);

  std::vector<Call> calls() const;       // every call, in arrival order
  std::vector<Call> calls(Op op) const;  // the calls of one operation
  std::size_t count(Op op) const;
  // Waits until `count` calls of `op` arrived (true); when the wait limit passes first, fails the
  // current test, listing the calls that came, and gives false.
  bool wait_for_calls(Op op, std::size_t count) const;

  // NarvService
  std::vector<api::DocumentResult> extract(const std::vector<api::FileUpload>& files,
                                           const core::ExtractOptions& options, std::stop_token stop = {}) override;
  std::vector<api::DocumentResult> process_text(std::vector<api::TextDocument> documents, bool summarise,
                                                api::SummaryLength summary_length, bool enrich, std::uint32_t window,
                                                std::stop_token stop = {}) override;
  std::string combine_summaries(const std::vector<std::pair<std::string, std::string>>& items,
                                api::SummaryLength length, std::stop_token stop = {}) override;
  std::vector<api::PiiResult> detect_pii(const std::vector<api::FileUpload>& files, const api::PiiOptions& options,
                                         std::stop_token stop = {}) override;
  std::vector<api::PiiEntity> detect_pii_in_text(const std::string& text, api::PiiGroup group,
                                                 std::stop_token stop = {}) override;
  std::vector<api::RedactionResult> redact(const std::vector<api::FileUpload>& files, const api::PiiOptions& options,
                                           std::stop_token stop = {}) override;
  api::StoredDocument store_document(const api::FileUpload& file, std::stop_token stop = {}) override;
  api::ShareLink create_share(const std::string& document_id, std::int64_t expires_in,
                              std::optional<std::int64_t> max_downloads, std::stop_token stop = {}) override;
  std::vector<api::ShareLink> shares(const std::string& document_id, std::stop_token stop = {}) override;
  void revoke_share(const std::string& document_id, const std::string& share_id, std::stop_token stop = {}) override;
  std::unique_ptr<api::ChatStream> chat(std::vector<api::ChatDocument> documents,
                                        std::vector<api::ChatMessage> messages,
                                        std::optional<std::string> conversation_summary,
                                        std::optional<std::string> continuation_token) override;
  api::GraphExtraction extract_graph(const std::vector<std::string>& chunks,
                                     const std::vector<api::KindSpec>& entity_types,
                                     const std::vector<api::KindSpec>& relation_types,
                                     std::stop_token stop = {}) override;
  void wake_worker(std::stop_token stop = {}) override;
  void warm_language_model(std::stop_token stop = {}) override;
  api::VideoJob create_video_job(const std::string& filename, std::uint64_t size_bytes, double duration_seconds,
                                 const api::VideoJobOptions& options, std::stop_token stop = {}) override;
  void upload_job_part(const std::string& job_id, std::uint32_t part, std::string data,
                       std::stop_token stop = {}) override;
  api::VideoJob start_video_job(const std::string& job_id, std::stop_token stop = {}) override;
  api::VideoJob video_job(const std::string& job_id, std::stop_token stop = {}) override;
  std::vector<api::VideoJob> video_jobs(std::stop_token stop = {}) override;
  api::VideoJob cancel_video_job(const std::string& job_id, std::stop_token stop = {}) override;
  std::string video_job_result(const std::string& job_id, std::uint32_t part, std::stop_token stop = {}) override;
  std::string video_job_captions(const std::string& job_id, std::stop_token stop = {}) override;

 private:
  struct SlotBase {
    virtual ~SlotBase() = default;
  };
  template <Op op>
  struct Slot : SlotBase {
    std::deque<Answer<op>> queue;
    std::optional<Answer<op>> fallback;
  };

  template <Op op>
  Slot<op>& slot() {  // the caller holds mutex_
    auto& s = slots_[static_cast<std::size_t>(op)];
    if (!s) s = std::make_unique<Slot<op>>();
    return static_cast<Slot<op>&>(*s);
  }

  // Records the call, runs the hook, and takes the answer: its value, or none for a default.
  template <Op op>
  std::optional<Answer<op>> take(Call call, std::stop_token stop) {
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      hook = hook_;
    }
    arrived_.notify_all();
    if (hook) hook(call, stop);
    std::lock_guard lock(mutex_);
    auto& s = slot<op>();
    if (!s.queue.empty()) {
      auto a = std::move(s.queue.front());
      s.queue.pop_front();
      return a;
    }
    return s.fallback;
  }

  // The value of `take`, throwing a scripted failure.
  template <Op op>
  YieldOf<op> respond(Call call, std::stop_token stop) {
    auto a = take<op>(std::move(call), std::move(stop));
    if (!a) return YieldOf<op>{};
    if (auto* failure = std::get_if<api::NarvError>(&*a)) throw *failure;
    return std::get<0>(std::move(*a));
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::array<std::unique_ptr<SlotBase>, kOpCount> slots_;
  std::vector<Call> calls_;
  Hook hook_;
};

}  // namespace narv::testing
