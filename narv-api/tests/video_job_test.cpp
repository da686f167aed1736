/*
 * Checks how video jobs are read from JSON, described in words for the user and written back, and
 * how the options of a new job are written. The reading tests all start from `kJob`: the local
 * `with` changes one of its values, and `as_array` turns it into the array form at a chosen
 * length. Failures are compared as whole messages, position included. The description and options
 * tests build their values directly and need no JSON input.
 */
#include "narv/api/video_job.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reading.hpp"

using namespace narv;
using namespace narv::api;
using narv::api::testing::failure_of_body;
using narv::api::testing::missing;

namespace {

// The key order matters twice: `as_array` takes the values in this order, and the failure columns
// are counted in this text. The fraction of `expires_at` has six digits so that the loss of
// precision can be seen.
constexpr const char* kJob =
    R"({"id":"j1","kind":"video-redact","status":"running","filename":"talk.mp4","size_bytes":1048576,)"
    R"("part_size":524288,"parts":2,"duration_seconds":61.5,"progress":0.5,"queue_position":null,"error":null,)"
    R"("result_parts":1,"result_name":"talk_redacted.mp4","has_captions":true,"created_at":"2024-05-01T10:00:00Z",)"
    R"("finished_at":null,"expires_at":"2024-05-08T10:00:00.123456Z"})";

// Binds the shared helper to `kJob`; as there, an empty value removes the key.
std::string with(const std::string& key, const std::string& value) {
  return narv::api::testing::with(kJob, key, value);
}

// The job's values as an array of the first `n` of them.
std::string as_array(std::size_t n) {
  auto values = json::Json::array();
  // This relies on the JSON type keeping keys in the order they were written. With sorted keys the
  // values would land in the wrong array positions.
  const auto job = json::Json::parse(kJob);
  for (const auto& value : job)
    if (values.size() < n) values.push_back(value);
  while (values.size() < n) values.push_back(nullptr);
  // A length above 17 is padded with nulls, so `as_array(18)` has exactly one value too many.
  return json::dump(values);
}

TEST(VideoJob, ReadsEveryField) {
  auto job = VideoJob::parse(kJob);
  EXPECT_EQ(job.id, "j1");
  EXPECT_EQ(job.kind, "video-redact");
  EXPECT_EQ(job.status, JobStatus::Running);
  EXPECT_EQ(job.filename, "talk.mp4");
  EXPECT_EQ(job.size_bytes, 1048576);
  EXPECT_EQ(job.part_size, 524288);
  EXPECT_EQ(job.parts, 2);
  EXPECT_EQ(job.duration_seconds, 61.5);
  EXPECT_EQ(job.progress, 0.5);
  EXPECT_EQ(job.queue_position, std::nullopt);
  EXPECT_EQ(job.error, std::nullopt);
  EXPECT_EQ(job.result_parts, 1);
  EXPECT_EQ(job.result_name, "talk_redacted.mp4");
  EXPECT_TRUE(job.has_captions);
  EXPECT_EQ(dates::iso(job.created_at), "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(job.finished_at, std::nullopt);
  // Only milliseconds are printed, so `.123456` comes out as `.123`.
  EXPECT_EQ(dates::iso(*job.expires_at), "2024-05-08T10:00:00.123Z");

  EXPECT_EQ(VideoJob::parse(with("progress", "1")).progress, 1.0);
  // These five fields may be missing altogether; each is removed alone, so a failure names the key
  // that became required.
  for (const char* key : {"queue_position", "error", "result_name", "finished_at", "expires_at"})
    EXPECT_NO_THROW(VideoJob::parse(with(key, ""))) << key;
  EXPECT_EQ(VideoJob::parse(with("queue_position", "3")).queue_position, 3);

  // The order must match the enumerators of `JobStatus`, because the index is cast to the enum
  // below. It also puts the three final states last, from index 3 on.
  const std::vector<std::string_view> statuses{"uploading", "queued", "running", "done", "failed", "cancelled"};
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    auto read = VideoJob::parse(with("status", "\"" + std::string(statuses[i]) + "\"")).status;
    EXPECT_EQ(read, static_cast<JobStatus>(i));
    EXPECT_EQ(to_string(read), statuses[i]);
    EXPECT_EQ(is_final(read), i >= 3) << statuses[i];
  }
}

TEST(VideoJob, ArrayFormsMayLeaveOffTheEndDates) {
  // The array form accepts 15 to 17 values, and only `finished_at` and `expires_at` may be left
  // off. Sixteen values still include `finished_at`, so just `expires_at` is empty.
  EXPECT_EQ(dates::iso(*VideoJob::parse(as_array(17)).expires_at), "2024-05-08T10:00:00.123Z");
  auto sixteen = VideoJob::parse(as_array(16));
  EXPECT_EQ(sixteen.expires_at, std::nullopt);
  auto fifteen = VideoJob::parse(as_array(15));
  EXPECT_EQ(fifteen.id, "j1");
  EXPECT_EQ(fifteen.finished_at, std::nullopt);
  EXPECT_EQ(fifteen.expires_at, std::nullopt);
}

TEST(VideoJob, UnreadableRepliesSayWhyAndWhere) {
  struct Case {
    std::string body, failure;
  };
  // Fourteen values end before `created_at`, which is required, so this is the longest array that
  // is still too short; eighteen is the shortest that is too long.
  const std::string fourteen = as_array(14), eighteen = as_array(18);
  // The status value starts at column 43, so `"paused"` ends at 50 and `"Running"` at 51; the
  // latter also shows that case matters. For eighteen values the surplus null starts four
  // characters before the closing bracket, hence `size() - 4`.
  const std::vector<Case> cases = {
      {with("status", R"("paused")"),
       "unknown variant `paused`, expected one of `uploading`, `queued`, `running`, `done`, `failed`, `cancelled` "
       "at line 1 column 50"},
      {with("status", R"("Running")"),
       "unknown variant `Running`, expected one of `uploading`, `queued`, `running`, `done`, `failed`, `cancelled` "
       "at line 1 column 51"},
      {with("created_at", ""), missing(with("created_at", ""), "created_at")},
      {with("has_captions", ""), missing(with("has_captions", ""), "has_captions")},
      {with("progress", ""), missing(with("progress", ""), "progress")},
      {with("result_parts", ""), missing(with("result_parts", ""), "result_parts")},
      {with("created_at", "null"), "invalid type: null, expected a string at line 1 column 286"},
      {with("finished_at", R"("later")"), "not an ISO 8601 date: later at line 1 column 326"},
      {with("size_bytes", "1048576.0"), "invalid type: floating point `1048576.0`, expected i64 at line 1 column 96"},
      {with("queue_position", "2.5"), "invalid type: floating point `2.5`, expected i64 at line 1 column 183"},
      {"[]", "invalid length 0, expected struct VideoJob with 17 elements at line 1 column 2"},
      {R"(["j1","video-redact"])", "invalid length 2, expected struct VideoJob with 17 elements at line 1 column 21"},
      {fourteen, "invalid length 14, expected struct VideoJob with 17 elements at line 1 column " +
                     std::to_string(fourteen.size())},
      {eighteen, "trailing characters at line 1 column " + std::to_string(eighteen.size() - 4)},
      {R"("job")", "invalid type: string \"job\", expected struct VideoJob at line 1 column 5"},
      {std::string(kJob) + "\n}", "trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of_body(VideoJob::parse, c.body), c.failure) << c.body;

  // One unknown status makes the whole list unreadable.
  EXPECT_EQ(VideoJob::parse_list(std::string("[") + kJob + "," + kJob + "]").size(), 2u);
  // The bad status is at column 50 of the second job. The opening bracket, the first job and the
  // comma come before it, which adds the job's size plus 2.
  EXPECT_EQ(failure_of_body(VideoJob::parse_list, "[" + std::string(kJob) + "," + with("status", R"("paused")") + "]"),
            "unknown variant `paused`, expected one of `uploading`, `queued`, `running`, `done`, `failed`, `cancelled` "
            "at line 1 column " +
                std::to_string(std::string(kJob).size() + 2 + 50));
  EXPECT_EQ(failure_of_body(VideoJob::parse_list, R"({"jobs":[]})"),
            "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(VideoJob, DescribesWhereItStands) {
  // Starts from a default job, since the description is expected to depend on no more than the
  // status and the one field that the other helpers set.
  auto job = [](JobStatus status) {
    VideoJob j;
    j.status = status;
    return j;
  };
  auto queued = [&](std::optional<std::int64_t> position) {
    auto j = job(JobStatus::Queued);
    j.queue_position = position;
    return j;
  };
  auto running = [&](double progress) {
    auto j = job(JobStatus::Running);
    j.progress = progress;
    return j;
  };
  auto failed = [&](std::optional<std::string> error) {
    auto j = job(JobStatus::Failed);
    j.error = std::move(error);
    return j;
  };
  struct Case {
    VideoJob job;
    std::string text;
  };
  // Zero, negative and absent queue positions all read as next in line. Progress is rounded with
  // halves away from zero: 0.005 gives 0.5 and then 1%, and -0.005 gives -1%. It is not limited to
  // 100%, but NaN becomes 0 and huge values stop at the limits of a signed 64-bit integer. An
  // empty error text is shown as it is; only an absent one gets the general sentence.
  const std::vector<Case> cases = {
      {job(JobStatus::Uploading), "Uploading\xE2\x80\xA6"},
      {queued(3), "In the queue (3 ahead)"},
      {queued(1), "In the queue (1 ahead)"},
      {queued(0), "Next in the queue"},
      {queued(-2), "Next in the queue"},
      {queued(std::nullopt), "Next in the queue"},
      {running(0.456), "Working on it\xE2\x80\xA6 46%"},
      {running(0.005), "Working on it\xE2\x80\xA6 1%"},
      {running(0), "Working on it\xE2\x80\xA6 0%"},
      {running(1.5), "Working on it\xE2\x80\xA6 150%"},
      {running(-0.005), "Working on it\xE2\x80\xA6 -1%"},
      {running(std::nan("")), "Working on it\xE2\x80\xA6 0%"},
      {running(1e300), "Working on it\xE2\x80\xA6 9223372036854775807%"},
      {running(-1e300), "Working on it\xE2\x80\xA6 -9223372036854775808%"},
      {job(JobStatus::Done), "Ready"},
      {failed("Out of disk."), "Out of disk."},
      {failed(""), ""},
      {failed(std::nullopt), "The video could not be redacted"},
      {job(JobStatus::Cancelled), "Cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.job.describe(), c.text);
}

TEST(VideoJob, IsWrittenForThePagesWithAllSeventeenKeys) {
  auto job = VideoJob::parse(with("result_name", "null"));
  // Together with the null `result_name`, this shows that empty optionals are written as null and
  // never left out, so the pages can count on every key.
  job.expires_at.reset();
  EXPECT_EQ(json::dump(job.to_json()),
            R"({"id":"j1","kind":"video-redact","status":"running","filename":"talk.mp4","size_bytes":1048576,)"
            R"("part_size":524288,"parts":2,"duration_seconds":61.5,"progress":0.5,"queue_position":null,"error":null,)"
            R"("result_parts":1,"result_name":null,"has_captions":true,"created_at":"2024-05-01T10:00:00.000Z",)"
            R"("finished_at":null,"expires_at":null})");
  // Writing keeps milliseconds only, so the job read back is not identical to the first: the last
  // three digits of `.123456` are gone.
  auto round_trip = VideoJob::parse(json::dump(VideoJob::parse(kJob).to_json()));
  EXPECT_EQ(dates::iso(*round_trip.expires_at), "2024-05-08T10:00:00.123Z");
  // Empty braces select the overload for a list of jobs, which gives an empty array and not a
  // default job.
  EXPECT_EQ(json::dump(VideoJob::to_json({})), "[]");
  auto list = VideoJob::to_json({job, job});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].size(), 17u);
}

TEST(VideoJobOptions, WritesOnlyThePresentOptionsInKeyOrder) {
  VideoJobOptions bare;
  // Audio, faces and image style are written even when nothing was set; the group and both word
  // lists appear only when they hold a value.
  EXPECT_EQ(json::dump(bare.to_json()), R"({"audio":"bleep","faces":false,"image_style":"solid"})");
  // The values are given by position, in member order, which is not the order of the written keys:
  // the include words come before the exclude words here but after them in the output.
  VideoJobOptions full{AudioMode::Mute,
                       true,
                       ImageStyle::Pixelate,
                       PiiGroup::Financial,
                       std::vector<std::string>{"Ada", "Bob"},
                       std::vector<std::string>{"London"}};
  EXPECT_EQ(json::dump(full.to_json()),
            R"({"audio":"mute","category_group":"financial","exclude_words":["London"],"faces":true,)"
            R"("image_style":"pixelate","include_words":["Ada","Bob"]})");
  VideoJobOptions empty_lists;
  // A list that is present but empty differs from an absent one: it is written as `[]`, while an
  // unset list leaves out its key.
  empty_lists.include_words.emplace();
  empty_lists.exclude_words.emplace();
  EXPECT_EQ(json::dump(empty_lists.to_json()),
            R"({"audio":"bleep","exclude_words":[],"faces":false,"image_style":"solid","include_words":[]})");
}

}  // namespace
