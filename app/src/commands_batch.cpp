// Batch and file commands.
#include <sys/stat.h>

#include <algorithm>

#include "narv/app/command.hpp"
#include "narv/app/crash.hpp"
#include "narv/core/batch_options.hpp"
#include "narv/platform/files.hpp"
#include "narv/platform/runtime.hpp"

namespace narv::app {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNotChosen = "Couldn't save it: that place wasn't picked in a save dialog";

// Whether `path`, once its folder's links are resolved, lies inside `folder`.
bool inside(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  fs::path target = fs::weakly_canonical(path.parent_path(), ec);
  if (ec || path.filename().empty()) return false;
  auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  return r == root.end();
}

// Pages write only where the user picked a file in a save dialog, or into the outputs folder.
void check_target(Call& call, const fs::path& to) {
  auto app = call.state().handle();
  if (to.is_absolute() && app && app->chosen_for_saving(to)) return;
  if (to.is_absolute() && inside(call.state().paths().outputs(), to)) return;
  throw Failure(kNotChosen);
}

std::string system_text(const std::system_error& e) { return "Couldn't save it: " + e.code().message(); }

// The mode of the file there now, so a replaced file keeps its permissions.
mode_t mode_of(const fs::path& path, mode_t fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return fallback;
}

json::Json save_text(Call& call) {
  const std::string text = call.required("text", args::text);
  const fs::path to = call.required("to", args::path);
  check_target(call, to);
  try {
    // Written beside and renamed over, so a full disk never leaves half a file.
    platform::files::replace(to, text, mode_of(to, 0644));
  } catch (const std::system_error& e) {
    throw Failure(system_text(e));
  }
  return nullptr;
}

json::Json save_copy(Call& call) {
  const fs::path from = call.required("from", args::path);
  const fs::path to = call.required("to", args::path);
  check_target(call, to);
  std::error_code ec;
  if (fs::equivalent(from, to, ec)) return nullptr;  // the file is already there
  try {
    // Written beside and renamed over, as save_text is.
    platform::files::replace_with_copy(to, from);
  } catch (const std::system_error& e) {
    throw Failure(system_text(e));
  }
  return nullptr;
}

json::Json open_path(Call& call) {
  const fs::path path = call.required("path", args::path);
  // The opener refuses programs and launchers: it knows what the desktop would do with the file.
  auto app = call.state().handle();
  if (!app) throw Failure("The desktop can't be reached yet.");
  if (auto failed = app->open_path(path)) throw Failure(*failed);
  return nullptr;
}

json::Json reveal(Call& call) {
  const fs::path path = call.required("path", args::path);
  auto app = call.state().handle();
  if (!app) throw Failure("The desktop can't be reached yet.");
  if (auto failed = app->reveal(path)) throw Failure(*failed);
  return nullptr;
}

json::Json batch_add(Call& call) {
  std::vector<fs::path> given = call.required("paths", args::paths);
  std::vector<fs::path> files;
  for (auto& p : given) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) files.push_back(std::move(p));
  }
  for (const auto& f : files) crash::known_names().remember(f);
  call.state().batch().add(files);
  return nullptr;
}

json::Json batch_run(Call& call) {
  const bool resume = call.required("resume", args::boolean);
  // A run that cannot start says why, rather than a success after which nothing happens.
  if (auto why = call.state().batch().book_run()) throw Failure(*why);
  call.after_reply([state = call.shared_state(), resume](std::stop_token stop) {
    state->batch().run(resume, stop);
    state->refresh_account(stop);
  });
  return nullptr;
}

}  // namespace

std::vector<Command> batch_commands() {
  return {
      {"batch_add", false, batch_add},
      {"batch_remove", false,
       [](Call& call) -> json::Json {
         call.state().batch().remove(call.required("id", args::uuid));
         return nullptr;
       }},
      {"batch_clear", false,
       [](Call& call) -> json::Json {
         call.state().batch().clear();
         return nullptr;
       }},
      {"batch_set_selected", false,
       [](Call& call) -> json::Json {
         call.state().batch().set_selected(
             call.required("selected", [](const json::Node& n) { return core::read_operation_set(n); }));
         return nullptr;
       }},
      {"batch_set_options", false,
       [](Call& call) -> json::Json {
         call.state().batch().set_options(
             call.required("options", [](const json::Node& n) { return core::BatchOptions::read(n, args::kRecord); }));
         return nullptr;
       }},
      {"batch_run", false, batch_run},
      // The run's task then ends at once; the files it had not done are marked stopped.
      {"batch_stop", false,
       [](Call& call) -> json::Json {
         call.state().batch().stop();
         return nullptr;
       }},
      {"save_text", false, save_text},
      {"save_copy", false, save_copy},
      {"reveal", false, reveal},
      {"open_path", false, open_path},
  };
}

}  // namespace narv::app
