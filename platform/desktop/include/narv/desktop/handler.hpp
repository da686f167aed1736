#pragma once
// What the page bridge hands to the application: one call from a page, with the calling window's
// label (taken from the webview, never from the page's message), the command's name, its JSON
// arguments, the answer channels the page passed, and a one-shot reply. The reply and the
// channels may be used from any thread; they post what they carry to the window thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace narv::desktop {

namespace detail {
struct CallState;
}

// A page's answer channel. Messages reach the page's handler one at a time, in the order they
// were sent; all messages sent before the reply reach the page before its promise settles. The
// channel ends with the reply: later messages are dropped.
class Channel {
 public:
  std::uint64_t id() const { return id_; }
  // `json`: the message as JSON text.
  void send(std::string json) const;

 private:
  friend struct detail::CallState;
  Channel(std::shared_ptr<detail::CallState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::CallState> state_;
  std::uint64_t id_;
};

// The one-shot reply of a call: the first of ok/fail counts, later ones are ignored. A reply
// dropped unanswered (the last copy destroyed) fails the call with "The command did not answer",
// so every page promise settles.
class Reply {
 public:
  void ok(std::string json) const;        // the reply value as JSON text ("null" for nothing)
  void fail(std::string sentence) const;  // the user-facing sentence the page's promise rejects with
  bool answered() const;

 private:
  friend struct detail::CallState;
  friend class Bridge;
  friend struct Call;
  explicit Reply(std::shared_ptr<detail::CallState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CallState> state_;
};

struct Call {
  std::string window;   // label of the calling page's window
  std::string command;  // as the page named it
  std::string args;     // a JSON object as text
  // Top-level argument keys whose value is a page channel ({"__narvChannel": id}), with its id.
  std::map<std::string, std::uint64_t, std::less<>> channel_keys;
  Reply reply;

  // The channel passed under `key`, if the page passed one there.
  std::optional<Channel> channel(std::string_view key) const;
};

// The application's side of the bridge. `handle` runs on the window thread; it returns false when
// it does not know the command (the page then gets "Command X not found"), true otherwise, having
// answered already or keeping `call.reply` to answer later from any thread.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual bool handle(Call& call) = 0;
};

}  // namespace narv::desktop
