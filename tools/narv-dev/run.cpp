// Verbs of the runs outside the main window: one quick run of files, and a hot folder polled
// until interrupted. Both reach the service at NARV_BASE_URL.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/core/hot_folders.hpp"
#include "narv/core/media.hpp"
#include "narv/core/paths.hpp"
#include "narv/core/quick_run.hpp"
#include "service_connection.hpp"
#include "verbs.hpp"

namespace narv::dev {
namespace {
namespace fs = std::filesystem;

// The command line's run actions and the operations each stands for.
const std::map<std::string, core::OperationSet>& actions() {
  // Built on the first call and returned by reference, so iterators into it stay valid. "share"
  // stands for two operations, redaction and sharing; the other actions map to one each.
  static const std::map<std::string, core::OperationSet> table{
      {"redact", {core::Operation::PiiRedact}},    {"share", {core::Operation::PiiRedact, core::Operation::Share}},
      {"summarise", {core::Operation::Summarise}}, {"sniff", {core::Operation::PiiDetect}},
      {"extract", {core::Operation::Extract}},
  };
  return table;
}

core::RunOptions run_options(const Options& options) {
  auto text = options.value("--options");
  // Without --options the defaults of RunOptions apply. Text that is present must parse and read
  // as run options, or the JSON error becomes a UsageError naming the option.
  if (!text) return {};
  try {
    return json::read_document(*text, [](const json::Node& n) { return core::RunOptions::read(n); });
  } catch (const json::Error& e) {
    throw UsageError(fmt::format("bad --options: {}", e.what()));
  }
}

// A private working folder for the batch's own copies, removed at the end.
struct WorkFolder {
  fs::path path;
  WorkFolder() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string;
    // afterwards it holds the name of the folder really made.
    std::string pattern = (fs::temp_directory_path() / "narv-dev-run-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("Couldn't make a working folder");
    path = pattern;
  }
  ~WorkFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program if another exception were already unwinding.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::shared_ptr<core::QuickRunner> quick_runner(const Options& options, const fs::path& work) {
  auto connection = connect(device_key(options.value("--key")));
  // Both runners share the one service. Their shared pointers keep it alive after the local
  // connection goes out of scope.
  auto videos = std::make_shared<core::VideoJobRunner>(connection.service, core::video_jobs::real_sleep());
  return std::make_shared<core::QuickRunner>(connection.service, work, videos, core::media::ffprobe());
}

int run(const Args& args) {
  Options options(args, {{"--to", Takes::One}, {"--key", Takes::One}, {"--options", Takes::One}});
  // At least two words are needed: the action, then one or more files.
  options.expect_positional(2, 100000);
  const auto& action = options.positional()[0];
  // The action is looked up before a working folder or a connection is made, so a mistyped one
  // fails with nothing to undo.
  auto found = actions().find(action);
  if (found == actions().end())
    throw UsageError(fmt::format("unknown action {} (redact, share, summarise, sniff, extract)", action));
  std::vector<fs::path> files;
  for (auto it = options.positional().begin() + 1; it != options.positional().end(); ++it)
    files.push_back(fs::absolute(*it));
  // Without --to, where the user's settings send the runs outside the main window.
  fs::path to;
  // The settings file is loaded only when --to is missing.
  if (auto given = options.value("--to")) {
    to = *given;
  } else {
    auto paths = core::Paths::user();
    to = core::destination(core::Settings::load(paths.settings()), paths);
  }
  WorkFolder work;
  auto result = quick_runner(options, work.path)->run(files, found->second, run_options(options), fs::absolute(to));
  // The readable summary goes to standard error, leaving standard output with just the JSON for a
  // script to parse.
  std::cerr << core::quick_run::summary(result) << "\n";
  std::cout << json::dump(core::to_json(result)) << "\n";
  return result.failures.empty() ? 0 : 1;  // a lost result must not read as success
}

int hot_folder(const Args& args) {
  Options options(
      args,
      {{"--operations", Takes::Greedy}, {"--options", Takes::One}, {"--interval", Takes::One}, {"--key", Takes::One}});
  options.expect_positional(2, 2);
  core::OperationSet operations;
  for (const auto& name : options.values("--operations")) {
    auto op = core::Operation::from_name(name);
    if (!op) throw UsageError(fmt::format("unknown operation {}", name));
    operations.insert(*op);
  }
  if (operations.empty()) throw UsageError("--operations needs at least one operation");
  // Seconds may be fractional and are cut to whole milliseconds: "0.5" gives 500, and the default
  // "3" gives 3000.
  auto interval = std::chrono::milliseconds(
      static_cast<long long>(std::stod(options.value("--interval").value_or("3")) * 1000));

  // Interrupts are taken here, by sigwait, not by the pollers' threads made below.
  sigset_t stop_signals;
  // A new thread inherits the mask of the one that makes it, so the signals must be blocked before
  // the runner and HotFolders exist. Otherwise Ctrl+C could take its default action and end the
  // process without running WorkFolder's destructor.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Declared before `hot` so that it is destroyed after it: the rules file and the runner's
  // working folder both lie inside.
  WorkFolder work;
  core::HotFolders hot(work.path / "hot-folders.json", quick_runner(options, work.path / "working"), interval);
  // Set before the rule is added, so that the first run is reported too. The callback holds `hot`
  // by reference, and std::endl flushes each result at once for a reader on a pipe.
  hot.set_on_run([&](const core::HotFolderRule& rule, const core::QuickResult& result) {
    std::cerr << hot.last_activity()[rule.id] << "\n";
    std::cout << json::dump(core::to_json(result)) << std::endl;
  });
  // The random id is kept in this local rule because the activity lookups here and in the callback
  // use it as their key.
  core::HotFolderRule rule{platform::Uuid::random(),
                           "narv-dev",
                           fs::absolute(options.positional()[0]),
                           fs::absolute(options.positional()[1]),
                           operations,
                           run_options(options),
                           true};
  hot.add(rule);
  std::cerr << fmt::format("Watching {} every {} ms; Ctrl+C ends.\n", rule.watch.string(), interval.count());
  int signal = 0;
  // Blocks this thread until SIGINT or SIGTERM arrives, then lets the function return normally so
  // that the destructors run.
  sigwait(&stop_signals, &signal);
  // Indexing the map gives an empty string when the rule has no activity yet, and then nothing is
  // printed.
  if (auto text = hot.last_activity()[rule.id]; !text.empty()) std::cerr << "Last: " << text << "\n";
  return 0;
}

const Registrar run_verb{{"run", "ACTION FILE... [--to DIR] [--options RUNOPTIONS_JSON] [--key KEY]", run}};
const Registrar hot_folder_verb{
    {"hot-folder", "WATCH OUTPUT --operations OP... [--options RUNOPTIONS_JSON] [--interval SECONDS] [--key KEY]",
     hot_folder}};

}  // namespace
}  // namespace narv::dev
