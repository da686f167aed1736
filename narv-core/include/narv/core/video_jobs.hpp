#pragma once
// Carries one video through a redaction job of the document service: create the job, upload the
// video in the parts the service asks for, start it, follow it to its end, save the redacted
// video and fetch its captions. Built once per run of the application and shared: it holds no
// state that changes, so any number of runs may use one runner at the same time.
//
// Every call blocks the calling task; every wait goes through the runner's Sleeper, so tests
// record the waits instead of waiting. A stop request ends waits and service calls early.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "narv/api/client.hpp"
#include "narv/api/error.hpp"
#include "narv/api/video_job.hpp"
#include "narv/core/narv_service.hpp"
#include "narv/platform/runtime.hpp"

namespace narv::core {

// The failure of a video job; what() is the sentence shown on the file.
class JobError : public std::runtime_error {
 public:
  enum class Kind {
    Service,  // a service call failed: the NarvError's text
    Failed,   // the job ended without a result: the job's error, or the fallback sentence
    Io,       // reading the video or writing the result: the system's description
  };

  static JobError service(const api::NarvError& error);
  static JobError failed(std::string text);
  static JobError io(const std::error_code& error);

  Kind kind() const { return kind_; }
  // The service failure of a Service error.
  const std::optional<api::NarvError>& service_error() const { return service_; }

 private:
  JobError(Kind kind, std::string text, std::optional<api::NarvError> service)
      : std::runtime_error(std::move(text)), kind_(kind), service_(std::move(service)) {}
  Kind kind_;
  std::optional<api::NarvError> service_;
};

// What a successful run gives back.
struct VideoJobOutcome {
  api::VideoJob job;                    // the last record followed (status done)
  std::filesystem::path path;           // where the redacted video was saved
  std::optional<std::string> captions;  // WebVTT, as the service sent it
};

class VideoJobRunner {
 public:
  using Reporter = std::function<void(const std::string& text)>;
  using Progress = std::function<void(double fraction)>;
  using Update = std::function<void(const api::VideoJob& job)>;

  // The largest upload part held in memory; a job asking for bigger parts fails.
  static constexpr std::int64_t kMaxPartSize = 64LL * 1024 * 1024;
  // Said when the service's upload plan cannot carry the whole video.
  static constexpr std::string_view kBadPlan = "The narv was asked to upload this video in parts that can't hold it.";
  static constexpr std::string_view kNotRedacted = "The video could not be redacted.";
  // Said on a video whose job the user cancelled while a run followed it.
  static constexpr std::string_view kCancelled = "Cancelled";
  // Said when a finished job has no result parts for a video that had bytes.
  static constexpr std::string_view kEmptyResult = "The redacted video came back empty.";
  // Parts are numbered in 32 bits on the wire, from 0.
  static constexpr std::int64_t kMostParts = std::int64_t{1} << 32;
  static constexpr std::string_view kTooManyParts =
      "The redacted video came back in more parts than the narv can fetch.";

  VideoJobRunner(std::shared_ptr<NarvService> service, std::shared_ptr<runtime::Sleeper> sleep);

  // Creates, uploads, starts and follows the job for `file`, then saves the result into
  // `folder`. `report` receives "Uploading… N%" per part, the job's describe() text per status
  // answer and "Downloading… N%" per result part. Throws JobError.
  VideoJobOutcome run(const api::FileUpload& file, double seconds, const api::VideoJobOptions& options,
                      const std::filesystem::path& folder, const Reporter& report, std::stop_token stop = {}) const;

  // Sends the parts of `file` that `job` asks for, one at a time. Throws JobError.
  void upload(const api::FileUpload& file, const api::VideoJob& job, const Progress& progress,
              std::stop_token stop = {}) const;

  // Asks for the job at once, then after each wait of the poll intervals while it is under way;
  // gives its final record. A job the user cancels meanwhile (`user_cancelled`) ends the follow
  // at once with its last record marked cancelled, whatever the service says next. Throws
  // NarvError.
  api::VideoJob follow(const std::string& job_id, const Update& update, std::stop_token stop = {}) const;

  // The service accepted the user's cancel of `job_id`: every run of this runner that carries that
  // job ends now, its video failing with kCancelled, instead of waiting for a status that may
  // never come (a service can go on saying "running"). True when some run carried it. Safe from
  // any thread; the runner's settings stay as they were built.
  bool user_cancelled(const std::string& job_id) const;

  // Saves the job's result into `folder` under the service's name for it (reduced to a plain
  // file name), else `fallback_name` when the service's name is unusable (also when it is too
  // long for the file system), else "video_redacted"; returns the path.
  // The result is written to "NAME.part" and takes a free name only once complete. Throws JobError.
  std::filesystem::path download(const api::VideoJob& job, const std::filesystem::path& folder,
                                 const Progress& progress, std::stop_token stop = {},
                                 std::string_view fallback_name = "video_redacted") const;

  // Makes `call` (a fresh attempt each time) and repeats it after 1, 2 and 4 s while it fails
  // because the service was unreachable or answered with a status of 500 or more. Gives the
  // call's value or throws its last NarvError.
  template <class Call>
  auto with_retries(Call&& call, std::stop_token stop = {}) const -> decltype(call()) {
    for (std::uint32_t attempt = 0;; ++attempt) {
      try {
        return call();
      } catch (const api::NarvError& error) {
        if (attempt >= max_retries_ || !retryable(error) || stop.stop_requested()) throw;
        if (!sleep_->sleep_for(std::chrono::seconds(1LL << attempt), stop)) throw;
      }
    }
  }

  const std::vector<std::chrono::seconds>& poll_intervals() const { return poll_intervals_; }
  std::uint32_t max_retries() const { return max_retries_; }

 private:
  // The jobs the runs carry, each with the stop that ends its run when the user cancels it.
  struct Carried;
  class Watch;
  static bool retryable(const api::NarvError& error);
  api::VideoJob follow_watched(const std::string& job_id, const Update& update, const Watch& watch) const;

  std::shared_ptr<NarvService> service_;
  std::shared_ptr<runtime::Sleeper> sleep_;
  std::vector<std::chrono::seconds> poll_intervals_{std::chrono::seconds(2), std::chrono::seconds(3),
                                                    std::chrono::seconds(5)};
  std::uint32_t max_retries_ = 3;
  std::shared_ptr<Carried> carried_;
};

namespace video_jobs {

// The application's sleep: a real, stoppable wait.
std::shared_ptr<runtime::Sleeper> real_sleep();

// "Uploading… 33%": the fraction in whole percent, halves away from zero.
std::string percent_text(std::string_view what, double fraction);

// The last "/"-separated component of a name from the service, or none when that is empty,
// "." or "..", or holds a NUL byte.
std::optional<std::string> plain_name(std::string_view name);

}  // namespace video_jobs
}  // namespace narv::core
