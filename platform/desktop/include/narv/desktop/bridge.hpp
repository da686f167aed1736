#pragma once
// The page bridge without the webview: it decodes a page's message, refuses what the page may not
// call, hands the call to the framework's own commands or the application's handler, and turns
// replies and channel messages into what is posted back to the page. The window layer feeds it
// from each webview's script-message handler; tests feed it directly.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "narv/desktop/handler.hpp"
#include "narv/desktop/window_thread.hpp"
#include "narv/platform/json_pieces.hpp"

namespace narv::desktop {

// Runs a job on the window thread, in the order posted.
using Poster = std::function<void(std::function<void()>)>;
// Whether a page of the window `label` may call the framework command `command` ("plugin:…").
using Gate = std::function<bool(std::string_view label, std::string_view command)>;

// The page's address may call the core only when it is one of our own pages.
bool is_app_page(std::string_view uri);

// "Command " + name + " not allowed by ACL" and "Command " + name + " not found".
std::string not_allowed(std::string_view command);
std::string not_found(std::string_view command);

// The scripts that deliver to a page: an event; and messages of one channel, numbered from `first`
// on (`messages_json`: their JSON texts joined by commas), which the page reads as JSON data, as
// it reads a pieced event's (PiecedDelivery::kDeliver).
std::string event_script(std::string_view name, std::string_view payload_json);
std::string channel_script(std::uint64_t channel, std::uint64_t first, std::string_view messages_json);

// One page's side of an event sent in pieces: which pieces the page holds, and the scripts that
// bring it the next payload. A piece the page holds travels as its key alone; the page keeps
// exactly the pieces of the last payload it applied, the pieces of its pieces among them. A
// staging script's argument is ["stage", name, {key: plain piece, …}], followed, when it stages
// pieces that have pieces of their own, by {key: [skeleton, [keys of its pieces]], …}, and when
// it stages long pieces with characters past ASCII, by {key: piece, …} of those, every string of
// which holds its UTF-8 bytes as its characters (json::append_bytes_ascii): a webview holds a
// string with a character past U+00FF as two bytes a character, and these as one.
class PiecedDelivery {
 public:
  // The pieces of one script, in bytes: a page runs each script as one task.
  static constexpr std::size_t kScriptBytes = 1 << 20;
  // A plain piece of this many bytes or more with a character past ASCII goes as its bytes.
  static constexpr std::size_t kLongText = 1024;
  // How every script of a delivery begins: a call of the page's bridge with one argument, a JSON
  // array of what it delivers (its kind, the event's name, then what that kind takes), closed by
  // "])". On a page without a bridge the call fails and delivers nothing.
  static constexpr std::string_view kDeliver = "__narvBridge.deliver(";

  // The scripts that bring `payload` to the page as event `name`, to be run in order: the pieces
  // the page lacks, a few at a time, then the event. The last evaluates to true when the page
  // applied the payload, to false when it lacked a piece (it then holds none: send it again),
  // and fails when the page has no bridge (yet).
  std::vector<std::string> scripts(std::string_view name, const json::PiecedText& payload);

  // The page applied the payload of the last script.
  void applied();
  // The page holds no piece of this event anymore.
  void forget();

 private:
  struct Held {
    std::uint64_t key;
    json::Piece piece;  // kept, so that its address names it alone
  };
  std::map<const json::PiecedText*, Held> held_, sent_;
  std::uint64_t next_key_ = 1;
};

// A reply too large for one message of the page, as the scripts that bring it there, made one at a
// time so that the first goes while the rest is cut. A reply whose value is a list (the open
// proposals of a pond are 39 MB of them) comes as runs of its items, each a script that the page
// reads as values, as fast as JSON.parse reads them and only once; any other comes as its text
// in parts, which the page reads when it has them all. The call is answered with answer(name),
// which names where the reply waits.
class ReplyScripts {
 public:
  // A run's bytes, at least; a text's part's.
  static constexpr std::size_t kRunBytes = PiecedDelivery::kScriptBytes;
  static constexpr std::size_t kTextBytes = PiecedDelivery::kScriptBytes / 2;

  // The part keys a reply of `bytes` bytes may take, from its first key on: no two replies the
  // page holds at once may share a key.
  static std::uint64_t most_parts(std::size_t bytes);

  // `envelope` as the bridge writes it: {"ok":value,"ch":[…]} or {"err":…}.
  ReplyScripts(std::string name, std::string envelope, std::uint64_t first_key);
  ReplyScripts(const ReplyScripts&) = delete;
  ReplyScripts& operator=(const ReplyScripts&) = delete;

  // The next script, none after the last. The last puts the reply together under its name and
  // evaluates to true when the page holds it.
  std::optional<std::string> next();
  // What the call of the reply `name` is answered with.
  static std::string answer(std::string_view name);

 private:
  void as_text();

  std::string name_;
  std::string envelope_;
  std::uint64_t next_key_;
  std::optional<json::ListRuns> runs_;  // the value's list, cut as it goes
  json::PiecedText text_;               // or the envelope's text in parts, as JSON strings
  std::size_t sent_ = 0;
  std::string skeleton_;  // the envelope with its list emptied; null for a text
  std::string keys_;      // of the parts staged
  std::string stale_;     // of runs staged before the list turned out not to be read as values
  bool closed_ = false;
};

class Bridge {
 public:
  // Made on the window thread.
  Bridge(Poster post, Gate gate) : post_(std::move(post)), gate_(std::move(gate)) { record_window_thread(); }
  void set_handler(CommandHandler* application) { application_ = application; }
  void set_framework(CommandHandler* framework) { framework_ = framework; }

  // Window thread: one message from a page of window `label` showing `page_uri`. `answer` gets the
  // reply envelope (JSON text: {"ok":value,"ch":[[id,count],…]} or {"err":sentence,"ch":[…]})
  // exactly once; `to_page` gets the channel messages' scripts. Both are called on the window
  // thread.
  void receive(std::string label, std::string_view page_uri, std::string_view message,
               std::function<void(std::string)> answer, std::function<void(std::string)> to_page);

 private:
  Poster post_;
  Gate gate_;
  CommandHandler* application_ = nullptr;
  CommandHandler* framework_ = nullptr;
};

}  // namespace narv::desktop
