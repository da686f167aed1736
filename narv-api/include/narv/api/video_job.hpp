#pragma once
// The service's video redaction jobs, their status and the options they are created with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "narv/api/dates.hpp"
#include "narv/api/options.hpp"
#include "narv/platform/json.hpp"

namespace narv::api {

enum class JobStatus { Uploading, Queued, Running, Done, Failed, Cancelled };

std::string_view to_string(JobStatus s);  // "uploading", ...
// One of the six texts; another fails with "unknown variant `x`, expected one of `uploading`, ...".
JobStatus read_job_status(const json::Node& n);
// Done, failed and cancelled jobs have ended; the others are still under way.
bool is_final(JobStatus s);

struct VideoJob {
  std::string id;
  std::string kind;
  JobStatus status = JobStatus::Uploading;
  std::string filename;
  std::int64_t size_bytes = 0;
  std::int64_t part_size = 0;
  std::int64_t parts = 0;
  double duration_seconds = 0;
  double progress = 0;
  std::optional<std::int64_t> queue_position;
  std::optional<std::string> error;
  std::int64_t result_parts = 0;
  std::optional<std::string> result_name;
  bool has_captions = false;
  dates::Instant created_at{};
  std::optional<dates::Instant> finished_at;
  std::optional<dates::Instant> expires_at;

  // Where the job stands, for the user: "Uploading…", "In the queue (3 ahead)", "Working on it… 46%", ...
  std::string describe() const;

  // From an object or an array of 15 to 17 values ("struct VideoJob").
  static VideoJob read(const json::Node& n);
  static VideoJob parse(std::string_view body);  // Throws json::Error.
  static std::vector<VideoJob> parse_list(std::string_view body);

  // For the pages: all 17 keys in declared order, none as null, dates by dates::iso.
  json::Json to_json() const;
  static json::Json to_json(const std::vector<VideoJob>& jobs);
};

struct VideoJobOptions {
  AudioMode audio = AudioMode::Bleep;
  bool faces = false;
  ImageStyle image_style = ImageStyle::Solid;
  std::optional<PiiGroup> category_group;
  std::optional<std::vector<std::string>> include_words;
  std::optional<std::vector<std::string>> exclude_words;

  // Keys sorted; an absent option is left out, never null.
  json::SortedJson to_json() const;
};

}  // namespace narv::api
