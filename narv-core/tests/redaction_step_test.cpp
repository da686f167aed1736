/*
 * Runs batches through redaction with scripted answers and checks the state recorded for each
 * item, the copies in the "out" folder and the calls the service received. Videos go through a job
 * that is created, asked for its status and downloaded, while other files are sent to the redact
 * call in groups. A group's results are matched to its files by position, so some tests strain
 * that match with too few results or a file removed between groups. Answers are scripted before
 * the run that needs them.
 */
#include <gtest/gtest.h>

#include "batch_testing.hpp"

using namespace narv;
using namespace narv::core;
using namespace narv::core::testing;
using api::JobStatus;

namespace {

class RedactionStep : public BatchTest {
 protected:
  // Scripts one whole job: created, found done at the first status call, then downloaded. Each
  // answer serves one call, so a test that sends a second video has to call this again.
  void script_video_job() {
    service->answer<Op::create_video_job>(video_job(JobStatus::Uploading, 1, 1024, 1));
    service->answer<Op::video_job>(video_job(JobStatus::Done, 1, 1024, 1));
    service->answer<Op::video_job_result>(std::string("redacted video"));
  }
  const OpResult::PiiRedact& redacted(const BatchState& state, std::size_t item) {
    return result_of<OpResult::PiiRedact>(op_state(state, item, Operation::PiiRedact));
  }
};

TEST_F(RedactionStep, VideosGoToJobsFirstThenTheOtherFilesInGroups) {
  BatchOptions options;
  options.faces = true;
  options.audio_mode = api::AudioMode::Mute;
  options.include_words = {"Ada"};
  batch->set_options(options);
  // The video stands second in the list, so the order of calls checked below can't come from the
  // order of the files.
  prepare({file("report.pdf"), file("clip.mp4", "video"), file("notes.txt")}, {Operation::PiiRedact});
  script_video_job();
  auto pdf = redaction("redacted pdf", 4);
  pdf.transcript_vtt = "WEBVTT";
  service->answer<Op::redact>(std::vector{pdf});
  auto state = run();

  // Just the two calls that start the work are kept; status calls and downloads would blur the
  // order.
  std::vector<Op> order;
  for (const auto& call : service->calls())
    if (call.op == Op::create_video_job || call.op == Op::redact) order.push_back(call.op);
  EXPECT_EQ(order, (std::vector<Op>{Op::create_video_job, Op::redact}));
  // The group holds the PDF alone: notes.txt was skipped and took no place in it.
  EXPECT_EQ(group_sizes(Op::redact), std::vector<std::size_t>{1});
  EXPECT_EQ(
      json::dump(service->calls(Op::create_video_job)[0].arguments().find("options")->to_json()),
      R"({"audio":"mute","category_group":"common_pii","exclude_words":[],"faces":true,"image_style":"solid","include_words":["Ada"]})");

  const auto& text = op_state(state, 2, Operation::PiiRedact);
  EXPECT_EQ(text.status, Status::Skipped);
  EXPECT_EQ(message_of(text), "The narv can't chew this file type");

  auto doc = redacted(state, 0);
  EXPECT_EQ(doc.file, folder / "out" / "report_redacted.pdf");
  EXPECT_EQ(read_text(doc.file), "redacted pdf");
  EXPECT_EQ(doc.count, 4);
  EXPECT_EQ(doc.captions, "WEBVTT");
  // Muting and covering faces were both asked for, but a PDF records neither. These fields tell
  // what was applied to this kind of file, not what the options said.
  EXPECT_EQ(doc.audio, std::nullopt);
  EXPECT_FALSE(doc.is_video);
  EXPECT_FALSE(doc.faces_covered);

  auto video = redacted(state, 1);
  EXPECT_EQ(video.file, folder / "out" / "clip_redacted.mp4");
  EXPECT_EQ(read_text(video.file), "redacted video");
  // The job gives no number of redactions, so the count stays empty rather than claiming zero.
  EXPECT_EQ(video.count, std::nullopt);
  EXPECT_EQ(video.audio, api::AudioMode::Mute);
  EXPECT_TRUE(video.is_video);
  EXPECT_TRUE(video.faces_covered);
  EXPECT_EQ(state.items[1].duration, 2.0);

  // The video's progress reached the pages as the running state's message.
  std::vector<std::string> messages;
  for (const auto& s : published()) {
    // A snapshot with fewer than two items has no items[1] to read.
    if (s.items.size() < 2) continue;
    const auto& ops = s.items[1].ops;
    auto it = ops.find(Operation::PiiRedact);
    // Several snapshots in a row can carry the same message, so a message is kept when it differs
    // from the last one kept.
    if (it != ops.end() && it->second.status == Status::Running && it->second.message &&
        (messages.empty() || messages.back() != *it->second.message))
      messages.push_back(*it->second.message);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Measuring the video…", "Uploading… 100%", "Ready", "Downloading… 100%"}));
}

TEST_F(RedactionStep, AVideoIsMeasuredOnceAndOneWithoutALengthGetsNoJob) {
  prepare({file("clip.mp4", "video")}, {Operation::PiiRedact});
  probe_answer = std::nullopt;
  auto state = run();
  EXPECT_EQ(message_of(op_state(state, 0, Operation::PiiRedact)),
            "The narv couldn't read this video's length (MP4 works best)");
  EXPECT_EQ(service->count(Op::create_video_job), 0u);

  // From here the probe finds a length. The failed attempt above didn't settle the matter, so the
  // next run measures again.
  probe_answer = 7.5;
  script_video_job();
  run();
  script_video_job();
  state = run();
  // Three runs make two probes: the first found no length, the second found 7.5, and the third
  // used the value kept on the item.
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(state.items[0].duration, 7.5);
  EXPECT_EQ(service->count(Op::create_video_job), 2u);
  // The job before this one already took clip_redacted.mp4, so the second copy is numbered.
  EXPECT_EQ(redacted(state, 0).file, folder / "out" / "clip_redacted 2.mp4");
}

TEST_F(RedactionStep, AFailedJobIsRecordedOnItsVideoAlone) {
  prepare({file("a.mp4", "video"), file("report.pdf")}, {Operation::PiiRedact});
  auto failed = video_job(JobStatus::Failed, 1, 1024, 1);
  failed.error = "The video has no frames";
  service->answer<Op::create_video_job>(video_job(JobStatus::Uploading, 1, 1024, 1));
  // The call itself succeeds and the failure sits in the job's status. The job's error text
  // becomes the item's message unchanged, and the PDF after it is still redacted.
  service->answer<Op::video_job>(failed);
  service->answer<Op::redact>(std::vector{redaction("pdf")});
  auto state = run();
  EXPECT_EQ(message_of(op_state(state, 0, Operation::PiiRedact)), "The video has no frames");
  EXPECT_EQ(op_state(state, 1, Operation::PiiRedact).status, Status::Done);
}

TEST_F(RedactionStep, EachFileOfAGroupIsRecordedFromTheResultAtItsPosition) {
  BatchOptions options;
  options.faces = true;
  batch->set_options(options);
  std::filesystem::create_directories(folder / "out");
  // The plain name is taken before the run, so the new copy has to become "report_redacted 2.pdf"
  // and leave this one as it is.
  write_text(folder / "out" / "report_redacted.pdf", "an earlier copy");
  prepare({file("report.pdf"), file("face.png"), file("talk.mp3"), file("none.pdf"), file("bad.pdf"),
           file("refused.pdf"), file("missing.pdf")},
          {Operation::PiiRedact});
  api::RedactionResult no_content;
  no_content.success = true;
  auto bad_base64 = redaction("x");
  bad_base64.redacted_content = "not base64!";
  api::RedactionResult refused;
  refused.error = "Password protected";
  // Six results for seven files: missing.pdf has nothing at its position and has to fail by
  // itself, without shifting the results of the others.
  service->answer<Op::redact>(
      std::vector{redaction("r"), redaction("f"), redaction("t"), no_content, bad_base64, refused});
  auto state = run();

  EXPECT_EQ(redacted(state, 0).file, folder / "out" / "report_redacted 2.pdf");
  EXPECT_EQ(read_text(folder / "out" / "report_redacted.pdf"), "an earlier copy");
  EXPECT_TRUE(redacted(state, 1).faces_covered);
  EXPECT_EQ(redacted(state, 1).audio, std::nullopt);
  EXPECT_FALSE(redacted(state, 0).faces_covered);
  // No audio mode was set, so the sound file shows the default one, Bleep. A file with sound is
  // not thereby a video.
  EXPECT_EQ(redacted(state, 2).audio, api::AudioMode::Bleep);
  EXPECT_FALSE(redacted(state, 2).is_video);
  // A success without content, content that can't be decoded and a result that never came all end
  // in the same general words. The service's own error is passed on when there is one, as for
  // refused.pdf.
  EXPECT_EQ(message_of(op_state(state, 3, Operation::PiiRedact)), "Redaction failed");
  EXPECT_EQ(message_of(op_state(state, 4, Operation::PiiRedact)), "Redaction failed");
  EXPECT_EQ(message_of(op_state(state, 5, Operation::PiiRedact)), "Password protected");
  EXPECT_EQ(message_of(op_state(state, 6, Operation::PiiRedact)), "Redaction failed");
}

TEST_F(RedactionStep, ACopyThatCannotBeSavedIsAnErrorOfThatFile) {
  write_text(folder / "out", "a file where the folder should be");
  prepare({file("report.pdf")}, {Operation::PiiRedact});
  service->answer<Op::redact>(std::vector{redaction("r")});
  auto state = run();
  // The system's own words follow: "File exists" or "Not a directory", as the library finds it.
  EXPECT_TRUE(message_of(op_state(state, 0, Operation::PiiRedact)).starts_with("Couldn't save the redacted copy: "));
  // The fixed words with their last space are 33 characters long, so a size above 34 proves that a
  // reason follows them.
  EXPECT_GT(message_of(op_state(state, 0, Operation::PiiRedact)).size(), 34u);
  EXPECT_FALSE(op_state(state, 0, Operation::PiiRedact).result.has_value());
}

TEST_F(RedactionStep, TheFolderOfRedactedCopiesIsMadeOwnerOnly) {
  for (const std::string name : {"report.pdf", "clip.mp4"}) {
    SCOPED_TRACE(name);
    // Removed for each name, so that the document's way and the video's way must each make the
    // folder themselves.
    std::filesystem::remove_all(folder / "out");
    prepare({file(name, "content")}, {Operation::PiiRedact});
    script_video_job();
    service->answer<Op::redact>(std::vector{redaction("r")});
    auto state = run();
    // Empties the batch so the next name starts without this file. The checks below read the state
    // taken before.
    batch->clear();
    ASSERT_EQ(op_state(state, 0, Operation::PiiRedact).status, Status::Done);
    EXPECT_EQ(std::filesystem::status(folder / "out").permissions(), std::filesystem::perms::owner_all);
  }
}

TEST_F(RedactionStep, AVideoWhoseCopyHasNoFolderIsAnErrorBeforeItsJob) {
  write_text(folder / "out", "a file where the folder should be");
  prepare({file("clip.mp4", "video")}, {Operation::PiiRedact});
  auto state = run();
  // The folder is made before the job is created, so no upload is spent on a copy that has nowhere
  // to go. The message is the system's reason alone, without the words a document gets.
  EXPECT_EQ(message_of(op_state(state, 0, Operation::PiiRedact)), "Not a directory");
  EXPECT_EQ(service->count(Op::create_video_job), 0u);
}

TEST_F(RedactionStep, ACopyGoesToTheFileActuallySentWhenOneIsRemovedMidRun) {
  // Twelve files are sent as groups of up to ten. f10 is removed while the first group is out, so
  // the second group is f11 alone, and its copy must be named after f11 and not after the file
  // that used to stand at position 10.
  prepare(numbered_files(12), {Operation::PiiRedact});
  remove_during_first(Op::redact, {10});
  service->answer<Op::redact>(std::vector<api::RedactionResult>(10, redaction("first group")));
  service->answer<Op::redact>(std::vector{redaction("copy of f11")});
  auto state = run();
  ASSERT_EQ(state.items.size(), 11u);
  // The removal moved f11 from index 11 to index 10.
  auto copy = redacted(state, 10).file;
  EXPECT_EQ(copy.filename(), "f11_redacted.pdf");
  EXPECT_EQ(read_text(copy), "copy of f11");
  EXPECT_FALSE(std::filesystem::exists(folder / "out" / "f10_redacted.pdf"));
}

}  // namespace
