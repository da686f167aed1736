/*
 * Reads video redaction jobs from JSON, words their state for the user and writes jobs and job
 * options back to JSON. One table of status words serves both directions, tied to JobStatus by
 * position. read fills a record through a field table, parse and parse_list apply it to whole
 * bodies, and describe works on the filled record alone.
 */
#include "narv/api/video_job.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json_values.hpp"
#include "record_fields.hpp"

namespace narv::api {

using namespace fields;

namespace {

// The index of a word is the numeric value of its JobStatus: to_string looks up by it and
// read_job_status casts back to it. A new status must take the same place in both.
const std::vector<std::string_view> kStatuses{"uploading", "queued", "running", "done", "failed", "cancelled"};

// Rounded half away from zero, saturated to 64 bits; not a number gives 0.
std::int64_t percent(double fraction) {
  // A fraction of 0.426 gives 42.6 and so 43.
  const double r = std::round(fraction * 100);
  // This test comes first because comparisons with NaN are false, so NaN would pass the two range
  // checks and reach the cast, which is undefined for it.
  if (std::isnan(r)) return 0;
  // The bound is 2^63, which a double holds exactly, while the largest 64-bit integer, 2^63 - 1,
  // has no exact double. So the bound itself is already too large, hence >=. The lower bound -2^63
  // does fit, hence the strict < below.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Keeps the key in the output with a null value when there is no date.
json::Json date_or_null(const std::optional<dates::Instant>& t) {
  return t ? json::Json(dates::iso(*t)) : json::Json(nullptr);
}

}  // namespace

std::string_view to_string(JobStatus s) { return kStatuses.at(static_cast<std::size_t>(s)); }

JobStatus read_job_status(const json::Node& n) { return static_cast<JobStatus>(json::read_variant(n, kStatuses)); }

// The other three, uploading, queued and running, are the states in which a job is still under
// way.
bool is_final(JobStatus s) { return s == JobStatus::Done || s == JobStatus::Failed || s == JobStatus::Cancelled; }

std::string VideoJob::describe() const {
  // A queue position of 3 gives "In the queue (3 ahead)"; a missing position and 0 both read as
  // next. A failed job shows the service's own error text if it has one.
  switch (status) {
    case JobStatus::Uploading: return "Uploading\u2026";
    case JobStatus::Queued:
      if (queue_position && *queue_position > 0) return fmt::format("In the queue ({} ahead)", *queue_position);
      return "Next in the queue";
    case JobStatus::Running: return fmt::format("Working on it\u2026 {}%", percent(progress));
    case JobStatus::Done: return "Ready";
    case JobStatus::Failed: return error ? *error : "The video could not be redacted";
    case JobStatus::Cancelled: return "Cancelled";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default.
  return {};
}

VideoJob VideoJob::read(const json::Node& n) {
  VideoJob r;
  // The two end dates use `into` with read_date_opt, a reader that gives an optional itself, where
  // the other nullable fields use into_opt.
  json::Record("struct VideoJob")
      .required("id", into(r.id, json::read_string))
      .required("kind", into(r.kind, json::read_string))
      .required("status", into(r.status, read_job_status))
      .required("filename", into(r.filename, json::read_string))
      .required("size_bytes", into(r.size_bytes, json::read_i64))
      .required("part_size", into(r.part_size, json::read_i64))
      .required("parts", into(r.parts, json::read_i64))
      .required("duration_seconds", into(r.duration_seconds, json::read_f64))
      .required("progress", into(r.progress, json::read_f64))
      .optional("queue_position", into_opt(r.queue_position, json::read_i64))
      .optional("error", into_opt(r.error, json::read_string))
      .required("result_parts", into(r.result_parts, json::read_i64))
      .optional("result_name", into_opt(r.result_name, json::read_string))
      .required("has_captions", into(r.has_captions, json::read_bool))
      .required("created_at", into(r.created_at, read_date))
      // The array form may leave off the two end dates.
      .optional("finished_at", into(r.finished_at, read_date_opt), false)
      .optional("expires_at", into(r.expires_at, read_date_opt), false)
      .read(n, json::Record::Form::ObjectOrArray);
  return r;
}

VideoJob VideoJob::parse(std::string_view body) { return json::read_document(body, VideoJob::read); }

std::vector<VideoJob> VideoJob::parse_list(std::string_view body) {
  return json::read_document(body, list_of(VideoJob::read));
}

json::Json VideoJob::to_json() const {
  // Values that are not set are written as null, not left out, so the set of keys is the same for
  // each job.
  json::Json out = json::Json::object();
  out["id"] = id;
  out["kind"] = kind;
  out["status"] = to_string(status);
  out["filename"] = filename;
  out["size_bytes"] = size_bytes;
  out["part_size"] = part_size;
  out["parts"] = parts;
  out["duration_seconds"] = duration_seconds;
  out["progress"] = progress;
  out["queue_position"] = or_null(queue_position);
  out["error"] = or_null(error);
  out["result_parts"] = result_parts;
  out["result_name"] = or_null(result_name);
  out["has_captions"] = has_captions;
  out["created_at"] = dates::iso(created_at);
  out["finished_at"] = date_or_null(finished_at);
  out["expires_at"] = date_or_null(expires_at);
  return out;
}

json::Json VideoJob::to_json(const std::vector<VideoJob>& jobs) { return array_of<json::Json>(jobs); }

json::SortedJson VideoJobOptions::to_json() const {
  json::SortedJson out = json::SortedJson::object();
  out["audio"] = to_string(audio);
  out["faces"] = faces;
  out["image_style"] = to_string(image_style);
  // Unlike in VideoJob::to_json, unset options are left out here rather than sent as null. The
  // picture style is sent even when faces is off.
  if (category_group) out["category_group"] = to_string(*category_group);
  if (include_words) out["include_words"] = *include_words;
  if (exclude_words) out["exclude_words"] = *exclude_words;
  return out;
}

}  // namespace narv::api
