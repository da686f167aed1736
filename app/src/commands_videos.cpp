// Video job commands.
#include "narv/app/command.hpp"
#include "narv/core/file_kinds.hpp"

namespace narv::app {
namespace {

json::Json job_cancel(Call& call) {
  const std::string id = call.required("id", args::text);
  try {
    call.state().client()->cancel_video_job(id);
  } catch (const api::NarvError& e) {
    throw Failure(e.what());
  }
  // A batch or a quick run that carries the job ends its video now: the service may go on
  // reporting a cancelled job as running, and the run would follow it for good.
  call.state().job_runner()->user_cancelled(id);
  call.state().refresh_video_jobs();
  return nullptr;
}

json::Json job_download(Call& call) {
  const std::string id = call.required("id", args::text);
  api::VideoJob job;
  try {
    job = call.state().client()->video_job(id);
  } catch (const api::NarvError& e) {
    throw Failure(e.what());
  }
  try {
    // The service's names are reduced to a plain file name and the file is created exclusively
    // under a free name by the runner.
    // An unusable result name falls back to the redacted name of the job's own file.
    std::string fallback = "video_redacted";
    if (auto original = core::video_jobs::plain_name(job.filename))
      fallback = core::file_kinds::redacted_filename(*original);
    auto path = call.state().job_runner()->download(
        job, call.state().paths().outputs(), [](double) {}, call.state().ending(), fallback);
    return path.string();
  } catch (const core::JobError& e) {
    throw Failure(e.what());
  }
}

}  // namespace

std::vector<Command> video_commands() {
  return {
      {"jobs_refresh", true,
       [](Call& call) -> json::Json {
         call.state().refresh_video_jobs();
         return api::VideoJob::to_json(call.state().video_jobs());
       }},
      {"job_cancel", true, job_cancel},
      {"job_download", true, job_download},
  };
}

}  // namespace narv::app
