/*
 * Sends files through a QuickRunner with a scripted service and checks what a run leaves behind:
 * files in the destination, a QuickResult with its summary line, and one call of the finished
 * callback. The fixture's callback notes how many items it was given and records them in a
 * history, so tests can see both that it was called and what it was told. Service answers are
 * scripted before the run that uses them. The batch's working copies and the saved results have
 * separate folders, and each of the two can force a numbered name.
 */
#include "narv/core/quick_run.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "batch_testing.hpp"

using namespace narv;
using namespace narv::core;
using namespace narv::core::testing;

namespace {

class QuickRun : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: the folder has to come before the
  // paths built from it, and the service and working path before the runner that takes them.
  std::shared_ptr<FakeNarvService> service = std::make_shared<FakeNarvService>();
  TempFolder folder;
  std::filesystem::path working = folder / "working";
  std::filesystem::path destination = folder / "dest";
  std::vector<std::size_t> finished;
  History history = History::open(folder / "history.json");
  QuickRunner runner{service, working,
                     std::make_shared<VideoJobRunner>(service, std::make_shared<runtime::RecordingSleeper>()),
                     [](const std::filesystem::path&, std::stop_token) { return std::optional<double>(2.0); },
                     [this](const std::vector<BatchItem>& items, const SavedFiles& saved) {
                       // The callback reaches these members through the captured fixture. Both are
                       // declared before the runner, so they exist before it and outlive it.
                       finished.push_back(items.size());
                       history.record(items, platform::utc_now(), saved);
                     }};

  // Writing the same name again reuses the same path, which is how a test runs one file twice.
  std::filesystem::path source(const std::string& name) {
    auto path = folder / name;
    write_text(path, "source of " + name);
    return path;
  }
  QuickResult run(const std::vector<std::filesystem::path>& files, OperationSet ops, RunOptions options = {}) {
    return runner.run(files, ops, options, destination);
  }
  std::vector<std::string> names(const QuickResult& r) {
    std::vector<std::string> out;
    for (const auto& p : r.written) {
      // Checked here so that every test comparing names also proves that the files lie directly in
      // the destination and not in a subfolder or the working folder.
      EXPECT_EQ(p.parent_path(), destination);
      out.push_back(p.filename().string());
    }
    return out;
  }
};

TEST_F(QuickRun, AFileNoOperationTakesIsOneSkippedLineAndNothingRuns) {
  auto result = run({source("notes.md")}, {Operation::PiiRedact});
  EXPECT_EQ(result.skipped, std::vector<std::string>{"notes.md: Redact: The narv can't chew this file type"});
  EXPECT_TRUE(result.written.empty());
  // A skipped file stays in the result as an item without any operation state, so the callback
  // still counts one item.
  EXPECT_TRUE(result.items.at(0).ops.empty());
  // With nothing saved, linked or failed, the summary is the first skipped line itself and not a
  // count.
  EXPECT_EQ(quick_run::summary(result), "notes.md: Redact: The narv can't chew this file type");
  EXPECT_EQ(finished, std::vector<std::size_t>{1});
}

TEST_F(QuickRun, CopiesTheRedactedFileAndListsWhatWasSkipped) {
  // One result is enough for two files, because notes.md is skipped and never takes a place in the
  // group.
  service->answer<Op::redact>(std::vector{redaction("%PDF redacted")});
  auto result = run({source("notes.md"), source("scan.pdf")}, {Operation::PiiRedact});
  EXPECT_EQ(result.skipped, std::vector<std::string>{"notes.md: Redact: The narv can't chew this file type"});
  EXPECT_EQ(names(result), std::vector<std::string>{"scan_redacted.pdf"});
  EXPECT_EQ(read_text(destination / "scan_redacted.pdf"), "%PDF redacted");
  // As soon as something was saved, skipped files shrink to a number; their reasons remain in
  // result.skipped.
  EXPECT_EQ(quick_run::summary(result), "1 file saved, 1 skipped");
}

TEST_F(QuickRun, WritesEachTextResultByteForByteAndNumbersTakenNames) {
  auto text = text_result({"# Report", "Ada wrote it."});
  text.summary = "A short report.";
  auto pii = pii_result({entity("person", "Ada"), entity("email", "ada@example.org")});
  // Faces have no text to list, so the report gives their number: three default-made faces become
  // "- Faces: 3".
  pii.faces = std::vector<api::DetectedFace>(3);
  RunOptions options;
  options.summary_length = api::SummaryLength::Long;
  // The second round finds all three names taken. The number goes after the stem and before the
  // whole ending, so report.summary.md is followed by "report 2.summary.md", not "report.summary
  // 2.md".
  for (int round = 0; round < 2; ++round) {
    // One extract answer carries both the text and the summary, and so feeds Extract and Summarise
    // together.
    service->answer<Op::extract>(std::vector{text});
    service->answer<Op::detect_pii>(std::vector{pii});
    auto result = run({source("report.pdf")}, {Operation::Extract, Operation::Summarise, Operation::PiiDetect},
                      options);
    auto suffix = round == 0 ? std::string() : std::string(" 2");
    EXPECT_EQ(names(result), (std::vector<std::string>{"report" + suffix + ".md", "report" + suffix + ".summary.md",
                                                       "report" + suffix + ".pii.md"}));
    EXPECT_EQ(quick_run::summary(result), "3 files saved");
  }
  // Pieces of text are joined by a blank line, and no newline is added at the end.
  EXPECT_EQ(read_text(destination / "report.md"), "# Report\n\nAda wrote it.");
  EXPECT_EQ(read_text(destination / "report 2.summary.md"), "A short report.");
  EXPECT_EQ(read_text(destination / "report.pii.md"),
            "# Personal data in report.pdf\n\n- person: Ada\n- email: ada@example.org\n- Faces: 3\n");
  // A quick run never combines summaries, and its summaries have the run's length.
  EXPECT_EQ(service->count(Op::combine_summaries), 0u);
  EXPECT_EQ(service->calls(Op::extract)[0].arguments().find("options")->find("summary_length")->string(), "long");
}

TEST_F(QuickRun, ChunkListsAndPersonalDataListsHaveTheirExactForms) {
  // The middle chunk has no context, so its object leaves the key out instead of writing null. The
  // index still counts every chunk.
  OpResult::Chunk chunks{{"one", "two", "three"},
                         std::vector<std::optional<std::string>>{"first", std::nullopt, "third"}};
  EXPECT_EQ(quick_run::chunk_list(chunks),
            "[\n  {\n    \"context\": \"first\",\n    \"index\": 0,\n    \"text\": \"one\"\n  },\n"
            "  {\n    \"index\": 1,\n    \"text\": \"two\"\n  },\n"
            "  {\n    \"context\": \"third\",\n    \"index\": 2,\n    \"text\": \"three\"\n  }\n]");
  // Two chunks but one context: a chunk beyond the end of the context list is written as if it had
  // none.
  EXPECT_EQ(quick_run::chunk_list(OpResult::Chunk{{"a", "b"}, std::vector<std::optional<std::string>>{"only a"}}),
            "[\n  {\n    \"context\": \"only a\",\n    \"index\": 0,\n    \"text\": \"a\"\n  },\n"
            "  {\n    \"index\": 1,\n    \"text\": \"b\"\n  }\n]");
  EXPECT_EQ(quick_run::chunk_list(OpResult::Chunk{}), "[]");
  EXPECT_EQ(quick_run::pii_list("a.pdf", OpResult::PiiDetect{}), "# Personal data in a.pdf\n\nNone found.\n");
  // A zero as the second member reads the same as a default PiiDetect: no line about faces is
  // written, and the list says that none were found.
  EXPECT_EQ(quick_run::pii_list("a.pdf", OpResult::PiiDetect{{}, 0}), "# Personal data in a.pdf\n\nNone found.\n");

  auto text = text_result({"one", "two"});
  text.chunk_contexts = std::vector<std::optional<std::string>>{"c1", std::nullopt};
  // Chunk is fed by the extract call as well, with the contexts carried beside the pieces they
  // belong to.
  service->answer<Op::extract>(std::vector{text});
  auto result = run({source("memo.txt")}, {Operation::Chunk});
  EXPECT_EQ(names(result), std::vector<std::string>{"memo.chunks.json"});
  EXPECT_EQ(read_text(destination / "memo.chunks.json"),
            "[\n  {\n    \"context\": \"c1\",\n    \"index\": 0,\n    \"text\": \"one\"\n  },\n"
            "  {\n    \"index\": 1,\n    \"text\": \"two\"\n  }\n]");
}

TEST_F(QuickRun, ARedactedVideoBringsItsCaptionsAndKeepsTheNameItWasGiven) {
  auto job = video_job(api::JobStatus::Uploading, 1, 1024, 1);
  // Defaults are used here because the video is run twice, and each call has to be answered in
  // both runs.
  service->answer_default<Op::create_video_job>(job);
  job.status = api::JobStatus::Done;
  job.has_captions = true;
  service->answer_default<Op::video_job>(job);
  service->answer_default<Op::video_job_result>(std::string("redacted video"));
  service->answer_default<Op::video_job_captions>(std::string("WEBVTT\n\n00:01.000 --> 00:02.000\nHello\n"));
  std::filesystem::create_directories(working);
  // The name is taken in the working folder, not in the destination. The copy is numbered there
  // and keeps that name when it is saved, although clip_redacted.mp4 is still free in the
  // destination.
  write_text(working / "clip_redacted.mp4", "an earlier run");

  auto result = run({source("clip.mp4")}, {Operation::PiiRedact});
  // The captions are numbered on their own: clip_redacted.vtt is free, so it doesn't follow the
  // video's 2.
  EXPECT_EQ(names(result), (std::vector<std::string>{"clip_redacted 2.mp4", "clip_redacted.vtt"}));
  EXPECT_EQ(read_text(destination / "clip_redacted 2.mp4"), "redacted video");
  EXPECT_EQ(read_text(destination / "clip_redacted.vtt"), "WEBVTT\n\n00:01.000 --> 00:02.000\nHello\n");

  result = run({source("clip.mp4")}, {Operation::PiiRedact});
  // Video and captions each move on from their own last number, to 3 and 2.
  EXPECT_EQ(names(result), (std::vector<std::string>{"clip_redacted 3.mp4", "clip_redacted 2.vtt"}));
}

TEST_F(QuickRun, LinksFailuresAndAFolderThatCannotBeMade) {
  service->answer<Op::create_share>(link("https://narv.example/s/1"));
  // The two answers are used in order: a.pdf is stored and gets the one scripted link, b.pdf fails
  // as offline before a link is asked for.
  service->answer<Op::store_document>(stored("d1")).answer<Op::store_document>(api::NarvError::offline());
  // A plain file stands where the destination folder would go. A run that only makes links has
  // nothing to save, so this adds no failure of its own.
  write_text(destination, "a file, not a folder");
  auto result = run({source("a.pdf"), source("b.pdf")}, {Operation::Share});
  EXPECT_EQ(result.links, std::vector<std::string>{"https://narv.example/s/1"});
  EXPECT_EQ(result.failures,
            std::vector<std::string>{"b.pdf: Share: " + std::string(api::NarvError::offline().what())});
  EXPECT_TRUE(result.written.empty());
  EXPECT_EQ(quick_run::summary(result), "1 link copied, 1 failed");

  // Even a run without files calls the callback, with zero items, which is the 0 after the 2 in
  // finished.
  auto none = run({}, {Operation::Extract});
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(quick_run::summary(none), "Nothing to do");
  EXPECT_EQ(finished, (std::vector<std::size_t>{2, 0}));
}

// The history shows where a run's results went: the files written into the destination for each
// file, not the batch's own working copies.
TEST_F(QuickRun, TheHistoryOfARunListsTheFilesItSavedForEachFile) {
  auto text = text_result({"# Report"});
  text.summary = "Short.";
  service->answer<Op::extract>(std::vector{text});
  run({source("report.pdf")}, {Operation::Extract, Operation::Summarise});
  service->answer<Op::redact>(std::vector{redaction("%PDF redacted")});
  run({source("scan.pdf"), source("notes.md")}, {Operation::PiiRedact});
  service->answer<Op::extract>(api::NarvError::offline());
  run({source("lost.pdf")}, {Operation::Extract});

  std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> recorded;
  for (const auto& e : history.entries) recorded.emplace_back(e.filename, e.outputs);
  // The latest run comes first. lost.pdf failed and is kept with no outputs, while notes.md, which
  // was merely skipped, has no entry at all.
  EXPECT_EQ(recorded,
            (decltype(recorded){{"lost.pdf", {}},
                                {"scan.pdf", {destination / "scan_redacted.pdf"}},
                                {"report.pdf", {destination / "report.md", destination / "report.summary.md"}}}));
}

// The redaction went through at the service: losing its output is a failure of that file.
TEST_F(QuickRun, AnOutputThatCannotBeWrittenIsTheFilesFailure) {
  service->answer<Op::redact>(std::vector{redaction("%PDF redacted")});
  write_text(destination, "a file, not a folder");
  auto result = run({source("scan.pdf")}, {Operation::PiiRedact});
  EXPECT_TRUE(result.written.empty());
  // The line is put together from the file's name, the operation and the message, which ends in
  // the system's reason for a path that leads through a plain file.
  EXPECT_EQ(result.failures, std::vector<std::string>{"scan.pdf: Redact: Couldn't save the result: Not a directory"});
  EXPECT_EQ(quick_run::summary(result), "1 failed");
}

// Nothing waits for a writer that never comes: a FIFO fails at once, a video one before ffprobe.
TEST_F(QuickRun, AFifoGivenAsAFileFailsAtOnce) {
  // Opening a FIFO for reading normally blocks until someone opens it for writing. One name takes
  // the way of documents and the other that of videos, so both are covered.
  for (const char* name : {"pipe.pdf", "pipe.mp4"}) {
    ASSERT_EQ(::mkfifo((folder / name).c_str(), 0600), 0);
  }
  auto result = run({folder / "pipe.pdf", folder / "pipe.mp4"}, {Operation::PiiRedact});
  EXPECT_EQ(result.failures,
            (std::vector<std::string>{"pipe.pdf: Redact: Couldn't read pipe.pdf: Not a regular file",
                                      "pipe.mp4: Redact: Couldn't read pipe.mp4: Not a regular file"}));
  // Without a call of either kind, both files must have been turned away before anything was sent.
  EXPECT_EQ(service->calls(Op::redact).size(), 0u);
  EXPECT_EQ(service->calls(Op::create_video_job).size(), 0u);
}

TEST_F(QuickRun, AFailingFinishedCallbackStillGivesTheResult) {
  QuickRunner failing{
      service, working, std::make_shared<VideoJobRunner>(service, std::make_shared<runtime::RecordingSleeper>()),
      [](const std::filesystem::path&, std::stop_token) { return std::optional<double>(); },
      [](const std::vector<BatchItem>&, const SavedFiles&) { throw std::runtime_error("the history is gone"); }};
  service->answer<Op::extract>(std::vector{text_result({"text"})});
  QuickResult result;
  // The callback throws after the results are saved, so its exception must not cost the caller the
  // list of files already written.
  EXPECT_NO_THROW(result = failing.run({source("a.pdf")}, {Operation::Extract}, {}, destination));
  ASSERT_EQ(result.items.size(), 1u);
  EXPECT_EQ(names(result), std::vector<std::string>{"a.md"});
}

TEST_F(QuickRun, AStoppedRunDoesNotReachTheHistory) {
  int recorded = 0;
  QuickRunner counting{service, working,
                       std::make_shared<VideoJobRunner>(service, std::make_shared<runtime::RecordingSleeper>()),
                       [](const std::filesystem::path&, std::stop_token) { return std::optional<double>(); },
                       [&](const std::vector<BatchItem>&, const SavedFiles&) { ++recorded; }};
  std::stop_source stopped;
  // The stop is requested before the run begins, so its token is already set at the first look.
  stopped.request_stop();
  counting.run({source("a.pdf")}, {Operation::Extract}, {}, destination, stopped.get_token());
  EXPECT_EQ(recorded, 0);
  counting.run({source("a.pdf")}, {Operation::Extract}, {}, destination);
  // The same runner does call back when no stop is requested, so the zero above came from the
  // token and not from the callback.
  EXPECT_EQ(recorded, 1);
}

TEST(QuickRunSummary, CountsWhatWasWrittenCopiedFailedAndSkipped) {
  struct Case {
    std::size_t written, links, failures;
    std::vector<std::string> skipped;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {1, 0, 0, {}, "1 file saved"},
      {3, 0, 0, {}, "3 files saved"},
      {0, 1, 0, {}, "1 link copied"},
      {0, 2, 0, {}, "2 links copied"},
      {2, 1, 1, {"a", "b"}, "2 files saved, 1 link copied, 1 failed, 2 skipped"},
      {0, 0, 1, {"a.md: Share: skipped"}, "1 failed, 1 skipped"},
      {0, 0, 0, {"first line", "second line"}, "first line"},
      {0, 0, 0, {}, "Nothing to do"},
  };
  for (const auto& c : cases) {
    QuickResult r;
    // Only the sizes of these three lists count, so default-made elements will do. The skipped
    // lines need real text, since the first of them can become the whole summary. Parts that count
    // zero are left out, and "Nothing to do" remains when all four lists are empty.
    r.written.resize(c.written);
    r.links.resize(c.links);
    r.failures.resize(c.failures);
    r.skipped = c.skipped;
    EXPECT_EQ(quick_run::summary(r), c.summary);
  }
  EXPECT_EQ(quick_run::stem("report.pdf"), "report");
  // Just the last ending is cut off, so a.b.c gives a.b. A name whose single dot comes first, like
  // .env, has no ending and stays whole.
  EXPECT_EQ(quick_run::stem("a.b.c"), "a.b");
  EXPECT_EQ(quick_run::stem(".env"), ".env");
  EXPECT_EQ(quick_run::stem("README"), "README");
}

}  // namespace
