// The text, combined-summary, detection and sharing steps of a batch run.
#include <algorithm>
#include <system_error>

#include "narv/api/pii.hpp"
#include "narv/api/storage.hpp"
#include "narv/core/batch.hpp"
#include "narv/platform/best_effort.hpp"

namespace narv::core {
using batch::Status;

namespace {

// Said on an enriched chunk list whose contexts the service never sent back.
constexpr std::string_view kNoContexts = "The chunks came back without their context";

bool contains(const std::vector<Operation>& ops, Operation op) {
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

bool has_running(const BatchItem& item, Operation op) {
  auto it = item.ops.find(op);
  return it != item.ops.end() && it->second.status == Status::Running;
}

// The language model answered fewer documents than it was sent: nothing may stay pending.
void close_unanswered(BatchItem& item, bool enrich) {
  if (item.pending(Operation::Summarise)) item.ops[Operation::Summarise] = OpState::error("The summary failed");
  // The chunks themselves are at hand, so they are delivered as done with a note, and only the
  // summary counts as failed.
  if (enrich && item.pending(Operation::Chunk) && item.extracted) {
    item.ops[Operation::Chunk] = OpState::done(OpResult{OpResult::Chunk{item.extracted->chunks, std::nullopt}},
                                               std::string(kNoContexts));
  }
}

}  // namespace

// Works in two passes: files without text are sent whole, then files whose text was kept from an
// earlier run go to the language model as chunks. A file extracted in the first pass gets its
// model results in the same answer, so the second normally finds nothing queued for it.
void Batch::run_text(const std::vector<Operation>& run_ops, std::stop_token stop) {
  std::vector<Operation> ops;
  for (auto op : {Operation::Extract, Operation::Chunk, Operation::Summarise, Operation::Chat})
    if (contains(run_ops, op)) ops.push_back(op);
  // Copied once, so that all groups of the step use the same options even if they are changed
  // meanwhile.
  const auto options = read([](const BatchState& s) { return s.options; });
  const bool enrich = contains(ops, Operation::Chunk) && options.enrich_chunks;
  const bool language_model = enrich || contains(ops, Operation::Summarise);

  // Kept text closes what needs no model before any request is made. On a file extracted earlier,
  // Extract and Chat are done here at once.
  update([&](BatchState& s) {
    for (auto& item : s.items)
      if (item.extracted) batch::fill_text(item, *item.extracted, enrich, nullptr);
  });

  auto not_extracted = [](const BatchItem& item) { return !item.extracted.has_value(); };
  // Groups shrink from ten files to three when the language model has a part in the answer.
  in_groups(ops, not_extracted, language_model ? 3 : 10, stop, [&](const std::vector<platform::Uuid>& group) {
    // Decided anew for each group. If one file of three wants a summary, it is asked for all
    // three, and `fill_text` passes over those where it is not pending.
    bool summarise = false;
    // Named, not structured, bindings: the update below captures them.
    auto asked_for = request(group, [&](const BatchItem& item) {
      summarise = summarise || has_running(item, Operation::Summarise);
      return item.file;
    });
    auto& sent = asked_for.first;
    auto& files = asked_for.second;
    // Both lists shrink in step, so the answers below still match `sent` by position.
    keep_sendable(sent, files, ops);
    if (sent.empty()) return;
    ExtractOptions asked;
    asked.chunks = true;
    asked.enrich = enrich;
    asked.window = options.enrich_window;
    asked.summarise = summarise;
    asked.summary_length = options.summary_length;
    asked.count_tokens = true;
    auto results = service_->extract(files, asked, stop);
    update([&](BatchState& s) {
      for (std::size_t i = 0; i < sent.size(); ++i) {
        // The lock was not held during the request, so the file may have been removed or moved; a
        // missing one is passed over.
        auto at = s.index(sent[i]);
        if (!at) continue;
        auto& item = s.items[*at];
        // A short answer list gives the files beyond its end a null result, which ends them with
        // an error below and leaves none pending.
        const api::DocumentResult* result = i < results.size() ? &results[i] : nullptr;
        if (result && result->success && result->content) {
          auto chunks = result->content->chunks();
          // The service's own count wins over the estimate. This has to come before the chunks are
          // moved into the item.
          auto tokens = result->tokens ? *result->tokens : Extracted::estimate_tokens(chunks);
          item.extracted = Extracted{std::move(chunks), result->page_count, tokens};
          batch::fill_text(item, *item.extracted, enrich, result);
        } else {
          std::string message = result && result->error ? *result->error : "Nothing could be extracted";
          // Operations already stopped keep that state, as only pending ones take the error.
          for (auto op : ops)
            if (item.pending(op)) item.ops[op] = OpState::error(message);
        }
      }
    });
  });

  if (!language_model) return;
  std::vector<Operation> model_ops;
  for (auto op : {Operation::Summarise, Operation::Chunk})
    if (contains(ops, op)) model_ops.push_back(op);
  if (model_ops.empty()) return;
  auto extracted = [](const BatchItem& item) { return item.extracted.has_value(); };
  in_groups(model_ops, extracted, 3, stop, [&](const std::vector<platform::Uuid>& group) {
    bool summarise = false;
    auto asked_for = request(group, [&](const BatchItem& item) {
      summarise = summarise || has_running(item, Operation::Summarise);
      return api::TextDocument{item.file.filename,
                               item.extracted ? *item.extracted->chunks : std::vector<std::string>{}};
    });
    auto& sent = asked_for.first;
    auto& documents = asked_for.second;
    if (sent.empty()) return;
    auto results = service_->process_text(std::move(documents), summarise, options.summary_length, enrich,
                                          options.enrich_window, stop);
    update([&](BatchState& s) {
      for (std::size_t i = 0; i < sent.size(); ++i) {
        auto at = s.index(sent[i]);
        // The text is tested again because it is dereferenced below.
        if (!at || !s.items[*at].extracted) continue;
        auto& item = s.items[*at];
        if (i < results.size()) {
          batch::fill_text(item, *item.extracted, enrich, &results[i]);
        } else {
          close_unanswered(item, enrich);
        }
      }
    });
  });
}

void Batch::run_combined_summary(std::stop_token stop) {
  auto [pairs, length] = read(
      [](const BatchState& s) { return std::make_pair(batch::summaries(s.items), s.options.summary_length); });
  // A single summary has nothing to be combined with, so the step ends without touching the
  // combined summary.
  if (pairs.size() < 2) return;
  // Under the lock, so that a stop either comes first (and nothing begins) or finds it running.
  bool begun = update([&](BatchState& s) {
    if (stop.stop_requested()) return false;
    s.combined_summary = OpState::running();
    return true;
  });
  if (!begun) return;
  // Only service errors are turned into an outcome here. Others leave the state running and go up
  // to `run_steps`, which closes it with their text.
  OpState outcome;
  try {
    outcome = OpState::done(OpResult{OpResult::Summarise{service_->combine_summaries(pairs, length, stop)}});
  } catch (const api::NarvError& e) {
    outcome = OpState::error(e.what());
  }
  update([&](BatchState& s) {
    // If a stop came during the request, the stopped state gives way only to a summary that was
    // finished after all.
    if (!s.combined_summary || batch::takes(*s.combined_summary, outcome)) s.combined_summary = std::move(outcome);
  });
}

void Batch::run_detect(std::stop_token stop) {
  const auto pii = read([](const BatchState& s) { return s.options.pii_options(); });
  in_groups(
      {Operation::PiiDetect}, [](const BatchItem&) { return true; }, 10, stop,
      [&](const std::vector<platform::Uuid>& group) {
        auto [sent, files] = request(group, [](const BatchItem& item) { return item.file; });
        keep_sendable(sent, files, {Operation::PiiDetect});
        if (sent.empty()) return;
        auto results = service_->detect_pii(files, pii, stop);
        // Answers are matched by position and written one file at a time, so a failed file doesn't
        // affect the others in its group.
        for (std::size_t i = 0; i < sent.size(); ++i) {
          const api::PiiResult* result = i < results.size() ? &results[i] : nullptr;
          if (result && result->success) {
            std::optional<std::int64_t> faces;
            // A list of two faces gives 2 and an empty list 0; without a list the count stays
            // unset, meaning not reported.
            if (result->faces) faces = static_cast<std::int64_t>(result->faces->size());
            set_op(sent[i], Operation::PiiDetect,
                   OpState::done(OpResult{OpResult::PiiDetect{result->entities, faces}}));
          } else {
            set_op(sent[i], Operation::PiiDetect,
                   OpState::error(result && result->error ? *result->error : "PII detection failed"));
          }
        }
      });
}

void Batch::run_share(const std::vector<Operation>& run_ops, std::stop_token stop) {
  const auto options = read([](const BatchState& s) { return s.options; });
  // The chosen source matters only if this run redacts. Without that step there is no copy to
  // share, so the original is used.
  const ShareSource source = contains(run_ops, Operation::PiiRedact) ? options.share_source : ShareSource::Original;
  for (const auto& id : queued({Operation::Share}, [](const BatchItem&) { return true; })) {
    if (stop.stop_requested()) return;
    // A copy, so that the upload runs without the lock. A file removed since the list was taken is
    // passed over.
    auto item = read([&](const BatchState& s) -> std::optional<BatchItem> {
      if (auto i = s.index(id)) return s.items[*i];
      return std::nullopt;
    });
    if (!item) continue;

    std::optional<api::FileUpload> upload;
    if (source == ShareSource::Original) {
      upload = item->file;
    } else if (auto it = item->ops.find(Operation::PiiRedact); it != item->ops.end() && it->second.result) {
      if (auto* redacted = it->second.result->as<OpResult::PiiRedact>()) {
        upload = platform::best_effort<std::system_error>("a redacted copy that is gone is said below",
                                                          [&] { return api::FileUpload::describe(redacted->file); });
      }
    }
    // When redacted copies are to be shared, a missing one never falls back to the original: the
    // file is skipped, so unredacted content doesn't go out by mistake.
    if (!upload) {
      set_op(id, Operation::Share, OpState::skipped("Not shared because this file could not be redacted"));
      continue;
    }

    set_op(id, Operation::Share, OpState::running());
    OpState outcome;
    // Storing and linking are one unit, and a service error in either ends this file only; the
    // loop goes on with the next.
    try {
      auto stored = service_->store_document(*upload, stop);
      auto link = service_->create_share(stored.id, options.share_expiry.seconds(), options.share_max_downloads, stop);
      // A link without an address can't be handed to anyone, so it counts as a failure although
      // the call succeeded.
      if (!link.url) {
        outcome = OpState::error("The link came back without an address");
      } else {
        // The PII mark is set only for originals, from the detection or redaction result in the
        // copy read above; a shared redacted copy is always marked false.
        outcome = OpState::done(
            OpResult{OpResult::Share{link.url->str(), stored.id, link.id, link.expires_at, link.max_downloads, source,
                                     source == ShareSource::Original && batch::found_pii(*item)}});
      }
    } catch (const api::NarvError& e) {
      outcome = OpState::error(e.what());
    }
    // A link that was finished despite a stop is kept, while a failure after the stop leaves the
    // file stopped.
    set_op(id, Operation::Share, std::move(outcome));
  }
}

}  // namespace narv::core
