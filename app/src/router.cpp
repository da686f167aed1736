/*
 * Turns a page's named command with JSON arguments into one Outcome handed to the caller's
 * callback. Router keeps a table of commands built once and looked up by name; `call` runs a plain
 * command on the calling thread and a task command through the state's `spawn`. Both ways go
 * through `run`, which parses the arguments, calls the body and turns whatever it throws into a
 * failure text. Jobs that the body left for later are collected on the way and started after the
 * answer has been given.
 */
#include "narv/app/router.hpp"

#include <atomic>
#include <unordered_map>

#include <fmt/format.h>

#include "narv/app/app_state.hpp"
#include "narv/app/command.hpp"
#include "narv/app/crash.hpp"
#include "narv/platform/log.hpp"

namespace narv::app {
namespace {

auto logger() { return log::get("narv_app::commands"); }

// A task command that comes while the run is ending.
constexpr const char* kClosing = "File Narvalet is closing";

// Answers at most once, whatever the body does.
class Once {
 public:
  // Shared by the spawned task and by `Router::call`, which answers itself when the spawn is
  // refused; the atomic flag lets the first answer through and drops a later one, from whichever
  // thread.
  explicit Once(Done done) : done_(std::move(done)) {}
  void operator()(Outcome outcome) {
    if (answered_.exchange(true)) return;
    done_(std::move(outcome));
  }

 private:
  Done done_;
  std::atomic<bool> answered_{false};
};

using Jobs = std::vector<Call::Job>;

// `after` is filled only once the body has returned, so a command that throws leaves it empty and
// its jobs are never started.
Outcome run(const Command& command, const std::shared_ptr<AppState>& state, const std::string& window,
            const std::string& arguments, const std::shared_ptr<Channel>& channel, Jobs& after) {
  try {
    json::Node args;
    try {
      // Empty arguments count as `{}`, so a command without parameters can be called with nothing.
      args = json::parse(arguments.empty() ? std::string_view("{}") : std::string_view(arguments));
    } catch (const json::Error& e) {
      return Outcome::failure(fmt::format("invalid args for command `{}`: {}", command.name, e.what()));
    }
    if (args.type() != json::Type::Object) {
      return Outcome::failure(fmt::format("invalid args for command `{}`: expected an object", command.name));
    }
    Call call(state, window, command.name, std::move(args), channel);
    // A command with `text_body` gives its reply already written as text, which is passed on as it
    // stands; otherwise `body` gives a value that is dumped to JSON here.
    if (command.text_body) {
      std::string text = command.text_body(call);
      after = call.take_after_reply();
      return Outcome::reply(std::move(text));
    }
    json::Json reply = command.body(call);
    after = call.take_after_reply();
    return Outcome::reply(json::dump(reply));
  } catch (const Failure& e) {
    // Failure and ArgumentError are expected answers: their text goes to the page unchanged, with
    // no log line and no crash report. They must be caught before std::exception, which would
    // otherwise treat them as unexpected if they derive from it.
    return Outcome::failure(e.what());
  } catch (const ArgumentError& e) {
    return Outcome::failure(e.what());
  } catch (const std::exception& e) {
    logger()->error("the command {} failed unexpectedly: {}", command.name, crash::clean(e.what()));
    crash::report(e.what());
    return Outcome::failure(fmt::format("Something went wrong: {}", crash::clean(e.what())));
  } catch (...) {
    logger()->error("the command {} failed unexpectedly", command.name);
    crash::report("an unknown exception");
    return Outcome::failure("Something went wrong.");
  }
}

// Each job as a task of the run, every failure caught. Once the run is ending they start no more.
void start(AppState& state, Jobs jobs) {
  for (auto& job : jobs) {
    // The reply is already out when a job runs, so an error has nobody to go to but the log and
    // the crash report.
    state.spawn([job = std::move(job)](std::stop_token stop) {
      try {
        job(stop);
      } catch (const std::exception& e) {
        logger()->error("a command's task failed: {}", crash::clean(e.what()));
        crash::report(e.what());
      } catch (...) {
        crash::report("an unknown exception");
      }
    });
  }
}

}  // namespace

std::vector<Command> page_commands() {
  std::vector<Command> all;
  // The order of the areas here, and of the commands in each, is the order that `Router::names`
  // gives back.
  for (auto* area : {&app_commands, &account_commands, &batch_commands, &history_commands, &video_commands,
                     &chat_commands, &pond_commands}) {
    for (auto& command : (*area)()) all.push_back(std::move(command));
  }
  return all;
}

// Always throws, so callers may use the value they looked up straight after the check.
void Call::missing(std::string_view key) const {
  throw ArgumentError(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                  command_, command_, key));
}

void Call::invalid(std::string_view key, const std::string& reason) const {
  throw ArgumentError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

void Call::channel_argument(std::string_view key) const {
  auto n = arguments_.find(key);
  if (!n) missing(key);
  // A channel is an object with exactly one member, a nonzero integer: `{"__narvChannel": 3}`
  // passes, while `{"__narvChannel": 0}` or the same object with a second member is refused as
  // invalid.
  bool handle = n->type() == json::Type::Object && n->members().size() == 1;
  if (handle) {
    auto id = n->find("__narvChannel");
    handle = id && id->type() == json::Type::Integer && id->as_uint64().value_or(0) != 0;
  }
  if (!handle) invalid(key, fmt::format("invalid type: {}, expected a channel", n->unexpected()));
}

// The map answers lookups but has no order of its own, so the names are kept beside it in the
// order they were given.
struct Router::Table {
  std::vector<std::string> order;
  std::unordered_map<std::string, Command> commands;
};

Router::Router(std::shared_ptr<AppState> state) : Router(std::move(state), page_commands()) {}

Router::Router(std::shared_ptr<AppState> state, std::vector<Command> commands)
    : state_(std::move(state)), table_(std::make_unique<Table>()) {
  for (auto& command : commands) {
    // Copied first, because the command is moved from on the next line. A name given twice stops
    // the construction instead of one command silently hiding the other.
    std::string name = command.name;
    if (!table_->commands.emplace(name, std::move(command)).second) {
      throw std::logic_error("a command of the pages is named twice: " + name);
    }
    table_->order.push_back(std::move(name));
  }
}

Router::~Router() = default;

bool Router::knows(std::string_view name) const { return table_->commands.count(std::string(name)) != 0; }

bool Router::is_task(std::string_view name) const {
  auto it = table_->commands.find(std::string(name));
  return it != table_->commands.end() && it->second.task;
}

std::vector<std::string> Router::names() const { return table_->order; }

// False means only that the name is unknown; `done` gets its answer in that case too. For a plain
// command `done` has been called before this returns, for a task it may be called later and from
// another thread.
bool Router::call(std::string_view window, std::string_view name, std::string_view arguments,
                  std::shared_ptr<Channel> channel, Done done) const {
  auto once = std::make_shared<Once>(std::move(done));
  if (!knows(name)) {
    (*once)(Outcome::failure(fmt::format("Command {} not found", name)));
    return false;
  }
  const Command& command = table_->commands.at(std::string(name));
  if (!command.task) {
    Jobs after;
    (*once)(run(command, state_, std::string(window), std::string(arguments), channel, after));
    start(*state_, std::move(after));
    return true;
  }
  // The task may outlive this call and the router, so it takes copies: the command rather than a
  // reference into the table, the state's shared pointer, and strings in place of the caller's
  // views.
  bool started = state_->spawn([command, state = state_, window = std::string(window),
                                arguments = std::string(arguments), channel = std::move(channel),
                                once](std::stop_token) {
    Jobs after;
    (*once)(run(command, state, window, arguments, channel, after));
    start(*state, std::move(after));
  });
  // A refused spawn never runs the task, so the answer has to come from here; the return value
  // stays true because the command exists.
  if (!started) (*once)(Outcome::failure(kClosing));
  return true;
}

}  // namespace narv::app
