/*
 * Drives VideoJobRunner against a scripted fake service and a sleeper that records waits instead
 * of spending them. A full run creates a job, uploads the video in parts, starts the job, polls
 * its status, then downloads the result and any captions. The tests script the service's answers
 * first, then run, then check the requests made, the waits, the progress texts and the files on
 * disk. Scripted answers are used up in order, one per call, before any default, so their order
 * within an operation matters. Failures are compared by message text.
 */
#include "narv/core/video_jobs.hpp"

#include <gtest/gtest.h>

#include "batch_testing.hpp"

using namespace narv;
using namespace narv::core;
using namespace narv::core::testing;
using api::JobStatus;
using std::chrono::seconds;

namespace {

// A finished job with no upload parts. With the default of no result parts it suits only an empty
// video, since a run refuses an empty result for a video that had bytes.
api::VideoJob done_job(std::int64_t result_parts = 0) { return video_job(JobStatus::Done, 0, 4, result_parts); }

std::vector<seconds> waits_of(const runtime::RecordingSleeper& sleeper) {
  std::vector<seconds> out;
  for (auto d : sleeper.waits()) out.push_back(std::chrono::duration_cast<seconds>(d));
  return out;
}

// The runner shares the service and sleeper with the test, which scripts and inspects them.
// Members are initialised in declaration order, so both must stay above the runner that is built
// from them.
class VideoJobs : public ::testing::Test {
 protected:
  std::shared_ptr<FakeNarvService> service = std::make_shared<FakeNarvService>();
  std::shared_ptr<runtime::RecordingSleeper> sleeper = std::make_shared<runtime::RecordingSleeper>();
  VideoJobRunner runner{service, sleeper};
  TempFolder folder;
  std::vector<std::string> reports;

  // Writes a real file, because the runner reads the video from its path, and declares the size
  // actually written.
  api::FileUpload video(const std::string& bytes, const std::string& name = "clip.mp4") {
    auto path = folder / name;
    write_text(path, bytes);
    return api::FileUpload{path, name, "video/mp4", bytes.size()};
  }

  // Reports pile up over every run of one test, so a test that looks at a later run's texts has to
  // clear them first.
  VideoJobOutcome run(const api::FileUpload& file) {
    return runner.run(file, 2.0, {}, folder / "out", [&](const std::string& t) { reports.push_back(t); });
  }

  // Gives the message of the failure, or "(no failure)" when the run ends well.
  std::string failure(const api::FileUpload& file) {
    return failure_of([&] { run(file); });
  }

  // Another service and runner, for cases that need a clean script.
  struct Fresh {
    // Kept beside the runner so that a test can script answers before the run and count calls
    // after it.
    std::shared_ptr<FakeNarvService> service;
    VideoJobRunner runner;
    std::string failure(const api::FileUpload& file, const std::filesystem::path& out) const {
      return failure_of([&] { runner.run(file, 1, {}, out, [](const std::string&) {}); });
    }
  };
  // The service is new but the sleeper is the fixture's, so waits of fresh runners join the same
  // record. Check the fixture's waits before using one.
  Fresh fresh() {
    auto s = std::make_shared<FakeNarvService>();
    return Fresh{s, VideoJobRunner(s, sleeper)};
  }
};

TEST_F(VideoJobs, CarriesAVideoThroughItsJobAndReportsEveryStep) {
  auto file = video("0123456789");
  // Ten bytes in three parts of four are sent as 4, 4 and 2 bytes, which gives the 33%, 67% and
  // 100% reports.
  service->answer<Op::create_video_job>(video_job(JobStatus::Uploading, 3, 4));
  auto queued = video_job(JobStatus::Queued);
  queued.queue_position = 2;
  auto running = video_job(JobStatus::Running);
  running.progress = 0.5;
  auto done = done_job(2);
  done.has_captions = true;
  // One answer per status request: queued, running, done. Each yields one of the three middle
  // reports.
  service->answer<Op::video_job>(queued).answer<Op::video_job>(running).answer<Op::video_job>(done);
  service->answer<Op::video_job_result>(std::string("red")).answer<Op::video_job_result>(std::string("acted"));
  service->answer<Op::video_job_captions>(std::string("WEBVTT\n"));

  auto outcome = run(file);

  EXPECT_EQ(outcome.path, folder / "out" / "clip_redacted.mp4");
  // The two result parts, "red" and "acted", are joined in the order they were fetched.
  EXPECT_EQ(read_text(outcome.path), "redacted");
  EXPECT_EQ(outcome.captions, "WEBVTT\n");
  EXPECT_EQ(outcome.job.status, JobStatus::Done);
  EXPECT_EQ(reports,
            (std::vector<std::string>{"Uploading… 33%", "Uploading… 67%", "Uploading… 100%", "In the queue (2 ahead)",
                                      "Working on it… 50%", "Ready", "Downloading… 50%", "Downloading… 100%"}));
  auto parts = service->calls(Op::upload_job_part);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].data, "0123");
  EXPECT_EQ(parts[1].data, "4567");
  EXPECT_EQ(parts[2].data, "89");
  // Part numbers start at 0, so the third part is number 2, and its size is what was left rather
  // than the planned four.
  EXPECT_EQ(parts[2].args, R"({"job_id":"job-1","part":2,"size":2})");
  EXPECT_EQ(service->calls(Op::create_video_job).at(0).arguments().find("size_bytes")->number_text(), "10");
  EXPECT_EQ(service->count(Op::start_video_job), 1u);
  EXPECT_EQ(service->count(Op::cancel_video_job), 0u);
  // Three status requests need two waits: none comes before the first request or after the final
  // status.
  EXPECT_EQ(waits_of(*sleeper), (std::vector<seconds>{seconds(2), seconds(3)}));
  // Nothing is left beside the result.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "out"), {}), 1);
}

// Five requests leave four gaps: 2, 3 and 5 seconds, then 5 again because the list of intervals
// has run out.
TEST_F(VideoJobs, StatusWaitsGrowThenStayAtTheLastInterval) {
  service->answer<Op::video_job>(video_job(JobStatus::Queued))
      .answer<Op::video_job>(video_job(JobStatus::Queued))
      .answer<Op::video_job>(video_job(JobStatus::Running))
      .answer<Op::video_job>(video_job(JobStatus::Running))
      .answer<Op::video_job>(done_job());
  std::vector<std::string> seen;
  // The callback gets each status, the final one included, hence five texts for five requests.
  auto job = runner.follow("job-1", [&](const api::VideoJob& j) { seen.push_back(j.describe()); });
  EXPECT_EQ(job.status, JobStatus::Done);
  EXPECT_EQ(waits_of(*sleeper), (std::vector<seconds>{seconds(2), seconds(3), seconds(5), seconds(5)}));
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.back(), "Ready");
}

TEST_F(VideoJobs, RetriesOnlyUnreachableServiceAndServerFailures) {
  // The calls column counts the first attempt too, so two failures followed by success make three
  // calls.
  struct Case {
    std::string name;
    std::vector<NarvError> failures;  // before the call succeeds (if it still may)
    std::vector<seconds> waits;
    std::size_t calls;
    bool succeeds;
  };
  // Four 503s use up the first attempt and three retries, with waits of 1, 2 and 4 seconds between
  // them. The fourth failure is passed on without another wait.
  auto e503 = NarvError::from_status(503, "");
  const std::vector<Case> cases = {
      {"two 503s then success", {e503, e503}, {seconds(1), seconds(2)}, 3, true},
      {"unreachable twice", {NarvError::offline(), NarvError::offline()}, {seconds(1), seconds(2)}, 3, true},
      {"four 503s", {e503, e503, e503, e503}, {seconds(1), seconds(2), seconds(4)}, 4, false},
      {"a 404", {NarvError::from_status(404, "")}, {}, 1, false},
      {"a 429", {NarvError::from_status(429, "")}, {}, 1, false},
      {"signed out", {NarvError::signed_out()}, {}, 1, false},
      {"unreadable", {NarvError::bad_answer("bad")}, {}, 1, false},
  };
  for (const auto& c : cases) {
    // Rows that fail leave answers unused, so each row gets its own service. A shared one would
    // hand those leftovers to the next row.
    auto fake = std::make_shared<FakeNarvService>();
    auto sleep = std::make_shared<runtime::RecordingSleeper>();
    VideoJobRunner r(fake, sleep);
    for (const auto& f : c.failures) fake->answer<Op::video_job>(f);
    // Finished at the first successful answer, so no polling interval mixes with the retry waits
    // being checked.
    fake->answer<Op::video_job>(done_job());
    std::string failed;
    try {
      r.follow("job-1", [](const api::VideoJob&) {});
    } catch (const NarvError& e) {
      // An empty string afterwards means success, which works because each failure here is
      // expected to carry a message.
      failed = e.what();
    }
    EXPECT_EQ(failed.empty(), c.succeeds) << c.name;
    // After several attempts the caller sees the last failure itself, not a general message about
    // retries.
    if (!c.succeeds) {
      EXPECT_EQ(failed, c.failures.back().what()) << c.name;
    }
    EXPECT_EQ(fake->count(Op::video_job), c.calls) << c.name;
    EXPECT_EQ(waits_of(*sleep), c.waits) << c.name;
  }
}

TEST_F(VideoJobs, AFailedUploadOrStartCancelsTheJobOnce) {
  auto e503 = NarvError::from_status(503, "");
  {
    SCOPED_TRACE("a part refused for good after its retries");
    service->answer<Op::create_video_job>(video_job(JobStatus::Uploading, 2, 4));
    // Enough refusals to exhaust the first part's attempts. The four upload calls counted below
    // are all for that part, so the second part was never tried.
    for (int i = 0; i < 4; ++i) service->answer<Op::upload_job_part>(e503);
    EXPECT_EQ(failure(video("0123456")), e503.what());
    EXPECT_EQ(service->count(Op::upload_job_part), 4u);
    EXPECT_EQ(service->count(Op::cancel_video_job), 1u);
    EXPECT_EQ(service->count(Op::start_video_job), 0u);
    // These waits are read before any fresh runner uses the same sleeper.
    EXPECT_EQ(waits_of(*sleeper), (std::vector<seconds>{seconds(1), seconds(2), seconds(4)}));
  }
  {
    SCOPED_TRACE("a part too large for the service is not retried");
    auto f = fresh();
    f.service->answer<Op::create_video_job>(video_job(JobStatus::Uploading, 1, 4));
    f.service->answer<Op::upload_job_part>(NarvError::from_status(413, ""));
    // The cancel fails as well, yet the caller must still see the 413 that caused it and not the
    // offline error.
    f.service->answer_default<Op::cancel_video_job>(NarvError::offline());  // ignored
    EXPECT_EQ(f.failure(video("0123"), folder / "out"), NarvError::from_status(413, "").what());
    EXPECT_EQ(f.service->count(Op::upload_job_part), 1u);
    EXPECT_EQ(f.service->count(Op::cancel_video_job), 1u);
  }
  {
    SCOPED_TRACE("a start that fails after every part was sent");
    auto f = fresh();
    f.service->answer<Op::create_video_job>(video_job(JobStatus::Uploading, 1, 4));
    // One 503 is enough to end the run here: unlike a part or a status request, a start is sent
    // once and not repeated.
    f.service->answer<Op::start_video_job>(e503);
    EXPECT_EQ(f.failure(video("0123"), folder / "out"), e503.what());
    EXPECT_EQ(f.service->count(Op::start_video_job), 1u);
    EXPECT_EQ(f.service->count(Op::cancel_video_job), 1u);
    EXPECT_EQ(f.service->count(Op::video_job), 0u);
  }
  {
    SCOPED_TRACE("a video that cannot be read");
    auto f = fresh();
    f.service->answer<Op::create_video_job>(video_job(JobStatus::Uploading, 1, 4));
    // The declared size of 4 fits the plan, so the run gets past that check and fails only on
    // reading the file. The message is the system's own text for ENOENT.
    api::FileUpload missing{folder / "gone.mp4", "gone.mp4", "video/mp4", 4};
    EXPECT_EQ(f.failure(missing, folder / "out"), std::error_code(ENOENT, std::generic_category()).message());
    EXPECT_EQ(f.service->count(Op::cancel_video_job), 1u);
  }
}

// A failed creation gives no job to cancel. It is also not repeated, even for a 503 that would be
// retried on a status request.
TEST_F(VideoJobs, CreationIsNotRetriedAndCancelsNothing) {
  auto e503 = NarvError::from_status(503, "");
  service->answer<Op::create_video_job>(e503);
  EXPECT_EQ(failure(video("0123")), e503.what());
  EXPECT_EQ(service->count(Op::create_video_job), 1u);
  EXPECT_EQ(service->count(Op::cancel_video_job), 0u);
  EXPECT_TRUE(sleeper->waits().empty());
}

// A plan fits when parts times part size covers the video: 3 times 4 covers 5 bytes, but 2 times 4
// does not cover 9. Covering is not enough, as the part size and the part count each have an upper
// limit too.
TEST_F(VideoJobs, AnUploadPlanThatCannotHoldTheVideoFailsBeforeSendingAnything) {
  struct Case {
    std::string name;
    std::int64_t parts, part_size;
    std::string bytes;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"three parts of four for five bytes", 3, 4, "01234", true},
      {"no parts for an empty video", 0, 0, "", true},
      {"no parts for a video", 0, 4, "0123", false},
      {"a negative part count", -1, 4, "0123", false},
      {"parts too small", 2, 4, "012345678", false},
      {"an empty part size", 3, 0, "01", false},
      {"a negative part size", 3, -4, "01", false},
      {"parts too large to hold", 1, VideoJobRunner::kMaxPartSize + 1, "01", false},
      // Part numbers travel in 32 bits: a plan of more parts than they can number would wrap.
      {"more parts than can be numbered", VideoJobRunner::kMostParts + 1, 1, "01", false},
  };
  for (const auto& c : cases) {
    auto f = fresh();
    f.service->answer<Op::create_video_job>(video_job(JobStatus::Uploading, c.parts, c.part_size));
    // A video with bytes needs at least one result part, or the run would fail later for an empty
    // result and hide whether the plan was accepted.
    f.service->answer<Op::video_job>(done_job(c.bytes.empty() ? 0 : 1));
    f.service->answer<Op::video_job_result>(std::string("redacted"));
    auto got = f.failure(video(c.bytes, "plan.mp4"), folder / "plans");
    if (c.fits) {
      EXPECT_EQ(got, "(no failure)") << c.name;
      EXPECT_EQ(f.service->count(Op::start_video_job), 1u) << c.name;
    } else {
      EXPECT_EQ(got, VideoJobRunner::kBadPlan) << c.name;
      EXPECT_EQ(f.service->count(Op::upload_job_part), 0u) << c.name;
      // The plan arrives in the answer to the creation, so the job already exists when the plan is
      // refused and has to be cancelled.
      EXPECT_EQ(f.service->count(Op::cancel_video_job), 1u) << c.name;
    }
  }
  // Three parts of four bytes for five bytes: the last part goes empty.
  auto f = fresh();
  // Calls the upload alone. The parts are "0123", "4" and an empty one, because the number of
  // parts sent follows the plan, not the bytes left.
  f.runner.upload(video("01234", "short.mp4"), video_job(JobStatus::Uploading, 3, 4), [](double) {});
  auto sent = f.service->calls(Op::upload_job_part);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].data, "");
}

// The job's own error text is used when it has one, otherwise a fixed sentence. An empty video
// keeps these runs short, with no part needed to reach the status request.
TEST_F(VideoJobs, AJobThatEndsWithoutAResultFailsWithItsReason) {
  auto failed = video_job(JobStatus::Failed);
  failed.error = "Too many faces";
  service->answer<Op::video_job>(failed);
  EXPECT_EQ(failure(video("")), "Too many faces");

  service->answer<Op::video_job>(video_job(JobStatus::Failed));
  // Without this, the last report could be one left over from the first run.
  reports.clear();
  EXPECT_EQ(failure(video("")), "The video could not be redacted.");
  EXPECT_EQ(reports.back(), "The video could not be redacted");

  // A job the service reports as cancelled fails like any other job without a result. The text
  // "Cancelled" is kept for a cancel made through the runner.
  service->answer<Op::video_job>(video_job(JobStatus::Cancelled));
  EXPECT_EQ(failure(video("")), "The video could not be redacted.");
  EXPECT_EQ(service->count(Op::video_job_result), 0u);
}

// A finished job with nothing to download for a video that had bytes: no empty video is saved.
TEST_F(VideoJobs, AFinishedJobWithoutResultPartsForANonEmptyVideoFails) {
  // A negative count is treated like zero, so it cannot slip past a check for zero alone.
  for (std::int64_t parts : {0, -1}) {
    service->answer<Op::create_video_job>(video_job(JobStatus::Uploading, 1, 4));
    service->answer<Op::video_job>(done_job(parts));
    EXPECT_EQ(failure(video("0123")), "The redacted video came back empty.") << parts;
  }
  EXPECT_EQ(service->count(Op::video_job_result), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder / "out" / "clip_redacted.mp4"));
}

// The count is checked before the first request, so a result that could not be numbered to its end
// costs no download.
TEST_F(VideoJobs, AResultInMorePartsThanCanBeNumberedFailsBeforeFetchingAny) {
  service->answer<Op::create_video_job>(video_job(JobStatus::Uploading, 1, 4));
  service->answer<Op::video_job>(done_job(VideoJobRunner::kMostParts + 1));
  EXPECT_EQ(failure(video("0123")), VideoJobRunner::kTooManyParts);
  EXPECT_EQ(service->count(Op::video_job_result), 0u);
}

TEST_F(VideoJobs, CaptionsAreAskedOnlyWhenTheJobHasThemAndTheirFailureIsDropped) {
  // No result parts are allowed here because the uploaded video was empty too. The run saves an
  // empty file.
  service->answer<Op::video_job>(done_job());
  EXPECT_EQ(run(video("")).captions, std::nullopt);
  EXPECT_EQ(service->count(Op::video_job_captions), 0u);

  auto with_captions = done_job();
  with_captions.has_captions = true;
  service->answer<Op::video_job>(with_captions);
  service->answer<Op::video_job_captions>(NarvError::offline());
  auto outcome = run(video(""));
  EXPECT_EQ(outcome.captions, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(outcome.path));
  // Asked once, although an offline error on a status request would be retried. Captions are
  // optional, so losing them leaves the saved video and the run's success untouched.
  EXPECT_EQ(service->count(Op::video_job_captions), 1u);
}

TEST_F(VideoJobs, DownloadNamesTheResultSafelyAndNeverReplacesAFile) {
  auto out = folder / "out";
  struct Case {
    std::string name;
    // Unset means the name is built from the job's file name. A name that is set but unusable does
    // not fall back to that: ".." beside "clip.mp4" gives the local name.
    std::optional<std::string> result_name;
    std::string filename;
    std::string saved;
  };
  // The rows share one folder and depend on their order. "clip_redacted 2.mp4" needs the earlier
  // row that took the plain name, and each use of the local name raises its number by one. Adding,
  // removing or moving a row shifts the numbers after it. The 251 letters plus ".mp4" make 255
  // bytes, a common limit for one name, which leaves no room for the suffix used while
  // downloading.
  const std::vector<Case> cases = {
      {"the service's name", "Holiday (redacted).mp4", "clip.mp4", "Holiday (redacted).mp4"},
      {"the job's file name", std::nullopt, "clip.mp4", "clip_redacted.mp4"},
      {"a name without extension", std::nullopt, "clip", "clip_redacted"},
      {"a taken name", std::nullopt, "clip.mp4", "clip_redacted 2.mp4"},
      {"a name with folders", "../../etc/passwd", "clip.mp4", "passwd"},
      {"a job file name with folders", std::nullopt, "/tmp/x/clip.mov", "clip_redacted.mov"},
      {"a name that is only a folder", "..", "clip.mp4", "local_redacted.mp4"},
      {"a name ending in a slash", "video/", "clip.mp4", "local_redacted 2.mp4"},
      {"an empty name", "", "clip.mp4", "local_redacted 3.mp4"},
      {"a name with NUL", std::string("a\0b.mp4", 7), "clip.mp4", "local_redacted 4.mp4"},
      {"a job file name that is a dot", std::nullopt, ".", "local_redacted 5.mp4"},
      {"a name longer than the file system takes", std::string(300, 'x') + ".mp4", "clip.mp4", "local_redacted 6.mp4"},
      {"a name with no room for the part suffix", std::string(251, 'y') + ".mp4", "clip.mp4", "local_redacted 7.mp4"},
      {"a job file name too long", std::nullopt, std::string(300, 'z') + ".mp4", "local_redacted 8.mp4"},
  };
  for (const auto& c : cases) {
    auto job = done_job(1);
    job.result_name = c.result_name;
    job.filename = c.filename;
    // One answer for the single result part of each row, so nothing is left over for the next.
    service->answer<Op::video_job_result>(std::string("bytes"));
    auto path = runner.download(
        job, out, [](double) {}, {}, "local_redacted.mp4");
    EXPECT_EQ(path, out / c.saved) << c.name;
    EXPECT_EQ(read_text(path), "bytes") << c.name;
  }
}

// The download goes by the number of result parts and leaves judging the status to its caller. It
// also creates the missing nested folders.
TEST_F(VideoJobs, DownloadFetchesEveryPartWhateverTheStatus) {
  auto job = video_job(JobStatus::Running);
  job.result_parts = 2;
  service->answer<Op::video_job_result>(std::string("a")).answer<Op::video_job_result>(std::string("b"));
  std::vector<double> progress;
  auto path = runner.download(job, folder / "new" / "nested", [&](double f) { progress.push_back(f); });
  EXPECT_EQ(read_text(path), "ab");
  // Progress is reported after each part as a fraction of all parts: 1 of 2, then 2 of 2.
  EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));

  // With no parts the download writes an empty file and reports no progress. Refusing an empty
  // result is left to the full run, which knows the size of the original video.
  job.result_parts = 0;
  progress.clear();
  auto empty = runner.download(job, folder / "new" / "nested", [&](double f) { progress.push_back(f); });
  EXPECT_EQ(empty, folder / "new" / "nested" / "clip_redacted 2.mp4");
  EXPECT_EQ(read_text(empty), "");
  EXPECT_TRUE(progress.empty());
}

TEST_F(VideoJobs, AFailedDownloadLeavesNoPartialFile) {
  auto job = done_job(3);
  service->answer<Op::video_job_result>(std::string("one")).answer<Op::video_job_result>(std::string("two"));
  // The default answers the third request, after the two scripted parts have been written. A 404
  // is not retried, so three requests are made in all.
  service->answer_default<Op::video_job_result>(NarvError::from_status(404, ""));
  auto out = folder / "out";
  EXPECT_EQ(failure_of([&] { runner.download(job, out, [](double) {}); }), NarvError::from_status(404, "").what());
  EXPECT_EQ(service->count(Op::video_job_result), 3u);
  // The iterator would throw if the folder were missing, so this shows that the folder was made
  // and then left empty.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), {}), 0);
}

TEST_F(VideoJobs, AFolderThatCannotBeMadeIsAFileFailure) {
  // A plain file stands where a parent folder is needed, so creating the folder below it fails
  // with ENOTDIR.
  write_text(folder / "blocker", "x");
  auto got = failure_of([&] { runner.download(done_job(), folder / "blocker" / "out", [](double) {}); });
  EXPECT_EQ(got, std::error_code(ENOTDIR, std::generic_category()).message());
}

// A cancel by the user is remembered by the runner and ends the run without waiting for the
// service to confirm it. It counts only for the job being run, and it is forgotten when that run
// ends.
TEST(VideoJobCancels, TheUsersCancelEndsTheRunAtOnceWhateverTheServiceSaysNext) {
  // The service takes every cancel and yet reports "running" for ever after.
  struct Case {
    const char* name;
    const char* cancelled;  // the job the user cancels
    bool on_sleep;          // while the runner waits for the next status, else during `during`
    Op during;
    std::string failure;   // "(no failure)": the run ends well
    std::size_t statuses;  // status requests made
    std::size_t starts;
  };
  const Case cases[] = {
      {"while waiting for the next status", "job-1", true, Op::video_job, "Cancelled", 1, 1},
      {"while a status request is out", "job-1", false, Op::video_job, "Cancelled", 1, 1},
      {"while a part is being sent", "job-1", false, Op::upload_job_part, "Cancelled", 0, 0},
      {"another job's cancel", "job-2", true, Op::video_job, "(no failure)", 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<FakeNarvService>();
    auto sleeper = std::make_shared<runtime::RecordingSleeper>();
    VideoJobRunner runner(service, sleeper);
    TempFolder folder;
    write_text(folder / "clip.mp4", "0123");
    service->answer<Op::create_video_job>(video_job(JobStatus::Uploading, 1, 4));
    // Only the run that is not cancelled needs an ending. Its two running answers and one done
    // answer make the three status requests expected.
    if (c.failure != "Cancelled") {
      service->answer<Op::video_job>(video_job(JobStatus::Running))
          .answer<Op::video_job>(video_job(JobStatus::Running));
      service->answer<Op::video_job>(done_job(1));
      service->answer<Op::video_job_result>(std::string("redacted"));
    }
    // With this default a runner that relied on the service's status alone would never finish.
    service->answer_default<Op::video_job>(video_job(JobStatus::Running));
    bool asked = false;
    auto cancel = [&] {
      // The hook fires on each wait or matching call, but the user cancels once.
      if (std::exchange(asked, true)) return;
      // True is returned only for the job now running, so "job-2" gives false. The string_view
      // makes this a comparison of text rather than of pointers.
      EXPECT_EQ(runner.user_cancelled(c.cancelled), std::string_view(c.cancelled) == "job-1");
    };
    if (c.on_sleep) {
      sleeper->on_sleep([&](runtime::Duration) { cancel(); });
    } else {
      // The hook runs inside the fake's call, so the cancel arrives while the request is still
      // unanswered.
      service->on_call([&](const narv::testing::Call& call, std::stop_token) {
        if (call.op == c.during) cancel();
      });
    }
    std::vector<std::string> reports;
    std::string failed = failure_of([&] {
      runner.run({folder / "clip.mp4", "clip.mp4", "video/mp4", 4}, 2.0, {}, folder / "out",
                 [&](const std::string& t) { reports.push_back(t); });
    });
    EXPECT_EQ(failed, c.failure);
    EXPECT_EQ(service->count(Op::video_job), c.statuses);
    EXPECT_EQ(service->count(Op::start_video_job), c.starts);
    EXPECT_EQ(service->count(Op::cancel_video_job), 0u);  // the user's cancel was the service's already
    // A cancel during the upload comes before any status request, and its last report is left
    // unchecked.
    if (c.statuses > 0 && c.failure == "Cancelled") {
      EXPECT_EQ(reports.back(), "Cancelled");
    }
    // With no run under way the same id is refused, so a late cancel cannot affect a following
    // run.
    EXPECT_FALSE(runner.user_cancelled("job-1"));  // a run that ended carries nothing
  }
}

// 0.125 is exact in binary, so 12.5 is a true half. It goes up to 13, where rounding halves to
// even would give 12.
TEST(VideoJobTexts, PercentagesRoundHalvesAwayFromZero) {
  EXPECT_EQ(video_jobs::percent_text("Uploading", 1.0 / 3), "Uploading… 33%");
  EXPECT_EQ(video_jobs::percent_text("Uploading", 2.0 / 3), "Uploading… 67%");
  EXPECT_EQ(video_jobs::percent_text("Downloading", 0.125), "Downloading… 13%");
  EXPECT_EQ(video_jobs::percent_text("Downloading", 1), "Downloading… 100%");
}

}  // namespace
