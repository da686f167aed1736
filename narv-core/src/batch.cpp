/*
 * Keeps the batch's state behind a lock and drives a run over it. `book_run` reserves a run,
 * `run_here` gives the selected operations their starting states, `run_steps` takes the steps in a
 * fixed order, and the finished hook gets copies of the outcome. A step finds its work by looking
 * for queued operations, marks them running group by group, and writes the answers back by id, so
 * files can be removed meanwhile. A stop marks pending work as stopped before it cuts off the
 * requests, and later writes respect that mark.
 */
#include "narv/core/batch.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "narv/core/file_kinds.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/log.hpp"
#include "narv/platform/own_stack.hpp"

namespace narv::core {
namespace fs = std::filesystem;
using batch::Status;

namespace {

auto logger() { return log::get("narv_core::batch"); }

// A resumed run keeps these two as they are and `set` does not overwrite them. Error and Stopped
// are not final, so a resume starts them afresh.
bool is_final(Status s) { return s == Status::Done || s == Status::Skipped; }

// The state an operation starts a run with.
OpState starting_state(const BatchItem& item, Operation op) {
  // The kind is tested before the size: an oversized file of the wrong kind is skipped, which a
  // resume keeps, while a file that is only too big gets an error and is tested again.
  if (!op.accepts(item.file.path)) return OpState::skipped(std::string(batch::kCantChew));
  // The second argument is true only for redacting a video, which goes by way of a job. The same
  // video is measured without it for the other operations.
  auto limit = file_kinds::max_bytes(item.file.path, op == Operation::PiiRedact && batch::via_job(item));
  // A file of exactly the limit still passes.
  if (item.file.size > limit) {
    return OpState::error(fmt::format("Too big for the narv ({} max)", file_kinds::format_bytes(limit)));
  }
  return OpState::queued();
}

// Chunk counts only with enrichment on. Chat counts as well, although the run fills its result
// from the extracted text without asking the model.
bool needs_language_model(Operation op, const BatchOptions& options) {
  return op == Operation::Summarise || op == Operation::Chat || (op == Operation::Chunk && options.enrich_chunks);
}

}  // namespace

namespace batch {

bool via_job(const BatchItem& item) { return file_kinds::is_video(item.file.path); }

// An operation's state keeps only the text of its failure, so an error is rebuilt from that text
// for `is_not_ready` to judge. No message counts as an ordinary failure.
bool looks_not_ready(const std::optional<std::string>& message) {
  if (!message) return false;
  return api::NarvError::api(*message, 0).is_not_ready();
}

// A detection that found nothing does not settle the answer, because the redaction is asked next.
// With no entities, no faces and a redaction count of 2 the result is true.
bool found_pii(const BatchItem& item) {
  auto detect = item.ops.find(Operation::PiiDetect);
  if (detect != item.ops.end() && detect->second.result) {
    if (auto* found = detect->second.result->as<OpResult::PiiDetect>()) {
      if (!found->entities->empty() || found->faces.value_or(0) > 0) return true;
    }
  }
  auto redact = item.ops.find(Operation::PiiRedact);
  if (redact != item.ops.end() && redact->second.result) {
    if (auto* redacted = redact->second.result->as<OpResult::PiiRedact>()) {
      // A redaction that gives no count is taken as having found something; only a count of 0 says
      // no.
      return !redacted->count || *redacted->count > 0;
    }
  }
  return false;
}

// Writes only operations that are still pending, so finished and stopped ones stay untouched. With
// a null `result` the text alone is at hand: Extract, Chat and plain Chunk are closed, while
// Summarise and enriched Chunk stay pending for the language model.
void fill_text(BatchItem& item, const Extracted& text, bool enrich, const api::DocumentResult* result) {
  auto pending = [&](Operation op) { return item.pending(op); };
  auto done = [&](Operation op, OpResult r, std::optional<std::string> message = std::nullopt) {
    item.ops[op] = OpState::done(std::move(r), std::move(message));
  };
  // The extract and chat results share one joined text, and the chunk result the chunks.
  SharedText joined;
  // Joining copies all the chunks, so it is done only if one of the two results wants the text.
  if (pending(Operation::Extract) || pending(Operation::Chat)) joined = text.text();
  if (pending(Operation::Extract)) done(Operation::Extract, OpResult{OpResult::Extract{joined, text.page_count}});
  if (pending(Operation::Chat)) done(Operation::Chat, OpResult{OpResult::Chat{joined, text.tokens}});
  if (pending(Operation::Chunk)) {
    if (!enrich) {
      done(Operation::Chunk, OpResult{OpResult::Chunk{text.chunks, result ? result->chunk_contexts : std::nullopt}});
    } else if (result) {
      std::optional<std::string> message;
      // Missing contexts don't make the operation fail: the chunks are still delivered as done,
      // with the model's error as the message beside them.
      if (!result->chunk_contexts) message = result->llm_error;
      done(Operation::Chunk, OpResult{OpResult::Chunk{text.chunks, result->chunk_contexts}}, std::move(message));
    }
  }
  if (result && pending(Operation::Summarise)) {
    if (result->summary) {
      done(Operation::Summarise, OpResult{OpResult::Summarise{*result->summary}});
    } else {
      item.ops[Operation::Summarise] = OpState::error(result->llm_error.value_or("The summary failed"));
    }
  }
}

// Files without extracted text are left out, so positions here need not match those in the batch.
std::vector<api::ChatDocument> chat_documents(const BatchState& state) {
  std::vector<api::ChatDocument> out;
  for (const auto& item : state.items)
    if (item.extracted) out.push_back(api::ChatDocument{item.file.filename, item.extracted->text()});
  return out;
}

std::string outcome_line(const BatchItem& item, Operation op, const OpState& state) {
  // Meant for outcomes that did not succeed: whatever is neither skipped nor stopped reads
  // "failed" when it has no message of its own.
  std::string_view fallback = state.status == Status::Skipped   ? "skipped"
                              : state.status == Status::Stopped ? "stopped"
                                                                : "failed";
  return fmt::format("{}: {}: {}", item.file.filename, op.label(), state.message.value_or(std::string(fallback)));
}

// A stopped operation gives way only to a finished one. So Stopped to Done is taken, because an
// answer that still arrived is worth keeping, but Stopped to Error is not, because that error is
// usually just the exchange being cut off. From another status every change is taken.
bool takes(const OpState& now, const OpState& next) {
  return now.status != Status::Stopped || next.status == Status::Done;
}

}  // namespace batch

// An empty clock is replaced by the steady clock here, because `wake_worker` calls the clock
// without testing it.
Batch::Batch(std::shared_ptr<NarvService> service, fs::path output, std::shared_ptr<const VideoJobRunner> videos,
             media::Probe probe, MonotonicClock monotonic)
    : service_(std::move(service)),
      output_(std::move(output)),
      videos_(std::move(videos)),
      probe_(std::move(probe)),
      monotonic_(monotonic ? std::move(monotonic) : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {}

// The listener is called with its mutex held, so `set_listener` waits for a call under way and the
// old listener is not called after it returns. For the same reason a listener must not replace
// itself from inside its own call.
void Batch::publish(const BatchState& state) {
  std::lock_guard lock(listener_mutex_);
  if (!listener_) return;
  // A listener that throws is logged and goes no further, so that drawing trouble can't end the
  // work that changed the state.
  try {
    listener_(state);
  } catch (const std::exception& e) {
    logger()->error("the batch listener failed: {}", e.what());
  }
}

void Batch::add(const std::vector<fs::path>& paths) {
  // Files are described before the state lock is taken: no disk access under it.
  std::vector<api::FileUpload> described;
  for (const auto& path : paths) {
    auto file = platform::best_effort<std::system_error>(
        "a file that can't be described is left out, as if it had not been given",
        [&] { return api::FileUpload::describe(path); });
    if (file) described.push_back(std::move(*file));
  }
  update([&](BatchState& s) {
    for (auto& file : described) {
      // Items pushed earlier in this loop are compared too, so a path given twice in one call
      // makes one item.
      bool present = std::any_of(s.items.begin(), s.items.end(),
                                 [&](const BatchItem& i) { return i.file.path == file.path; });
      // A new item has no operation states. A run already under way looks for queued ones and so
      // passes it by; the next run gives it its states.
      if (!present)
        s.items.push_back(BatchItem{platform::Uuid::random(), std::move(file), {}, std::nullopt, std::nullopt});
    }
  });
  wake_worker();
}

// Erasing shifts the items behind it, so a position found under an earlier lock can't be used
// again; look the item up by id. An unknown id changes nothing.
void Batch::remove(const platform::Uuid& id) {
  update([&](BatchState& s) {
    if (auto i = s.index(id)) s.items.erase(s.items.begin() + static_cast<std::ptrdiff_t>(*i));
  });
}

void Batch::clear() {
  // This does not stop a run. Answers that come in later find their ids gone and are dropped.
  update([](BatchState& s) {
    s.items.clear();
    s.combined_summary.reset();
  });
}

void Batch::set_options(BatchOptions options) {
  update([&](BatchState& s) { s.options = std::move(options); });
}

void Batch::set_selected(OperationSet selected) {
  bool warm = update([&](BatchState& s) {
    // Only newly picked operations count, so this must compare with the old selection before it is
    // replaced below. Going from Extract to Extract and Summarise warms the model; dropping
    // Extract again does not.
    bool needs = false;
    for (auto op : selected)
      if (!s.selected.count(op) && needs_language_model(op, s.options)) needs = true;
    s.selected = std::move(selected);
    return needs;
  });
  if (warm) warm_language_model();
}

// Changes only operations that already have a state and are not final, whereas `set_op` adds a
// missing one. This lets a step pass its whole list of operations for a group without disturbing
// those already done.
void Batch::set(const std::vector<platform::Uuid>& ids, const std::vector<Operation>& ops, const OpState& state) {
  std::set<platform::Uuid> listed(ids.begin(), ids.end());
  update([&](BatchState& s) {
    for (auto& item : s.items) {
      if (!listed.count(item.id)) continue;
      for (auto op : ops) {
        auto it = item.ops.find(op);
        if (it != item.ops.end() && !is_final(it->second.status) && batch::takes(it->second, state)) it->second = state;
      }
    }
  });
}

void Batch::set_op(const platform::Uuid& id, Operation op, OpState state) {
  update([&](BatchState& s) {
    if (auto i = s.index(id)) {
      auto& now = s.items[*i].ops[op];
      if (batch::takes(now, state)) now = std::move(state);
    }
  });
}

// The copy is made under the lock, so the caller can read it at leisure while the run goes on.
BatchState Batch::snapshot() const {
  return read([](const BatchState& s) { return s; });
}

std::vector<api::FileUpload> Batch::files(const std::vector<platform::Uuid>& ids) const {
  return request(ids, [](const BatchItem& i) { return i.file; }).second;
}

// One queued operation is enough to list an item, and it is listed once, in the batch's order. The
// others of the step that are not final then move along with it through `set`.
std::vector<platform::Uuid> Batch::queued(const std::vector<Operation>& ops, const Filter& filter) const {
  return read([&](const BatchState& s) {
    std::vector<platform::Uuid> out;
    for (const auto& item : s.items) {
      if (!filter(item)) continue;
      bool any = std::any_of(ops.begin(), ops.end(), [&](Operation op) {
        auto it = item.ops.find(op);
        return it != item.ops.end() && it->second.status == Status::Queued;
      });
      if (any) out.push_back(item.id);
    }
    return out;
  });
}

bool Batch::running_in(const std::vector<platform::Uuid>& ids, Operation op) const {
  return read([&](const BatchState& s) {
    for (const auto& id : ids) {
      auto i = s.index(id);
      if (!i) continue;
      auto it = s.items[*i].ops.find(op);
      if (it != s.items[*i].ops.end() && it->second.status == Status::Running) return true;
    }
    return false;
  });
}

void Batch::set_listener(Listener listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

// The hook is called under this mutex, so a replacement waits for a call under way.
void Batch::set_on_finished(OnFinished on_finished) {
  std::lock_guard lock(finished_mutex_);
  on_finished_ = std::move(on_finished);
}

void Batch::wake_worker() {
  {
    // The test and the new time share one lock, so two threads can't both pass. A call turned away
    // leaves `last_wake_` alone; otherwise frequent adding would push the next wake off for good.
    std::lock_guard lock(wake_mutex_);
    auto now = monotonic_();
    if (last_wake_ && now - *last_wake_ < kWakeInterval) return;
    last_wake_ = now;
  }
  // The shared runtime takes tasks from any thread, the main thread included.
  calls_.post(runtime::Runtime::shared().tasks(),
              [service = service_](std::stop_token stop) { service->wake_worker(stop); });
}

void Batch::warm_language_model() {
  // The task holds its own reference to the service and does not touch the batch.
  calls_.post(runtime::Runtime::shared().tasks(),
              [service = service_](std::stop_token stop) { service->warm_language_model(stop); });
}

Batch::~Batch() { shutdown(); }

// Covers the posted wake and warm calls, not a run. The destructor comes here again after an
// owner's own call.
void Batch::shutdown() { calls_.stop_and_join(); }

void Batch::run(bool resume, std::stop_token stop) {
  // A run's requests, its answers' reading and its publishes give way to the window and the
  // page that draws the run: on a machine with two cores a run at their priority took most of
  // the processors while the page fell seconds behind it.
  runtime::run_in_background([&] { run_here(resume, stop); });
}

void Batch::stop() {
  // A copy of a stop source shares its stop state, so asking through the copy reaches the run.
  // Without a run it stays empty and nothing happens.
  std::optional<std::stop_source> run;
  {
    std::lock_guard lock(state_mutex_);
    run = run_stop_;
  }
  // Outside the lock: the stop marks the batch through `update` before it returns.
  if (run) run->request_stop();
}

// Runs in whichever thread asks for the stop. Operations that are done, failed or skipped keep
// their outcome.
void Batch::close_stopped() {
  update([](BatchState& s) {
    for (auto& item : s.items)
      for (auto& [op, state] : item.ops)
        if (state.pending()) state = OpState::stopped();
    if (s.combined_summary && s.combined_summary->pending()) s.combined_summary = OpState::stopped();
  });
}

// Returns the reason for a refusal, or nothing once the run is booked. The booking covers the gap
// before `run_here` sets `running`; without it a second caller could be let in between.
std::optional<std::string> Batch::book_run() {
  std::lock_guard lock(state_mutex_);
  if (booked_) return std::string(batch::kStillRunning);
  if (auto why = state_->why_not_run()) return std::string(*why);
  booked_ = true;
  return std::nullopt;
}

void Batch::run_here(bool resume, std::stop_token stop) {
  std::stop_source own;
  auto ops = update([&](BatchState& s) -> std::optional<std::vector<Operation>> {
    // Cleared before the test below, so that a run that can't begin doesn't block later bookings.
    booked_ = false;
    // The files or the selection may have changed since the booking. Such a run ends without
    // calling the finished hook.
    if (!s.can_run()) return std::nullopt;
    run_stop_ = own;
    std::vector<Operation> ops(s.selected.begin(), s.selected.end());
    for (auto& item : s.items) {
      // The whole map is replaced, so results of operations no longer selected are dropped. On a
      // resume with Extract done and Summarise failed, Extract is carried over and Summarise
      // starts again; without a resume both start again.
      std::map<Operation, OpState> fresh;
      for (auto op : ops) {
        auto before = item.ops.find(op);
        if (resume && before != item.ops.end() && is_final(before->second.status)) {
          fresh.emplace(op, std::move(before->second));
        } else {
          fresh.emplace(op, starting_state(item, op));
        }
      }
      item.ops = std::move(fresh);
    }
    s.running = true;
    s.started_at = platform::utc_now();
    if (!resume) s.combined_summary.reset();
    return ops;
  });
  if (!ops) return;

  {
    // Stopped by its owner or by the user, alike: what is pending is marked stopped the moment
    // the stop comes (in the stopping thread), and only then are the exchanges under way cut
    // off, so that the failure of an exchange cut off finds its file stopped already.
    std::stop_source cut;
    auto stop_here = [this, &cut] {
      close_stopped();
      cut.request_stop();
    };
    // If the stop was asked for before this line, the callback runs here at once, so an early stop
    // is not lost. Both callbacks are declared after `cut` and so are destroyed first, waiting for
    // one still running in another thread; `cut` can't vanish under them.
    std::stop_callback by_owner(stop, stop_here);
    std::stop_callback by_user(own.get_token(), stop_here);
    run_steps(*ops, cut.get_token());
  }

  // The callbacks are gone by now, so no stop can alter the outcome between the copy and the hook.
  auto [items, combined] = update([this](BatchState& s) {
    s.running = false;
    s.started_at.reset();
    run_stop_.reset();
    return std::make_pair(s.items, s.combined_summary);
  });
  std::lock_guard lock(finished_mutex_);
  if (!on_finished_) return;
  try {
    on_finished_(items, combined);
  } catch (const std::exception& e) {
    logger()->error("the batch's finished hook failed: {}", e.what());
  }
}

void Batch::run_steps(const std::vector<Operation>& ops, std::stop_token stop) {
  // The order of the steps matters: the combined summary is made from the text step's summaries,
  // and sharing reads the results of detection and redaction.
  auto has = [&](Operation op) { return std::find(ops.begin(), ops.end(), op) != ops.end(); };
  // A step that fails in an unforeseen way must not take the later steps or the close with it;
  // what it left pending is closed with the failure's text.
  auto guarded = [&](std::vector<Operation> step_ops, const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& e) {
      logger()->error("a batch step failed: {}", e.what());
      // Operations of the step that already finished or stopped keep their state.
      update([&](BatchState& s) {
        for (auto& item : s.items)
          for (auto op : step_ops)
            if (item.pending(op)) item.ops[op] = OpState::error(e.what());
        // Only the combined-summary step leaves it pending.
        if (s.combined_summary && s.combined_summary->pending()) s.combined_summary = OpState::error(e.what());
      });
    }
  };
  std::vector<Operation> text_ops;
  for (auto op : {Operation::Extract, Operation::Chunk, Operation::Summarise, Operation::Chat})
    if (has(op)) text_ops.push_back(op);
  // After a stop no step begins: what it would have done is marked stopped already.
  if (!text_ops.empty()) guarded(text_ops, [&] { run_text(ops, stop); });
  if (stop.stop_requested()) return;
  if (has(Operation::Summarise)) {
    // A combined summary kept by a resume is not made again if it is done.
    bool combine = read([](const BatchState& s) {
      return s.options.combine_summaries && (!s.combined_summary || s.combined_summary->status != Status::Done);
    });
    // The operation list is empty because a failure here concerns the combined summary alone and
    // must not mark any file.
    if (combine) guarded({}, [&] { run_combined_summary(stop); });
  }
  if (stop.stop_requested()) return;
  if (has(Operation::PiiDetect)) guarded({Operation::PiiDetect}, [&] { run_detect(stop); });
  if (stop.stop_requested()) return;
  if (has(Operation::PiiRedact)) guarded({Operation::PiiRedact}, [&] { run_redact(stop); });
  if (stop.stop_requested()) return;
  if (has(Operation::Share)) guarded({Operation::Share}, [&] { run_share(ops, stop); });
}

// Drops files that can't be opened, each with its own error, so that one of them doesn't fail its
// whole group. Both lists are closed up in step: with A, B and C where B won't open, C moves from
// place 2 to 1 in each, and `ids[i]` still belongs to `files[i]`.
void Batch::keep_sendable(std::vector<platform::Uuid>& ids, std::vector<api::FileUpload>& files,
                          const std::vector<Operation>& ops) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    try {
      files[i].open();  // closed again at once: only whether it can be sent matters here
    } catch (const api::NarvError& e) {
      set({ids[i]}, ops, OpState::error(e.what()));
      continue;
    }
    // Skips moving a file onto itself while nothing has been dropped yet.
    if (kept != i) {
      ids[kept] = ids[i];
      files[kept] = std::move(files[i]);
    }
    ++kept;
  }
  ids.resize(kept);
  files.resize(kept);
}

void Batch::in_groups_once(const std::vector<Operation>& ops, const Filter& filter, std::size_t max_count,
                           std::stop_token stop, const Step& step) {
  // The list is taken once, so an operation queued after this point waits for another pass.
  auto ids = queued(ops, filter);
  auto sizes = read([&](const BatchState& s) {
    std::map<platform::Uuid, std::uint64_t> out;
    for (const auto& id : ids)
      if (auto i = s.index(id)) out[id] = s.items[*i].file.size;
    return out;
  });
  for (const auto& group : file_kinds::groups(ids, sizes, max_count, batch::kGroupBytes)) {
    if (stop.stop_requested()) return;
    set(group, ops, OpState::running());
    // A failure closes only this group and the loop goes on to the next. Service errors are
    // expected and go to the files alone; others are logged as well.
    try {
      step(group);
    } catch (const api::NarvError& e) {
      set(group, ops, OpState::error(e.what()));
    } catch (const std::exception& e) {
      logger()->error("a batch group failed: {}", e.what());
      set(group, ops, OpState::error(e.what()));
    }
  }
}

void Batch::in_groups(const std::vector<Operation>& ops, const Filter& filter, std::size_t max_count,
                      std::stop_token stop, const Step& step) {
  // The first pass runs to its end before anything is retried, which gives a waking service the
  // time of the remaining groups.
  in_groups_once(ops, filter, max_count, stop, step);
  // Only items of this step are retried: one the filter no longer takes would stay queued.
  auto retry = read([&](const BatchState& s) {
    std::vector<platform::Uuid> out;
    for (const auto& item : s.items) {
      if (!filter(item)) continue;
      bool waking = std::any_of(ops.begin(), ops.end(), [&](Operation op) {
        auto it = item.ops.find(op);
        return it != item.ops.end() && it->second.status == Status::Error && batch::looks_not_ready(it->second.message);
      });
      if (waking) out.push_back(item.id);
    }
    return out;
  });
  // There is one retry at most: a file that meets a service still not ready in the second pass
  // keeps that error.
  if (retry.empty() || stop.stop_requested()) return;
  set(retry, ops, OpState{Status::Queued, std::string(batch::kRetrying), std::nullopt});
  in_groups_once(ops, filter, max_count, stop, step);
}

}  // namespace narv::core
