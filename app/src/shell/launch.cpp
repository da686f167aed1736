/*
 * Carries out what a command line asks, both at the first start and for later launches passed to
 * the running program. startup_task settles the session and second_launch parses the new
 * arguments; both then go through handle. That shows windows directly and gives longer work to
 * spawn, which runs it as a task on the shared state. A run from a terminal reports back through
 * its LaunchAnswer and holds the program open meanwhile.
 */
#include "narv/app/shell/launch.hpp"

#include <memory>

#include "narv/app/anywhere.hpp"
#include "narv/app/app_state.hpp"
#include "narv/app/crash.hpp"
#include "narv/platform/log.hpp"

namespace narv::app::launch {
namespace fs = std::filesystem;
namespace {

auto logger() { return log::get("file_narv_lib"); }

// Runs `work` as a task of the run with the state kept alive; a failure is logged, never thrown.
template <class F>
void spawn(AppState& state, F work) {
  // The task owns a reference to the state, so the state outlives the caller. The lambda is
  // mutable so that the work may change its own captures.
  state.spawn([self = state.shared_from_this(), work = std::move(work)](std::stop_token stop) mutable {
    try {
      work(*self, stop);
    } catch (const std::exception& e) {
      logger()->error("a launch's work failed: {}", e.what());
      crash::report(e.what());
    }
  });
}

// Holds the program open until the last copy is dropped (the run's task has ended, however).
std::shared_ptr<void> held_open(const std::shared_ptr<AppHandle>& app) {
  if (!app) return nullptr;
  app->hold_open();
  // A shared_ptr made with a deleter calls it even for a null pointer, so let_close runs once,
  // when the last copy goes. The pointer itself tests as null and can't be used to ask whether the
  // program is held.
  return std::shared_ptr<void>(nullptr, [app](void*) { app->let_close(); });
}

}  // namespace

bool tells_only_its_files(const Cli& cli) { return cli.command && cli.command->kind == LaunchCommand::Run; }

bool shows_main_at_start(const Cli& cli, bool tray_host) {
  // Hidden counts only with a tray to reach the program from; without one, and with no command,
  // the window is shown.
  if (cli.hidden && tray_host) return false;
  if (cli.command) {
    auto k = cli.command->kind;
    if (k == LaunchCommand::Toggle || k == LaunchCommand::RedactClipboard || k == LaunchCommand::Run) return false;
  }
  return true;
}

void open_files(AppState& state, const std::vector<fs::path>& files) {
  std::vector<fs::path> kept;
  for (const auto& f : files) {
    std::error_code ec;
    // Folders and missing files are dropped without a message. The main window is shown even if
    // nothing is left.
    if (fs::is_regular_file(f, ec)) kept.push_back(f);
  }
  auto app = state.handle();
  if (app) app->show_main();
  if (kept.empty()) return;
  // Done before the task starts, so the names are known should its work fail.
  for (const auto& f : kept) crash::known_names().remember(f);
  spawn(state, [kept](AppState& s, std::stop_token) { s.batch().add(kept); });
  state.publish_text("navigate", "\"/\"");
}

void handle(AppState& state, const Cli& cli, std::shared_ptr<desktop::LaunchAnswer> answer) {
  auto app = state.handle();
  if (!cli.command) {
    // Files win over hidden: a launch with both still opens the window.
    if (!cli.files.empty()) open_files(state, cli.files);
    else if (!cli.hidden && app) app->show_main();
    return;
  }
  const LaunchCommand& c = *cli.command;
  switch (c.kind) {
    case LaunchCommand::Show:
      if (app) app->show_main();
      break;
    case LaunchCommand::Toggle:
      if (app) app->toggle_drop();
      break;
    case LaunchCommand::RedactClipboard:
      spawn(state, [](AppState& s, std::stop_token stop) { anywhere::redact_clipboard(s, stop); });
      break;
    case LaunchCommand::Add: open_files(state, c.files); break;
    case LaunchCommand::Run:
      if (c.action) {
        // Held from here, before the task runs, so that another run's end cannot end this one.
        auto held = held_open(app);
        // The task has its own copy of the hold; the local one goes when this function returns.
        spawn(state,
              [ops = c.action->operations(), files = c.files, held, answer](AppState& s, std::stop_token stop) mutable {
                // However the run ends, the terminal is answered: one that throws has failed.
                std::shared_ptr<void> told(nullptr, [answer](void*) {
                  // Runs on a normal end too, after the real status was given, so the first finish
                  // has to be the one that counts.
                  if (answer) answer->finish(1);
                });
                auto report = anywhere::run_from_terminal(s, ops, files, stop);
                if (answer) {
                  for (const auto& line : report.lines) answer->say(line);
                  answer->finish(report.status);
                }
                held.reset();  // a run that throws lets go with its task
              });
      }
      break;
    case LaunchCommand::Mcp: break;
  }
}

void second_launch(AppState& state, const std::vector<std::string>& arguments, const std::string& directory,
                   std::shared_ptr<desktop::LaunchAnswer> answer) {
  Cli cli;
  try {
    // Relative names belong to the folder of the new launch, not to that of the running program.
    cli = Cli::parse_from_launch(arguments, directory);
  } catch (const CliError& e) {
    std::string text = e.what();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    logger()->warn("ignored a launch: {}", text);
    return;
  }
  handle(state, cli, std::move(answer));
}

void startup_task(AppState& state, const Cli& cli, std::shared_ptr<desktop::LaunchAnswer> answer) {
  // The session is settled before any command is handled, so the work finds it in place.
  if (state.has_key()) state.signed_in();
  else state.set_session(Session::signed_out());
  // Without a command or files, handle is not called, as it could show the main window.
  if (cli.command || !cli.files.empty()) handle(state, cli, std::move(answer));
  crash::send_stored(state.paths().crash(), state.base_url());
}

}  // namespace narv::app::launch
