#pragma once
// How a command is written: a name, whether it runs as a task, and a body that decodes its
// arguments from the call (before doing anything) and returns its reply as JSON. A body fails
// with `Failure` for a sentence the page shows; anything else it throws is answered as a
// failure too, and the program goes on. Included only by the files that define commands.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "narv/app/app_handle.hpp"
#include "narv/app/app_state.hpp"
#include "narv/platform/json.hpp"

namespace narv::app {

// A command's own failure: what() is the sentence shown to the page.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument that is missing or does not decode; the body did not run.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One call being answered.
class Call {
 public:
  Call(std::shared_ptr<AppState> state, std::string window, std::string command, json::Node arguments,
       std::shared_ptr<Channel> channel)
      : state_(std::move(state)),
        window_(std::move(window)),
        command_(std::move(command)),
        arguments_(std::move(arguments)),
        channel_(std::move(channel)) {}

  AppState& state() const { return *state_; }
  const std::shared_ptr<AppState>& shared_state() const { return state_; }
  const std::string& window() const { return window_; }
  const std::string& command() const { return command_; }
  const std::shared_ptr<Channel>& channel() const { return channel_; }

  // The value under `key`, read by `read(const json::Node&)`; a missing key or a value that does
  // not read throws ArgumentError naming the key and the command.
  template <class F>
  auto required(std::string_view key, F&& read) const -> decltype(read(std::declval<const json::Node&>())) {
    auto n = arguments_.find(key);
    if (!n) missing(key);
    try {
      return read(*n);
    } catch (const json::Error& e) {
      invalid(key, e.problem());
    } catch (const std::exception& e) {
      invalid(key, e.what());
    }
  }
  // None when the key is missing or null.
  template <class F>
  auto optional(std::string_view key, F&& read) const
      -> std::optional<std::decay_t<decltype(read(std::declval<const json::Node&>()))>> {
    auto n = arguments_.find(key);
    if (!n || n->is_null()) return std::nullopt;
    return required(key, std::forward<F>(read));
  }
  // Work that goes on as a task of the run once the page has its reply (a run started by the
  // command); its token is requested when the run ends.
  using Job = std::function<void(std::stop_token)>;
  void after_reply(Job job) { after_reply_.push_back(std::move(job)); }
  std::vector<Job> take_after_reply() { return std::move(after_reply_); }

  // A channel argument: the handle of a channel the page made, {"__narvChannel": id}, the form
  // the page bridge hands a channel on in. Anything else there throws ArgumentError, so a body
  // never runs to stream into something that is no channel.
  void channel_argument(std::string_view key) const;

 private:
  [[noreturn]] void missing(std::string_view key) const;
  [[noreturn]] void invalid(std::string_view key, const std::string& reason) const;

  std::shared_ptr<AppState> state_;
  std::string window_;
  std::string command_;
  json::Node arguments_;
  std::shared_ptr<Channel> channel_;
  std::vector<Job> after_reply_;
};

struct Command {
  std::string name;
  bool task = false;
  std::function<json::Json(Call&)> body;
  // Instead of `body`: a reply that is already JSON text.
  std::function<std::string(Call&)> text_body = {};
};

// Readers of the common argument types.
namespace args {
std::string text(const json::Node& n);
bool boolean(const json::Node& n);
platform::Uuid uuid(const json::Node& n);
std::filesystem::path path(const json::Node& n);
std::vector<std::filesystem::path> paths(const json::Node& n);
// How a page's record arguments are read: as objects only. The array form of stored files would
// take `[]` for a record of defaults.
inline constexpr json::Record::Form kRecord = json::Record::Form::ObjectOnly;
}  // namespace args

// The commands of each area, as table entries: the one place a command's name, where it runs
// and its body are written.
std::vector<Command> app_commands();
std::vector<Command> account_commands();
std::vector<Command> batch_commands();
std::vector<Command> history_commands();
std::vector<Command> video_commands();
std::vector<Command> chat_commands();
std::vector<Command> pond_commands();
// Every area's commands, area by area: the router's table.
std::vector<Command> page_commands();

}  // namespace narv::app
