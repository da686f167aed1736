#pragma once
// The one entry from the pages into the core: a call names a command, carries one JSON object
// of arguments and perhaps a channel, and gets exactly one answer through `done`: a JSON value,
// or a failure sentence. Commands answered in the call run on the calling thread (the window
// layer's main thread) before `call` returns; task commands go to the runtime's task pool and
// answer from there.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "narv/app/app_handle.hpp"

namespace narv::app {

class AppState;
struct Command;

struct Outcome {
  bool ok = false;
  std::string value;  // ok: the reply as JSON text; otherwise the failure sentence

  static Outcome reply(std::string json) { return {true, std::move(json)}; }
  static Outcome failure(std::string sentence) { return {false, std::move(sentence)}; }
};

using Done = std::function<void(Outcome)>;

class Router {
 public:
  // Routes the pages' commands (`page_commands`).
  explicit Router(std::shared_ptr<AppState> state);
  // Routes these commands instead; a name given twice is refused (std::logic_error).
  Router(std::shared_ptr<AppState> state, std::vector<Command> commands);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Routes one page call. `window`: the calling window's label; `arguments`: the JSON object
  // the page sent (empty text counts as {}); `channel`: the stream of a channel argument, if
  // any. Returns whether the name is a command; an unknown name is answered "Command NAME not
  // found". `done` is called exactly once, perhaps before this returns.
  bool call(std::string_view window, std::string_view name, std::string_view arguments,
            std::shared_ptr<Channel> channel, Done done) const;

  // Whether the name is one of the commands, and whether it runs as a task.
  bool knows(std::string_view name) const;
  bool is_task(std::string_view name) const;
  // Every command name, in table order.
  std::vector<std::string> names() const;

 private:
  struct Table;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Table> table_;
};

}  // namespace narv::app
