#include "narv/desktop/bridge.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "narv/platform/json.hpp"

namespace narv::desktop {

namespace detail {

// What a call's reply and channels share. Channel counts and the answered flag change under one
// lock, so the count that goes with the reply is exactly the messages posted before it.
struct CallState {
  std::weak_ptr<CallState> self;
  Poster post;
  std::function<void(std::string)> answer;
  std::function<void(std::string)> to_page;
  std::mutex mutex;
  bool answered = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;  // channel id, messages sent
  // Messages not yet on their way to the page, in runs of one channel's. An answer streamed in
  // pieces of a few bytes is thousands of messages, and a page runs each script as a task of its
  // own, whose cost is mostly the script's: the messages that come while the window thread is
  // busy go together, a run a script.
  struct Run {
    std::uint64_t channel;
    std::uint64_t first;   // the number of its first message
    std::string messages;  // their JSON texts, joined by commas
  };
  std::vector<Run> waiting;

  static constexpr std::size_t kScriptBytes = 64 * 1024;

  static Channel channel(std::shared_ptr<CallState> self, std::uint64_t id) { return Channel(std::move(self), id); }
  static Reply reply(std::shared_ptr<CallState> self) { return Reply(std::move(self)); }

  void send(std::uint64_t channel, std::string json) {
    if (json.empty()) json = "null";
    bool first = false;
    {
      std::lock_guard lock(mutex);
      if (answered) return;
      auto it = counts.begin();
      while (it != counts.end() && it->first != channel) ++it;
      if (it == counts.end()) it = counts.insert(counts.end(), {channel, 0});
      const std::uint64_t number = it->second++;
      first = waiting.empty();
      if (first || waiting.back().channel != channel || waiting.back().messages.size() + json.size() > kScriptBytes) {
        waiting.push_back({channel, number, std::move(json)});
      } else {
        waiting.back().messages += ',';
        waiting.back().messages += json;
      }
    }
    if (!first) return;  // the job posted with the first one takes these too
    post([state = self.lock()] {
      assert_window_thread();
      std::vector<Run> runs;
      {
        std::lock_guard lock(state->mutex);
        runs.swap(state->waiting);
      }
      for (const auto& run : runs) state->to_page(channel_script(run.channel, run.first, run.messages));
    });
  }

  void settle(bool ok, std::string text) {
    std::string envelope;
    {
      std::lock_guard lock(mutex);
      if (answered) return;
      answered = true;
      json::SortedJson ch = json::SortedJson::array();
      for (auto& [id, n] : counts) ch.push_back({id, n});
      if (ok) {
        // The reply's own text becomes the envelope, in place when it has the room (a written
        // text mostly has): a copy of tens of megabytes is as many milliseconds of fresh memory.
        envelope = text.empty() ? std::string("null") : std::move(text);
        envelope.insert(0, "{\"ok\":");
      } else {
        envelope = "{\"err\":" +
                   json::SortedJson(text).dump(-1, ' ', false, json::SortedJson::error_handler_t::replace);
      }
      envelope += ",\"ch\":" + ch.dump() + "}";
    }
    post([sink = answer, envelope = std::move(envelope)]() mutable {
      assert_window_thread();
      sink(std::move(envelope));
    });
  }
};

// Copies of a Reply share one guard; the last one going answers a call left unanswered.
struct ReplyGuard {
  std::shared_ptr<CallState> state;
  ~ReplyGuard() {
    if (state) state->settle(false, "The command did not answer");
  }
};

}  // namespace detail

namespace {
std::string js_name(std::string_view name) {
  return json::SortedJson(std::string(name)).dump(-1, ' ', true, json::SortedJson::error_handler_t::replace);
}
}  // namespace

void Channel::send(std::string json) const { state_->send(id_, std::move(json)); }

void Reply::ok(std::string json) const { state_->settle(true, std::move(json)); }
void Reply::fail(std::string sentence) const { state_->settle(false, std::move(sentence)); }
bool Reply::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

std::optional<Channel> Call::channel(std::string_view key) const {
  auto it = channel_keys.find(key);
  if (it == channel_keys.end()) return std::nullopt;
  return detail::CallState::channel(reply.state_->self.lock(), it->second);
}

bool is_app_page(std::string_view uri) { return uri.starts_with("app://localhost/"); }

std::string not_allowed(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }
std::string not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

// JSON is a JavaScript expression, so payloads go in as they are: the page never evaluates text
// it did not get as JSON from us.
std::string event_script(std::string_view name, std::string_view payload_json) {
  std::string s = "window.__narvBridge&&window.__narvBridge.event(";
  s += js_name(name);
  s += ',';
  s += payload_json.empty() ? std::string_view("null") : payload_json;
  s += ')';
  return s;
}

std::string channel_script(std::uint64_t channel, std::uint64_t first, std::string_view messages_json) {
  std::string s(PiecedDelivery::kDeliver);
  s += "[\"channel\",";
  s += std::to_string(channel);
  s += ',';
  s += std::to_string(first);
  s += ",[";
  s += messages_json;
  s += "]])";
  return s;
}

namespace {

// The bytes past ASCII of a long text, which the page would hold as two bytes a character if
// one is past U+00FF (most often a curly quote); none for a short one.
std::size_t long_text_past_ascii(std::string_view text) {
  if (text.size() < PiecedDelivery::kLongText) return 0;
  return std::count_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Whether a value has the shape of a channel handle, {"__narvChannel": id}, whatever its id.
bool handle_shaped(const json::Node& value) {
  return value.type() == json::Type::Object && value.members().size() == 1 && value.find("__narvChannel");
}

// A channel's id: a whole number from 1 on (the page counts its channels from 1).
std::optional<std::uint64_t> channel_id(const json::Node& value) {
  if (value.type() != json::Type::Integer || value.as_uint64().value_or(0) == 0) return std::nullopt;
  return value.as_uint64();
}

// The channels the page's bridge made for a call, by argument: its message lists them under
// "channels" ({key: id}). Throws for a list that is not one.
std::map<std::string, std::uint64_t> made_channels(const json::Node& message) {
  std::map<std::string, std::uint64_t> out;
  auto listed = message.find("channels");
  if (!listed || listed->is_null()) return out;
  if (listed->type() != json::Type::Object) throw std::runtime_error("channels are no object");
  for (const auto& m : listed->members()) {
    auto id = channel_id(m.value);
    if (!id) throw std::runtime_error("a channel's id is no whole number");
    out.emplace(m.key, *id);
  }
  return out;
}

}  // namespace

std::vector<std::string> PiecedDelivery::scripts(std::string_view name, const json::PiecedText& payload) {
  const std::string event = js_name(name);
  // Each script is one call with one JSON argument, which the webview reads as JSON and does not
  // compile: compiled, a program of a megabyte's text kept its source in the web process after it
  // ran, a megabyte for each script, and a 1,000-file batch sends some sixty.
  // Each piece is copied once, straight into the script that stages it: a batch's tens of
  // megabytes of text were copied four times over on the window's thread before. The scripts
  // are ASCII alone: a text's one curly quote made the webview convert and send the whole script
  // as two bytes a character.
  const std::string opening = std::string(kDeliver) + "[\"stage\"," + event + ",{";
  std::vector<std::string> out;
  // The script being written: its plain pieces, then (after "},{") its pieced ones, then its long
  // texts past ASCII as their bytes.
  std::string values, pieced, bytes;
  bool plain_in = false;
  auto stage = [&] {
    values += '}';
    if (!pieced.empty() || !bytes.empty()) {
      values += ",{";
      values += pieced;
      values += '}';
    }
    if (!bytes.empty()) {
      values += ",{";
      values += bytes;
      values += '}';
    }
    values += "])";
    out.push_back(std::move(values));
    values = std::string();
    pieced = std::string();
    bytes = std::string();
    plain_in = false;
  };
  sent_.clear();
  // What may still be staged, an over-count, so that no script grows twice.
  std::size_t pending = 0;
  std::function<void(const json::Piece&)> count = [&](const json::Piece& piece) {
    if (held_.contains(piece.get())) return;
    pending += piece->skeleton.size() + 24;
    for (const auto& p : piece->pieces) count(p);
  };
  for (const auto& piece : payload.pieces) count(piece);
  // Makes room in the script for `more` bytes.
  auto room = [&](std::size_t more) {
    if (!values.empty() && values.size() + pieced.size() + bytes.size() + more > kScriptBytes + opening.size()) stage();
    if (values.empty()) {
      values.reserve(opening.size() + std::min(pending, std::max(kScriptBytes, more)) + 3);
      values += opening;
    }
    pending -= std::min(pending, more);
  };
  // The piece's key for the page: staged when the page lacks it, and its own pieces with it. A
  // piece the page holds keeps its own pieces held too.
  std::function<std::uint64_t(const json::Piece&)> key_of = [&](const json::Piece& piece) -> std::uint64_t {
    auto [at, fresh] = sent_.try_emplace(piece.get(), Held{0, piece});
    if (!fresh) return at->second.key;
    if (auto held = held_.find(piece.get()); held != held_.end()) {
      at->second.key = held->second.key;
      for (const auto& p : piece->pieces) key_of(p);
      return at->second.key;
    }
    const std::uint64_t key = at->second.key = next_key_++;
    const std::string named = '"' + std::to_string(key) + "\":";
    if (piece->pieces.empty()) {
      const std::string& text = piece->skeleton;
      const std::size_t past = long_text_past_ascii(text);
      room(named.size() + text.size() + 5 * past);
      if (past) {
        const std::size_t was = bytes.size();
        if (was) bytes += ',';
        bytes += named;
        if (json::append_bytes_ascii(bytes, text)) return key;
        bytes.resize(was);
      }
      if (plain_in) values += ',';
      plain_in = true;
      values += named;
      json::append_ascii(values, text);
      return key;
    }
    std::string keys;
    for (const auto& p : piece->pieces) {
      if (!keys.empty()) keys += ',';
      keys += std::to_string(key_of(p));
    }
    room(named.size() + piece->skeleton.size() + keys.size() + 8);
    if (!pieced.empty()) pieced += ',';
    pieced += named;
    pieced += '[';
    json::append_ascii(pieced, piece->skeleton);
    pieced += ",[";
    pieced += keys;
    pieced += "]]";
    return key;
  };
  std::string keys;
  for (const auto& piece : payload.pieces) {
    if (!keys.empty()) keys += ',';
    keys += std::to_string(key_of(piece));
  }
  if (!values.empty()) stage();
  std::string s = std::string(kDeliver) + "[\"event\",";
  s.reserve(s.size() + event.size() + payload.skeleton.size() + keys.size() + 16);
  s += event;
  s += ',';
  json::append_ascii(s, payload.skeleton);
  s += ",[";
  s += keys;
  s += "]])";
  out.push_back(std::move(s));
  return out;
}

void PiecedDelivery::applied() {
  held_ = std::move(sent_);
  sent_.clear();
}

void PiecedDelivery::forget() {
  held_.clear();
  sent_.clear();
}

std::uint64_t ReplyScripts::most_parts(std::size_t bytes) {
  // Every part but the last of its kind is at least its bytes: the runs of a list, and the parts
  // of its text should the list turn out not to be read as values.
  return bytes / kRunBytes + bytes / kTextBytes + 2;
}

ReplyScripts::ReplyScripts(std::string name, std::string envelope, std::uint64_t first_key)
    : name_(std::move(name)), envelope_(std::move(envelope)), next_key_(first_key) {
  // The envelope is {"ok":<value>,"ch":<counts>}, the counts lists of numbers alone.
  constexpr std::string_view head = "{\"ok\":", counts = ",\"ch\":";
  const std::size_t tail = envelope_.rfind(counts);
  if (envelope_.starts_with(head) && tail != std::string::npos && tail > head.size() &&
      envelope_.find_first_not_of("[],0123456789", tail + counts.size()) == envelope_.size() - 1 &&
      envelope_.back() == '}') {
    runs_.emplace(std::string_view(envelope_).substr(head.size(), tail - head.size()));
    skeleton_ = std::string(head) + "[]" + envelope_.substr(tail);
  } else {
    as_text();
  }
}

void ReplyScripts::as_text() {
  // The parts staged as runs are the page's to forget.
  stale_ = std::move(keys_);
  keys_ = std::string();
  runs_.reset();
  text_ = json::text_in_parts(envelope_, kTextBytes);
  envelope_ = std::string();
  skeleton_ = "null";
}

std::optional<std::string> ReplyScripts::next() {
  if (closed_) return std::nullopt;
  std::optional<std::string_view> part;
  if (runs_) {
    part = runs_->next(kRunBytes);
    if (!part && runs_->failed()) as_text();
  }
  if (!runs_ && sent_ < text_.pieces.size()) part = text_.pieces[sent_++]->skeleton;
  if (part) {
    // An assignment of a JSON value alone, as the page's engine reads a script of JSON data: with
    // its JSON reader, not as a program (a call, or anything more, is read as a program, six
    // times slower). The script's own value is the key: the webview hands it back to the window.
    const std::string key = std::to_string(next_key_++);
    std::string s;
    s.reserve(part->size() + part->size() / 16 + 96);
    s += "window.__narvBridge.parts[" + key + "]=[";
    json::append_ascii(s, *part);
    s += "];window.__narvBridge.staged=" + key;
    if (!keys_.empty()) keys_ += ',';
    keys_ += key;
    return s;
  }
  closed_ = true;
  std::string s = "window.__narvBridge&&window.__narvBridge.reply(" + js_name(name_) + ',' + skeleton_ + ",[" + keys_ +
                  ']';
  if (!stale_.empty()) s += ",[" + stale_ + ']';
  envelope_ = std::string();
  runs_.reset();
  text_ = {};
  return s + ')';
}

std::string ReplyScripts::answer(std::string_view name) { return "{\"pieced\":" + js_name(name) + "}"; }

void Bridge::receive(std::string label, std::string_view page_uri, std::string_view message,
                     std::function<void(std::string)> answer, std::function<void(std::string)> to_page) {
  assert_window_thread();
  auto state = std::make_shared<detail::CallState>();
  state->post = post_;
  state->answer = std::move(answer);
  state->to_page = std::move(to_page);
  state->self = state;
  // Every copy of the reply shares the guard; channels hold the state alone.
  auto guard = std::make_shared<detail::ReplyGuard>();
  guard->state = state;
  Call call{std::move(label), {}, "{}", {}, Reply(std::shared_ptr<detail::CallState>(guard, state.get()))};

  std::string command;
  std::optional<std::string> foreign_channel;  // an argument shaped as a channel the page never made
  try {
    auto doc = json::parse(message);
    if (doc.type() != json::Type::Object) throw std::runtime_error("not an object");
    auto cmd = doc.find("cmd");
    if (!cmd || cmd->type() != json::Type::String) throw std::runtime_error("no command");
    command = cmd->string();
    call.command = command;
    auto made = made_channels(doc);
    if (auto args = doc.find("args"); args && !args->is_null()) {
      if (args->type() != json::Type::Object) {
        call.reply.fail("invalid args for command " + command + ": expected an object");
        return;
      }
      for (const auto& m : args->members()) {
        if (!handle_shaped(m.value)) continue;
        auto id = channel_id(*m.value.find("__narvChannel"));
        auto listed = made.find(m.key);
        if (!id || listed == made.end() || *id != listed->second) {
          foreign_channel = m.key;
          break;
        }
        call.channel_keys.emplace(m.key, *id);
      }
      call.args = args->to_json().dump(-1, ' ', false, json::Json::error_handler_t::replace);
    }
    // Every channel listed is one of the arguments, each under an id of its own.
    std::set<std::uint64_t> ids;
    for (const auto& [key, id] : call.channel_keys) ids.insert(id);
    if (!foreign_channel && (call.channel_keys.size() != made.size() || ids.size() != made.size()))
      throw std::runtime_error("channels listed that are not passed");
  } catch (const std::exception&) {
    call.reply.fail("The page sent a message the core cannot read");
    return;
  }

  // Only our own pages reach the core; the handler's signal does not say who posted.
  if (!is_app_page(page_uri)) {
    call.reply.fail(not_allowed(command));
    return;
  }
  if (foreign_channel) {
    call.reply.fail(
        fmt::format("invalid args `{}` for command `{}`: expected a channel the page made", *foreign_channel, command));
    return;
  }
  const bool framework_command = command.starts_with("plugin:");
  if (framework_command && (!gate_ || !gate_(call.window, command))) {
    call.reply.fail(not_allowed(command));
    return;
  }
  // Whatever a handler throws fails its call: out through the webview's signal it would end the program.
  bool handled = false;
  try {
    CommandHandler* handler = framework_command ? framework_ : application_;
    handled = handler && handler->handle(call);
  } catch (const std::exception& e) {
    call.reply.fail(e.what());
    return;
  } catch (...) {
    call.reply.fail("Something went wrong");
    return;
  }
  if (!handled) call.reply.fail(not_found(command));
}

}  // namespace narv::desktop
