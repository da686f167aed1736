// The redaction step of a batch run: videos one by one through video jobs, then every other
// file in groups through the service's redact operation. Redacted copies are personal data:
// the folder they go into is made owner-only when it is created here.
#include <system_error>

#include <fmt/format.h>

#include "narv/api/storage.hpp"
#include "narv/core/batch.hpp"
#include "narv/core/file_kinds.hpp"
#include "narv/core/writing.hpp"
#include "narv/platform/base64.hpp"
#include "narv/platform/files.hpp"

namespace narv::core {

// A stop between videos ends the whole step, groups included. The ids come from one look at the
// queue, so run_video_job looks each one up again.
void Batch::run_redact(std::stop_token stop) {
  for (const auto& id : queued({Operation::PiiRedact}, batch::via_job)) {
    if (stop.stop_requested()) return;
    run_video_job(id, stop);
  }
  // One copy of the options serves every group; a video job reads them for itself just before it
  // starts.
  const auto options = read([](const BatchState& s) { return s.options; });
  auto not_video = [](const BatchItem& item) { return !batch::via_job(item); };
  in_groups({Operation::PiiRedact}, not_video, 10, stop,
            [&](const std::vector<platform::Uuid>& group) { redact_group(group, options, stop); });
}

void Batch::run_video_job(const platform::Uuid& id, std::stop_token stop) {
  set_op(id, Operation::PiiRedact, OpState::running(std::string(batch::kMeasuring)));
  // The file and its length are copied out, so the slow work below runs on its own copy and not
  // inside read. An id no longer in the batch gives nullopt, and the job ends there.
  auto item = read([&](const BatchState& s) -> std::optional<std::pair<api::FileUpload, std::optional<double>>> {
    if (auto i = s.index(id)) return std::make_pair(s.items[*i].file, s.items[*i].duration);
    return std::nullopt;
  });
  if (!item) return;
  // Named, not structured, bindings: the updates below capture them.
  auto& file = item->first;
  auto& duration = item->second;
  // A file that can't be sent fails before it is measured: ffprobe would say less.
  try {
    file.open();
  } catch (const api::NarvError& e) {
    set_op(id, Operation::PiiRedact, OpState::error(e.what()));
    return;
  }
  if (!duration) {
    duration = probe_(file.path, stop);
    // The item is looked up again by id: probing takes time, and an index taken before it could by
    // now point to another item.
    update([&](BatchState& s) {
      if (auto i = s.index(id)) s.items[*i].duration = duration;
    });
  }
  if (!duration) {
    set_op(id, Operation::PiiRedact, OpState::error("The narv couldn't read this video's length (MP4 works best)"));
    return;
  }

  const auto options = read([](const BatchState& s) { return s.options; });
  api::VideoJobOptions job_options;
  job_options.audio = options.audio_mode;
  job_options.faces = options.faces;
  job_options.image_style = options.image_style;
  job_options.category_group = options.pii_group;
  job_options.include_words = options.include_words;
  job_options.exclude_words = options.keep_words;
  try {
    // The folder comes first, so one that can't be created fails the item before the job is
    // created and the video uploaded.
    platform::files::create_private_folders(output_);
    auto outcome = videos_->run(
        file, *duration, job_options, output_,
        [&](const std::string& text) { set_op(id, Operation::PiiRedact, OpState::running(text)); }, stop);
    // The job reports no number of redactions, hence nullopt. The two flags at the end say that
    // this is a video and whether faces were asked for.
    set_op(id, Operation::PiiRedact,
           OpState::done(OpResult{OpResult::PiiRedact{outcome.path, std::nullopt, outcome.captions, options.audio_mode,
                                                      true, options.faces}}));
  } catch (const JobError& e) {
    set_op(id, Operation::PiiRedact, OpState::error(e.what()));
  } catch (const std::system_error& e) {
    set_op(id, Operation::PiiRedact, OpState::error(JobError::io(e.code()).what()));
  }
}

// The three lists are matched by position: sent[i] is the item whose upload is files[i] and whose
// answer is results[i]. Whatever drops an entry from sent must drop the same one from files. An
// exception from the service call itself isn't caught here and goes up to the caller.
void Batch::redact_group(const std::vector<platform::Uuid>& group, const BatchOptions& options, std::stop_token stop) {
  auto asked_for = request(group, [](const BatchItem& item) { return item.file; });
  auto& sent = asked_for.first;
  auto& files = asked_for.second;
  keep_sendable(sent, files, {Operation::PiiRedact});
  if (sent.empty()) return;
  auto results = service_->redact(files, options.pii_options(), stop);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // An item removed while the service worked is passed over, so no redacted copy of it is
    // written.
    bool present = read([&](const BatchState& s) { return s.index(sent[i]).has_value(); });
    if (!present) continue;
    // Missing answers count as failures: with three files sent and two results, the third gets
    // null and "Redaction failed".
    const api::RedactionResult* result = i < results.size() ? &results[i] : nullptr;
    std::optional<std::string> bytes;
    if (result && result->success && result->redacted_content)
      bytes = platform::decode_base64_strict(*result->redacted_content);
    if (!bytes) {
      set_op(sent[i], Operation::PiiRedact,
             OpState::error(result && result->error ? *result->error : "Redaction failed"));
      continue;
    }
    const auto& file = files[i];
    try {
      platform::files::create_private_folders(output_);
      auto path = writing::save(*bytes, file_kinds::redacted_filename(file.filename), output_);
      std::optional<api::AudioMode> audio;
      if (file_kinds::is_media(file.path)) audio = options.audio_mode;
      set_op(sent[i], Operation::PiiRedact,
             OpState::done(OpResult{OpResult::PiiRedact{path, result->redactions_count, result->transcript_vtt, audio,
                                                        file_kinds::is_video(file.path),
                                                        options.faces && file_kinds::is_picture(file.path)}}));
    } catch (const std::system_error& e) {
      // A failed save ends this item alone; the loop goes on with the next answer.
      set_op(sent[i], Operation::PiiRedact,
             OpState::error(fmt::format("Couldn't save the redacted copy: {}", e.code().message())));
    }
  }
}

}  // namespace narv::core
