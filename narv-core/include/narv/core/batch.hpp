#pragma once
// A batch: files, the operations selected for them, the state of every operation on every file,
// and the runner that carries the operations out through the document service.
//
// Every change happens under one short lock on the state; a whole copy of the new state is then
// handed to the listener outside that lock (under the listener's own lock), so the pages never
// see a change half made. A run blocks the task that calls `run`: its steps, groups, video jobs
// and shares go one after another. Runs of different batches may go on at the same time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "narv/api/chat.hpp"
#include "narv/api/extraction.hpp"
#include "narv/core/batch_options.hpp"
#include "narv/core/batch_state.hpp"
#include "narv/core/media.hpp"
#include "narv/core/narv_service.hpp"
#include "narv/core/operation.hpp"
#include "narv/core/video_jobs.hpp"
#include "narv/platform/copy_on_write.hpp"
#include "narv/platform/runtime.hpp"
#include "narv/platform/uuid.hpp"

namespace narv::core {

namespace batch {

// Messages the runner gives operations.
inline constexpr std::string_view kCantChew = "The narv can't chew this file type";
inline constexpr std::string_view kRetrying = "Retrying: the GPU was waking up";
inline constexpr std::string_view kMeasuring = "Measuring the video\u2026";

// The whole size of one request's files, unless the group holds a single file.
inline constexpr std::uint64_t kGroupBytes = 209'715'200;

// A video: redacted through a video job.
bool via_job(const BatchItem& item);
// Whether a stored failure text shows the service's worker was still waking up.
bool looks_not_ready(const std::optional<std::string>& message);
// Personal data found: detected entities or faces, else a redaction that counted some (or did
// not count).
bool found_pii(const BatchItem& item);
// Fills the item's pending text operations from its text and, when the service just answered
// for it, that answer.
void fill_text(BatchItem& item, const Extracted& text, bool enrich, const api::DocumentResult* result);
// One document per item with extracted text, in item order: its file name and joined chunks.
std::vector<api::ChatDocument> chat_documents(const BatchState& state);
// "report.pdf: Redact: The narv can't chew this file type"; "failed", "skipped" or "stopped"
// without a message.
std::string outcome_line(const BatchItem& item, Operation op, const OpState& state);
// Whether an operation in state `now` takes `next`: a stopped one takes only a result that still
// came in, never the failure of its exchange cut short nor a step's later word.
bool takes(const OpState& now, const OpState& next);

}  // namespace batch

class Batch {
 public:
  using Listener = std::function<void(const BatchState&)>;
  using OnFinished = std::function<void(const std::vector<BatchItem>&, const std::optional<OpState>&)>;
  using Filter = std::function<bool(const BatchItem&)>;
  // Handles one group of item ids; records each file's outcome itself, or throws NarvError.
  using Step = std::function<void(const std::vector<platform::Uuid>&)>;
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kWakeInterval{240};

  // `output`: where redacted copies are written. `monotonic` times the worker wake-ups.
  Batch(std::shared_ptr<NarvService> service, std::filesystem::path output,
        std::shared_ptr<const VideoJobRunner> videos, media::Probe probe, MonotonicClock monotonic = {});
  ~Batch();  // shutdown()
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Mutations: each publishes the whole new state, also when nothing changed.
  // Adds the files that are not in the batch yet and can be described, then wakes the worker.
  void add(const std::vector<std::filesystem::path>& paths);
  void remove(const platform::Uuid& id);
  void clear();  // items and combined summary; keeps the selection and options
  void set_options(BatchOptions options);
  // Warms the language model when a newly selected operation needs it.
  void set_selected(OperationSet selected);
  // Gives `state` to the listed operations of the listed items, except done or skipped ones.
  void set(const std::vector<platform::Uuid>& ids, const std::vector<Operation>& ops, const OpState& state);
  // Gives `state` to one operation of one item, whatever it was but stopped (`batch::takes`); an
  // unknown id drops it.
  void set_op(const platform::Uuid& id, Operation op, OpState state);

  // Runs `change` on the state under the lock, then publishes the new state; returns what the
  // change returns.
  template <class F>
  auto update(F&& change) -> decltype(change(std::declval<BatchState&>())) {
    using R = decltype(change(std::declval<BatchState&>()));
    std::unique_lock lock(state_mutex_);
    BatchState& state = state_.writable();
    if constexpr (std::is_void_v<R>) {
      change(state);
      platform::CopyOnWrite<BatchState> published = state_;
      lock.unlock();
      publish(*published);
    } else {
      R result = change(state);
      platform::CopyOnWrite<BatchState> published = state_;
      lock.unlock();
      publish(*published);
      return result;
    }
  }

  // Queries: under the state lock, publishing nothing.
  template <class F>
  auto read(F&& query) const -> decltype(query(std::declval<const BatchState&>())) {
    std::lock_guard lock(state_mutex_);
    return query(std::as_const(*state_));
  }
  BatchState snapshot() const;
  std::vector<api::FileUpload> files(const std::vector<platform::Uuid>& ids) const;
  std::vector<platform::Uuid> queued(const std::vector<Operation>& ops, const Filter& filter) const;
  bool running_in(const std::vector<platform::Uuid>& ids, Operation op) const;

  void set_listener(Listener listener);
  void set_on_finished(OnFinished on_finished);

  // Fire and forget on the shared runtime; the wake-up at most once every 240 seconds.
  void wake_worker();
  void warm_language_model();
  // Stops those two calls and waits until they have ended; none is made afterwards.
  void shutdown();

  // Runs the selected operations over the files, on a thread of background priority that the
  // calling task waits for; returns when the run has ended (at once when it cannot start).
  // `resume` keeps what is done or skipped.
  void run(bool resume, std::stop_token stop = {});
  // Stops the run under way, if any: its exchanges are cut off (not waited out), what it had not
  // done is marked stopped at once, and `run` returns as soon as they have unwound. Stopping the
  // token given to `run` does the same.
  void stop();
  // Books the next run for a caller who starts it soon (a page's command that hands the run to a
  // task): none, or the sentence that says why no run can start now. A booked run counts as one
  // under way until `run` begins, so that two callers are never both told theirs will run.
  std::optional<std::string> book_run();

  // The steps' group runner: one pass over groups of the queued items that `filter` takes,
  // then one more for those that failed because the worker was waking up; no group begins once
  // `stop` is requested.
  void in_groups(const std::vector<Operation>& ops, const Filter& filter, std::size_t max_count, std::stop_token stop,
                 const Step& step);
  void in_groups_once(const std::vector<Operation>& ops, const Filter& filter, std::size_t max_count,
                      std::stop_token stop, const Step& step);

 private:
  void run_here(bool resume, std::stop_token stop);  // `run` on the calling thread
  void close_stopped();                              // what is pending becomes stopped
  void publish(const BatchState& state);
  void run_steps(const std::vector<Operation>& ops, std::stop_token stop);
  void run_text(const std::vector<Operation>& ops, std::stop_token stop);
  void run_combined_summary(std::stop_token stop);
  void run_detect(std::stop_token stop);
  void run_redact(std::stop_token stop);
  void run_video_job(const platform::Uuid& id, std::stop_token stop);
  void redact_group(const std::vector<platform::Uuid>& ids, const BatchOptions& options, std::stop_token stop);
  void run_share(const std::vector<Operation>& ops, std::stop_token stop);
  // Leaves out of a group request the files that can't be sent now (gone, changed since they
  // were added, a folder, a FIFO): each gets its own error on `ops`, so that one file never
  // fails the others of its group.
  void keep_sendable(std::vector<platform::Uuid>& ids, std::vector<api::FileUpload>& files,
                     const std::vector<Operation>& ops);

  // One locked read of the items still in the batch among `ids`: the ids actually found, in
  // order, each with `make(item)`. Results of a request are matched against these ids.
  template <class Make>
  auto request(const std::vector<platform::Uuid>& ids, Make&& make) const {
    using T = decltype(make(std::declval<const BatchItem&>()));
    std::pair<std::vector<platform::Uuid>, std::vector<T>> out;
    std::lock_guard lock(state_mutex_);
    for (const auto& id : ids) {
      if (auto i = state_->index(id)) {
        out.first.push_back(id);
        out.second.push_back(make(std::as_const(state_->items[*i])));
      }
    }
    return out;
  }

  const std::shared_ptr<NarvService> service_;
  const std::filesystem::path output_;
  const std::shared_ptr<const VideoJobRunner> videos_;
  const media::Probe probe_;
  const MonotonicClock monotonic_;

  mutable std::mutex state_mutex_;
  // Shared only with the listener being called: publishing costs no copy of the whole state, and
  // a state handed to the listener is never changed afterwards (while the listener still reads
  // it, a change goes to a copy).
  platform::CopyOnWrite<BatchState> state_;
  std::mutex listener_mutex_;
  Listener listener_;
  std::mutex finished_mutex_;
  OnFinished on_finished_;
  std::mutex wake_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_wake_;
  runtime::TaskGroup calls_;                  // the fire-and-forget service calls
  bool booked_ = false;                       // under the state lock: a run was booked and has not begun
  std::optional<std::stop_source> run_stop_;  // under the state lock: the Stop of the run under way
};

}  // namespace narv::core
