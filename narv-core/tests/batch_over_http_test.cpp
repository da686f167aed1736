// A whole batch run through the real client against the document service's stand-in on
// 127.0.0.1, with a real video measured by ffprobe.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "batch_testing.hpp"
#include "narv/api/client.hpp"
#include "narv/core/batch.hpp"
#include "narv/core/media.hpp"
#include "narv/platform/base64.hpp"
#include "narv/testing/fake_service.hpp"
#include "narv/testing/media_files.hpp"
#include "narv/testing/wait_limit.hpp"

using namespace narv;
using namespace narv::core;
using namespace narv::core::testing;
using narv::testing::Reply;

namespace {

// Progress, the two result parts and the captions flag are the same in every reply, whatever the
// status. The extra text is spliced in just before the closing brace, so it has to begin with a
// comma.
std::string job_json(const std::string& status, std::int64_t size, std::int64_t part_size, std::int64_t parts,
                     const std::string& extra = "") {
  return fmt::format(
      R"({{"id":"job-1","kind":"video-redact","status":"{}","filename":"clip.mp4","size_bytes":{},"part_size":{},)"
      R"("parts":{},"duration_seconds":2.0,"progress":0.5,"result_parts":2,"has_captions":true,)"
      R"("created_at":"2024-05-01T10:00:00Z"{}}})",
      status, size, part_size, parts, extra);
}

// The size and hash are fixed fillers that do not describe what was uploaded; only the id differs
// between replies.
std::string stored_json(const std::string& id) {
  return fmt::format(R"({{"id":"{}","filename":"x","content_type":"application/octet-stream","size_bytes":1,)"
                     R"("sha256":"00","created_at":"2024-05-01T10:00:00Z"}})",
                     id);
}

// The link is built from the share's id, so a URL in a result shows which share reply it came
// from.
std::string share_json(const std::string& id, const std::string& document) {
  return fmt::format(R"({{"id":"{}","document_id":"{}","created_at":"2024-05-01T10:00:00Z",)"
                     R"("expires_at":"2024-05-02T10:00:00Z","download_count":0,"url":"https://narv.example/s/{}"}})",
                     id, document, id);
}

TEST(BatchOverHttp, RedactsAVideoAndADocumentAndSharesTheCopies) {
  TempFolder folder;
  auto clip = narv::testing::make_test_clip(folder.path());
  auto pdf = folder / "report.pdf";
  write_text(pdf, "%PDF-1.4 report with Ada's address");
  auto notes = folder / "notes.txt";
  write_text(notes, "plain notes");
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(clip));
  // Rounded up so that three parts cover the whole file: 10 bytes would give a part size of 4, and
  // parts of 4, 4 and 2.
  const auto part_size = (size + 2) / 3;

  narv::testing::FakeService fake;
  fake.on("POST", "/api/v1/worker/wake", Reply::json("{}"));
  fake.on("POST", "/api/v1/jobs", Reply::json(job_json("uploading", size, part_size, 3)));
  // There is one route for each part number, matching the count of 3 in the job replies.
  for (int i = 0; i < 3; ++i) fake.on("POST", fmt::format("/api/v1/jobs/job-1/parts/{}", i), Reply::json("{}"));
  fake.on("POST", "/api/v1/jobs/job-1/start", Reply::json(job_json("queued", size, part_size, 3)));
  // The three replies on this path are served in turn, one to each status request: queued with two
  // ahead, running, then done. Their order gives the order of the messages expected below.
  fake.on("GET", "/api/v1/jobs/job-1", Reply::json(job_json("queued", size, part_size, 3, R"(,"queue_position":2)")));
  fake.on("GET", "/api/v1/jobs/job-1", Reply::json(job_json("running", size, part_size, 3)));
  fake.on("GET", "/api/v1/jobs/job-1", Reply::json(job_json("done", size, part_size, 3)));
  // The length is passed because the text starts with a zero byte, which would otherwise end it at
  // once: two control bytes and the nine characters of "redacted " make 11. It also shows that
  // results are kept as raw bytes.
  const std::string part0("\x00\x01redacted ", 11), part1 = "video bytes";
  fake.on("GET", "/api/v1/jobs/job-1/result/0", Reply::text(part0, 200, "video/mp4"));
  fake.on("GET", "/api/v1/jobs/job-1/result/1", Reply::text(part1, 200, "video/mp4"));
  fake.on("GET", "/api/v1/jobs/job-1/captions", Reply::text("WEBVTT\n\n00:00.000 --> 00:01.000\n[bleep]\n"));
  fake.on("POST", "/api/v1/pii/redact",
          Reply::json(fmt::format(R"({{"results":[{{"filename":"report.pdf","success":true,"redacted_content":"{}",)"
                                  R"("redactions_count":2}}]}})",
                                  platform::encode_base64("%PDF-1.4 report with [ADDRESS]"))));
  // The first stored document gets the video's id and the second the report's, so these two lines
  // must stand in the order in which the copies are shared.
  fake.on("POST", "/api/v1/documents", Reply::json(stored_json("doc-video")));
  fake.on("POST", "/api/v1/documents", Reply::json(stored_json("doc-pdf")));
  fake.on("POST", "/api/v1/documents/doc-video/shares", Reply::json(share_json("s-video", "doc-video")));
  fake.on("POST", "/api/v1/documents/doc-pdf/shares", Reply::json(share_json("s-pdf", "doc-pdf")));

  auto client = std::make_shared<const api::NarvClient>(*platform::Url::parse(fake.url()), api::fixed_device_key("k"));
  auto service = client_service(client);
  // Keeps the waits asked for between status requests, so that their lengths can be checked at the
  // end.
  auto sleeper = std::make_shared<runtime::RecordingSleeper>();
  Batch batch(service, folder / "outputs", std::make_shared<VideoJobRunner>(service, sleeper), media::ffprobe());

  std::mutex mutex;
  std::vector<std::string> transcript;  // the video's pii-redact message, each change once
  batch.set_listener([&](const BatchState& s) {
    // The clip is looked up by name in each state the listener is given; states without it are
    // ignored.
    auto at = std::find_if(s.items.begin(), s.items.end(),
                           [](const BatchItem& i) { return i.file.filename == "clip.mp4"; });
    if (at == s.items.end()) return;
    auto op = at->ops.find(Operation::PiiRedact);
    // Only messages of a running redaction are collected, so the final state adds nothing to the
    // transcript.
    if (op == at->ops.end() || op->second.status != batch::Status::Running || !op->second.message) return;
    std::lock_guard lock(mutex);
    // The listener can be called again with the message unchanged, so a text equal to the last one
    // is dropped.
    if (transcript.empty() || transcript.back() != *op->second.message) transcript.push_back(*op->second.message);
  });
  batch.add({clip, pdf, notes});
  batch.set_selected({Operation::PiiRedact, Operation::Share});
  batch.run(false);
  auto state = batch.snapshot();

  // The percentages follow from the part counts: one of three uploaded parts is 33%, two are 67%,
  // and one of two result parts is 50%. The 50% of "Working on it" is the job's own progress of
  // 0.5.
  EXPECT_EQ(transcript, (std::vector<std::string>{"Measuring the video…", "Uploading… 33%", "Uploading… 67%",
                                                  "Uploading… 100%", "In the queue (2 ahead)", "Working on it… 50%",
                                                  "Ready", "Downloading… 50%", "Downloading… 100%"}));
  ASSERT_EQ(state.items.size(), 3u);
  ASSERT_TRUE(state.items[0].duration.has_value());
  EXPECT_NEAR(*state.items[0].duration, 2.0, 0.1);

  const auto& video = op_state(state, 0, Operation::PiiRedact);
  // The status is asserted before the result is opened, so a failed redaction shows its message
  // here instead of a dereferenced empty result.
  ASSERT_EQ(video.status, batch::Status::Done) << message_of(video);
  auto video_copy = std::get<OpResult::PiiRedact>(video.result->value);
  EXPECT_EQ(video_copy.file, folder / "outputs" / "clip_redacted.mp4");
  // The two result parts are joined in order with nothing between them, the leading zero byte
  // included.
  EXPECT_EQ(read_text(video_copy.file), part0 + part1);
  EXPECT_EQ(video_copy.captions, "WEBVTT\n\n00:00.000 --> 00:01.000\n[bleep]\n");
  EXPECT_TRUE(video_copy.is_video);

  auto pdf_copy = std::get<OpResult::PiiRedact>(op_state(state, 1, Operation::PiiRedact).result->value);
  EXPECT_EQ(read_text(pdf_copy.file), "%PDF-1.4 report with [ADDRESS]");
  EXPECT_EQ(pdf_copy.count, 2);

  // The text file is skipped by redaction, and sharing then holds it back too, rather than sending
  // out the original.
  EXPECT_EQ(op_state(state, 2, Operation::PiiRedact).status, batch::Status::Skipped);
  EXPECT_EQ(message_of(op_state(state, 2, Operation::PiiRedact)), "The narv can't chew this file type");
  EXPECT_EQ(message_of(op_state(state, 2, Operation::Share)), "Not shared because this file could not be redacted");

  auto video_share = std::get<OpResult::Share>(op_state(state, 0, Operation::Share).result->value);
  EXPECT_EQ(video_share.url, "https://narv.example/s/s-video");
  EXPECT_EQ(video_share.source, ShareSource::Redacted);
  // What was shared is the redacted copy, so the share is not marked as holding personal data.
  EXPECT_FALSE(video_share.contains_pii);
  EXPECT_EQ(std::get<OpResult::Share>(op_state(state, 1, Operation::Share).result->value).document_id, "doc-pdf");

  // The parts went up whole and in order, and the redacted copies were what was stored.
  std::string uploaded;
  std::vector<std::string> stored_bodies;
  for (const auto& r : fake.requests()) {
    // Bodies are joined in the order the requests came in, so a part sent out of turn would make
    // the comparison with the clip fail.
    if (r.path.rfind("/api/v1/jobs/job-1/parts/", 0) == 0) uploaded += r.body;
    if (r.method == "POST" && r.path == "/api/v1/documents") stored_bodies.push_back(r.body);
  }
  EXPECT_EQ(uploaded, read_text(clip));
  // Two uploads for three files: the skipped notes.txt was never stored.
  ASSERT_EQ(stored_bodies.size(), 2u);
  // The copy is searched for inside the body, which may hold more than the file's own bytes.
  EXPECT_NE(stored_bodies[0].find(part0 + part1), std::string::npos);
  EXPECT_NE(stored_bodies[1].find("[ADDRESS]"), std::string::npos);
  // Three status replies need two waits, and the second is longer than the first.
  EXPECT_EQ(sleeper->waits(), (std::vector<runtime::Duration>{std::chrono::seconds(2), std::chrono::seconds(3)}));
}

}  // namespace

namespace {

// A status reply that names another job is not taken for the job followed: its result would be
// saved as this video's redaction.
TEST(BatchOverHttp, AStatusReplyAboutAnotherJobFailsTheVideoAndFetchesNothing) {
  TempFolder folder;
  auto clip = folder / "clip.mp4";
  write_text(clip, "0123456789");
  narv::testing::FakeService fake;
  // Ten bytes with a part size of 10 make a single part, so one part route is enough.
  fake.on("POST", "/api/v1/jobs", Reply::json(job_json("uploading", 10, 10, 1)));
  fake.on("POST", "/api/v1/jobs/job-1/parts/0", Reply::json("{}"));
  fake.on("POST", "/api/v1/jobs/job-1/start", Reply::json(job_json("queued", 10, 10, 1)));
  std::string other = job_json("done", 10, 10, 1);
  // Only the first "job-1", the id, is replaced. The reply is still served on job-1's path and
  // says "done", so a runner that looked at the status alone would go on to fetch the result.
  other.replace(other.find("job-1"), 5, "job-2");
  fake.on("GET", "/api/v1/jobs/job-1", Reply::json(other));

  auto client = std::make_shared<const api::NarvClient>(*platform::Url::parse(fake.url()), api::fixed_device_key("k"));
  auto service = client_service(client);
  VideoJobRunner runner(service, std::make_shared<runtime::RecordingSleeper>());
  auto failure = failure_of(
      [&] { runner.run(api::FileUpload::describe(clip), 2.0, {}, folder / "out", [](const std::string&) {}); });

  EXPECT_EQ(failure, "The narv's answer didn't make sense");
  // The result must not even be asked for, which a check of the output folder alone would not
  // show.
  for (const auto& r : fake.requests()) EXPECT_EQ(r.path.find("/result"), std::string::npos) << r.path;
  EXPECT_FALSE(std::filesystem::exists(folder / "out" / "clip_redacted.mp4"));
}

}  // namespace

namespace {

// How a run is stopped: by the user's Stop, or by its owner's token (the program ending, a hot
// folder's rule changed), which the same code serves.
struct StopRoad {
  // Shown in failure messages and used as the suffix of the test's name.
  const char* name;
  // Takes both the batch and the owner's stop source, so that one test body can serve either way
  // of stopping.
  std::function<void(Batch&, std::stop_source&)> stop;
};

// GoogleTest finds this overload by the argument's type; without it the parameter would be printed
// as raw bytes.
void PrintTo(const StopRoad& road, std::ostream* out) { *out << road.name; }

class StoppingARun : public ::testing::TestWithParam<StopRoad> {};

// A reply trickling in a byte a second holds the run for as long as the service likes (the
// client's limit is 900 s an exchange): the stop cuts the transfer off instead of waiting it out.
TEST_P(StoppingARun, EndsTheTricklingExchangeMarksWhatIsNotDoneAndTheNextRunStartsAtOnce) {
  TempFolder folder;
  auto a = folder / "a.pdf";
  auto b = folder / "b.pdf";
  write_text(a, "%PDF-1.4 alpha");
  write_text(b, "%PDF-1.4 beta");
  const std::string extracted = R"({"results":[{"filename":"a.pdf","success":true,"content":["alpha"]},)"
                                R"({"filename":"b.pdf","success":true,"content":["beta"]}]})";
  narv::testing::FakeService fake;
  fake.on("POST", "/api/v1/worker/wake", Reply::json("{}"));
  // At one byte a second, the 100,000 leading spaces alone take more than 27 hours, so the run can
  // only end in time if the transfer is cut off. JSON allows the spaces, so the reply is slow but
  // not malformed.
  fake.on(
      "POST", "/api/v1/documents/extract",
      Reply::pieces(std::string(100'000, ' ') + extracted, 1, "application/json").with_pause(std::chrono::seconds(1)));
  // Served to the second extract request, the one made by the run after the stop.
  fake.on("POST", "/api/v1/documents/extract", Reply::json(extracted));
  fake.on("POST", "/api/v1/pii/extract",
          Reply::json(R"({"results":[{"filename":"a.pdf","success":true,"entities":[]},)"
                      R"({"filename":"b.pdf","success":true,"entities":[]}]})"));

  auto client = std::make_shared<const api::NarvClient>(*platform::Url::parse(fake.url()), api::fixed_device_key("k"));
  auto service = client_service(client);
  // The probe given here returns no duration, so no outside program is started for these PDFs.
  Batch batch(service, folder / "outputs",
              std::make_shared<VideoJobRunner>(service, std::make_shared<runtime::RecordingSleeper>()),
              [](const std::filesystem::path&, std::stop_token) { return std::optional<double>(); });
  std::vector<std::vector<batch::Status>> finished;  // each run's statuses, item by item
  // Gathers the statuses of a finished run in one flat list, by item and then by operation: two
  // files with two operations each give four entries.
  batch.set_on_finished([&](const std::vector<BatchItem>& items, const std::optional<OpState>&) {
    std::vector<batch::Status> statuses;
    for (const auto& item : items)
      for (const auto& [op, state] : item.ops) statuses.push_back(state.status);
    finished.push_back(std::move(statuses));
  });
  batch.add({a, b});
  batch.set_selected({Operation::Extract, Operation::PiiDetect});

  std::stop_source owner;
  // The run blocks its caller until it ends, so it gets its own thread. The future is declared
  // after the batch, the service and the owner, and its destructor waits for the run, so these
  // outlive it.
  auto run = std::async(std::launch::async, [&] { batch.run(false, owner.get_token()); });
  auto extracting = [&] {
    for (const auto& r : fake.requests())
      if (r.path == "/api/v1/documents/extract") return true;
    return false;
  };
  // The stop must come once the extraction is under way; an earlier one would show nothing about
  // cutting off a transfer.
  ASSERT_TRUE(narv::testing::eventually(extracting)) << "the extraction was never asked for";
  EXPECT_TRUE(batch.read([](const BatchState& s) { return s.running; }));
  GetParam().stop(batch, owner);
  // The wait is bounded, so a run that ignores the stop is reported here instead of holding up the
  // test at get.
  ASSERT_EQ(run.wait_for(narv::testing::kWaitLimit), std::future_status::ready) << "the trickle was waited out";

  using batch::Status;
  auto state = batch.snapshot();
  EXPECT_FALSE(state.running);
  for (std::size_t i = 0; i < 2; ++i) {
    for (Operation op : {Operation::Extract, Operation::PiiDetect}) {
      // The extraction was in progress and the detection had not begun, yet both end as Stopped,
      // with no progress message left behind.
      EXPECT_EQ(op_state(state, i, op).status, Status::Stopped)
          << i << " " << op.label() << " " << message_of(op_state(state, i, op));
      EXPECT_EQ(op_state(state, i, op).message, std::nullopt);
    }
  }
  // The finished callback is called for a stopped run as well, and just once.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], std::vector<Status>(4, Status::Stopped));
  std::size_t detections = 0;
  // The comparison adds 1 for each matching request.
  for (const auto& r : fake.requests()) detections += r.path == "/api/v1/pii/extract";
  EXPECT_EQ(detections, 0u) << "a step began after the stop";

  // The next run is taken at once and goes through, the trickle still under way at the service.
  EXPECT_EQ(batch.book_run(), std::nullopt);
  batch.run(false);
  state = batch.snapshot();
  // Stopped operations are taken up again: both files now go through extraction and detection,
  // with the replies the first run never reached.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(op_state(state, i, Operation::Extract).status, Status::Done)
        << message_of(op_state(state, i, Operation::Extract));
    EXPECT_EQ(op_state(state, i, Operation::PiiDetect).status, Status::Done)
        << message_of(op_state(state, i, Operation::PiiDetect));
  }
}

// Each road becomes a test of its own, named by the last argument. GoogleTest wants these names
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothRoads, StoppingARun,
                         ::testing::Values(StopRoad{"ByStop", [](Batch& batch, std::stop_source&) { batch.stop(); }},
                                           StopRoad{"ByItsOwner",
                                                    [](Batch&, std::stop_source& owner) { owner.request_stop(); }}),
                         [](const ::testing::TestParamInfo<StopRoad>& info) { return std::string(info.param.name); });

}  // namespace
