#include "narv/core/video_jobs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "narv/core/file_kinds.hpp"
#include "narv/core/writing.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/file_names.hpp"
#include "narv/platform/files.hpp"

namespace narv::core {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail_io(int error) { throw JobError::io(std::error_code(error, std::generic_category())); }

// A regular file opened for reading parts at any offset.
class Source {
 public:
  explicit Source(const fs::path& path) {
    auto opened = platform::files::open_regular(path);
    if (!opened) throw JobError::io(opened.error);
    file_ = std::move(opened.file);
    fd_ = file_.fd();
  }

  // Up to `size` bytes from `offset`: fewer at the end of the file, none past it.
  std::string read(std::int64_t offset, std::int64_t size) const {
    std::string part(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < part.size()) {
      ssize_t n = ::pread(fd_, part.data() + got, part.size() - got,
                          static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_io(errno);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    part.resize(got);
    return part;
  }

 private:
  platform::files::File file_;
  int fd_ = -1;
};

// Whether `parts` parts of `part_size` bytes can carry a file of `size` bytes, each part held
// in memory on its own.
bool plan_fits(std::int64_t parts, std::int64_t part_size, std::uint64_t size) {
  if (parts > 0 && (part_size <= 0 || part_size > VideoJobRunner::kMaxPartSize)) return false;
  if (parts <= 0) return size == 0;
  if (parts > VideoJobRunner::kMostParts) return false;  // their numbers would wrap
  auto capacity = static_cast<unsigned __int128>(parts) * static_cast<unsigned __int128>(part_size);
  return capacity >= size;
}

// Moves the finished `.part` file to the first free name for `name` in `folder`, never
// replacing a file that appeared meanwhile.
fs::path claim_name(const fs::path& part, std::string_view name, const fs::path& folder) {
  for (unsigned long n = 1;; ++n) {
    auto target = folder / platform::file_names::numbered(name, n);
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    int error = errno;
    if (error == EEXIST) continue;
    if (error != EINVAL && error != ENOSYS) fail_io(error);
    // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
    if (::link(part.c_str(), target.c_str()) == 0) {
      ::unlink(part.c_str());
      return target;
    }
    if (errno != EEXIST) fail_io(errno);
  }
}

}  // namespace

struct VideoJobRunner::Carried {
  struct Job {
    std::string id;
    std::stop_source stop;
    std::atomic<bool> cancelled{false};
  };
  std::mutex mutex;
  std::vector<Job*> jobs;
};

// One job carried by a run, from its creation to its end: its stop ends the run's service calls
// and waits, when the caller stops the run or when the user cancels the job.
class VideoJobRunner::Watch {
 public:
  Watch(Carried& carried, std::string id, std::stop_token stop)
      : carried_(carried), job_{std::move(id)}, forward_(stop, Forward{job_.stop}) {
    std::lock_guard lock(carried_.mutex);
    carried_.jobs.push_back(&job_);
  }
  ~Watch() {
    std::lock_guard lock(carried_.mutex);
    std::erase(carried_.jobs, &job_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  std::stop_token token() const { return job_.stop.get_token(); }
  bool cancelled() const { return job_.cancelled.load(); }

 private:
  struct Forward {
    std::stop_source& to;
    void operator()() const { to.request_stop(); }
  };
  Carried& carried_;
  Carried::Job job_;
  std::stop_callback<Forward> forward_;
};

JobError JobError::service(const api::NarvError& error) { return {Kind::Service, error.what(), error}; }
JobError JobError::failed(std::string text) { return {Kind::Failed, std::move(text), std::nullopt}; }
JobError JobError::io(const std::error_code& error) { return {Kind::Io, error.message(), std::nullopt}; }

VideoJobRunner::VideoJobRunner(std::shared_ptr<NarvService> service, std::shared_ptr<runtime::Sleeper> sleep)
    : service_(std::move(service)), sleep_(std::move(sleep)), carried_(std::make_shared<Carried>()) {}

bool VideoJobRunner::user_cancelled(const std::string& job_id) const {
  std::lock_guard lock(carried_->mutex);
  bool carried = false;
  for (auto* job : carried_->jobs) {
    if (job->id != job_id) continue;
    job->cancelled = true;
    job->stop.request_stop();
    carried = true;
  }
  return carried;
}

bool VideoJobRunner::retryable(const api::NarvError& error) {
  if (error.kind() == api::NarvError::Kind::Offline) return true;
  return error.kind() == api::NarvError::Kind::Api && error.status() >= 500;
}

VideoJobOutcome VideoJobRunner::run(const api::FileUpload& file, double seconds, const api::VideoJobOptions& options,
                                    const fs::path& folder, const Reporter& report, std::stop_token stop) const {
  api::VideoJob created;
  try {
    created = service_->create_video_job(file.filename, file.size, seconds, options, stop);
  } catch (const api::NarvError& e) {
    throw JobError::service(e);
  }

  // From here until the job has ended, the user's cancel ends the run.
  std::optional<Watch> watch(std::in_place, *carried_, created.id, stop);
  const std::stop_token carrying = watch->token();
  auto cancel_and_throw = [&](const JobError& failure) {
    if (watch->cancelled()) throw JobError::failed(std::string(kCancelled));
    platform::best_effort<api::NarvError>("the failure that ended the upload or the start is the one to show",
                                          [&] { service_->cancel_video_job(created.id, stop); });
    throw failure;
  };
  try {
    upload(
        file, created, [&](double f) { report(video_jobs::percent_text("Uploading", f)); }, carrying);
  } catch (const JobError& e) {
    cancel_and_throw(e);
  }
  if (watch->cancelled()) throw JobError::failed(std::string(kCancelled));
  try {
    service_->start_video_job(created.id, carrying);
  } catch (const api::NarvError& e) {
    cancel_and_throw(JobError::service(e));
  }

  api::VideoJob job;
  try {
    job = follow_watched(
        created.id, [&](const api::VideoJob& j) { report(j.describe()); }, *watch);
  } catch (const api::NarvError& e) {
    throw JobError::service(e);
  }
  if (job.status != api::JobStatus::Done) {
    if (watch->cancelled()) throw JobError::failed(std::string(kCancelled));
    throw JobError::failed(job.error.value_or(std::string(kNotRedacted)));
  }
  watch.reset();  // a finished job is no longer the user's to cancel
  // Saving nothing for a video that had bytes would lose it behind a file marked done.
  if (job.result_parts <= 0 && file.size > 0) throw JobError::failed(std::string(kEmptyResult));
  if (job.result_parts > kMostParts) throw JobError::failed(std::string(kTooManyParts));

  VideoJobOutcome outcome{job, {}, std::nullopt};
  outcome.path = download(
      job, folder, [&](double f) { report(video_jobs::percent_text("Downloading", f)); }, stop,
      file_kinds::redacted_filename(file.filename));
  if (job.has_captions) {
    outcome.captions = platform::best_effort<api::NarvError>(
        "the video is saved; captions are a bonus", [&] { return service_->video_job_captions(job.id, stop); });
  }
  return outcome;
}

void VideoJobRunner::upload(const api::FileUpload& file, const api::VideoJob& job, const Progress& progress,
                            std::stop_token stop) const {
  Source source(file.path);
  std::int64_t parts = std::max<std::int64_t>(job.parts, 0);
  // A plan whose parts cannot hold the file would leave the service with a truncated video.
  if (!plan_fits(parts, job.part_size, file.size)) {
    throw JobError::service(api::NarvError::bad_answer(std::string(kBadPlan)));
  }
  for (std::int64_t i = 0; i < parts; ++i) {
    std::string bytes = source.read(i * job.part_size, job.part_size);
    try {
      with_retries([&] { service_->upload_job_part(job.id, static_cast<std::uint32_t>(i), bytes, stop); }, stop);
    } catch (const api::NarvError& e) {
      throw JobError::service(e);
    }
    progress(static_cast<double>(i + 1) / static_cast<double>(parts));
  }
}

api::VideoJob VideoJobRunner::follow(const std::string& job_id, const Update& update, std::stop_token stop) const {
  Watch watch(*carried_, job_id, stop);
  return follow_watched(job_id, update, watch);
}

api::VideoJob VideoJobRunner::follow_watched(const std::string& job_id, const Update& update,
                                             const Watch& watch) const {
  const std::stop_token stop = watch.token();
  api::VideoJob last;
  last.id = job_id;
  // The user's cancel wins over whatever the service says or fails to say meanwhile.
  auto cancelled = [&] {
    last.status = api::JobStatus::Cancelled;
    update(last);
    return last;
  };
  for (std::size_t waits = 0;; ++waits) {
    if (watch.cancelled()) return cancelled();
    api::VideoJob job;
    try {
      job = with_retries([&] { return service_->video_job(job_id, stop); }, stop);
    } catch (const api::NarvError&) {
      if (watch.cancelled()) return cancelled();
      throw;
    }
    if (watch.cancelled()) return cancelled();
    last = job;
    update(job);
    if (api::is_final(job.status)) return job;
    auto interval = poll_intervals_[std::min(waits, poll_intervals_.size() - 1)];
    if (!sleep_->sleep_for(interval, stop)) {
      if (watch.cancelled()) return cancelled();
      throw api::NarvError::offline();
    }
  }
}

fs::path VideoJobRunner::download(const api::VideoJob& job, const fs::path& folder, const Progress& progress,
                                  std::stop_token stop, std::string_view fallback_name) const {
  // Every usable name in order of preference: one too long for the file system gives way to the next.
  std::vector<std::string> names;
  auto offer = [&](std::optional<std::string> name) {
    if (name) names.push_back(std::move(*name));
  };
  if (job.result_name) {
    offer(video_jobs::plain_name(*job.result_name));
  } else if (auto original = video_jobs::plain_name(job.filename)) {
    offer(file_kinds::redacted_filename(*original));
  }
  offer(video_jobs::plain_name(fallback_name));
  names.emplace_back("video_redacted");

  try {
    // The result is written beside under ".part" (removed again unless finished), so a
    // download that fails half-way never leaves a truncated video under the real name.
    std::optional<writing::NewFile> created;
    const std::string* name = nullptr;
    for (const auto& candidate : names) {
      try {
        created.emplace(writing::create(candidate + ".part", folder));
        name = &candidate;
        break;
      } catch (const std::system_error& e) {
        if (e.code() != std::errc::filename_too_long || &candidate == &names.back()) throw;
      }
    }
    auto& file = *created;
    std::int64_t parts = std::max<std::int64_t>(job.result_parts, 0);
    for (std::int64_t i = 0; i < parts; ++i) {
      std::string bytes;
      try {
        bytes = with_retries([&] { return service_->video_job_result(job.id, static_cast<std::uint32_t>(i), stop); },
                             stop);
      } catch (const api::NarvError& e) {
        throw JobError::service(e);
      }
      file.append(bytes);
      progress(static_cast<double>(i + 1) / static_cast<double>(parts));
    }
    file.finish();
    try {
      return claim_name(file.path(), *name, folder);
    } catch (...) {
      ::unlink(file.path().c_str());
      throw;
    }
  } catch (const std::system_error& e) {
    throw JobError::io(e.code());
  }
}

namespace video_jobs {

std::shared_ptr<runtime::Sleeper> real_sleep() { return runtime::real_sleeper(); }

std::string percent_text(std::string_view what, double fraction) {
  return fmt::format("{}\u2026 {}%", what, static_cast<long long>(std::round(fraction * 100)));
}

std::optional<std::string> plain_name(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

}  // namespace video_jobs
}  // namespace narv::core
