/*
 * Builds the chat request body and turns the streamed reply into ChatEvents. Bytes collect in
 * `line_` until a newline, the values of data fields collect in `data_`, and a blank line sends
 * that data through decode_chat_event. Feed the chunks in arrival order, then call finish once to
 * flush what the stream left open. Unreadable or oversized input throws a BadAnswer NarvError.
 */
#include "narv/api/chat.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "narv/platform/utf8.hpp"

namespace narv::api {

std::string_view to_string(Role role) { return role == Role::User ? "user" : "assistant"; }

json::SortedJson to_json(const ChatMessage& message) {
  return {{"content", message.content}, {"role", to_string(message.role)}};
}

json::SortedJson to_json(const ChatDocument& document) {
  return {{"filename", document.filename}, {"text", document.text}};
}

json::SortedJson chat_body(const std::vector<ChatDocument>& documents, const std::vector<ChatMessage>& messages,
                           const std::optional<std::string>& conversation_summary,
                           const std::optional<std::string>& continuation_token) {
  json::SortedJson body = json::SortedJson::object();
  // Set before the loop so that an empty list is sent as [] instead of the key going missing.
  body["documents"] = json::SortedJson::array();
  for (const auto& d : documents) body["documents"].push_back(to_json(d));
  body["messages"] = json::SortedJson::array();
  for (const auto& m : messages) body["messages"].push_back(to_json(m));
  if (conversation_summary) body["conversation_summary"] = *conversation_summary;
  if (continuation_token) body["continuation_token"] = *continuation_token;
  return body;
}

namespace {

std::optional<ChatEvent> decode_object(const json::Node& event);

}  // namespace

ChatEvent decode_chat_event(std::string_view data) {
  std::optional<ChatEvent> decoded;
  try {
    auto parsed = json::parse(data);
    if (parsed.type() == json::Type::Object) decoded = decode_object(parsed);
    else throw NarvError::bad_answer("The narv's answer was garbled");
  } catch (const json::Error&) {
    // Not JSON, or a member we read given twice (the reader refuses to pick one).
    throw NarvError::bad_answer("The narv's answer was garbled");
  }
  if (!decoded) throw NarvError::bad_answer("The narv said something unexpected");
  return std::move(*decoded);
}

namespace {

// The order of the tests decides when several members are present, and one of the wrong type is
// passed over: {"delta":null,"done":true} gives Done. None means nothing matched, {"done":false}
// included, and the caller turns that into an error.
std::optional<ChatEvent> decode_object(const json::Node& event) {
  if (const auto delta = event.find("delta"); delta && delta->type() == json::Type::String)
    return ChatEvent{ChatEvent::Delta{delta->string()}};
  if (const auto context = event.find("context"); context && context->type() == json::Type::Object) {
    ChatEvent::Context c;
    if (const auto s = context->find("conversation_summary"); s && s->type() == json::Type::String)
      c.conversation_summary = s->string();
    // An integer that as_int64 cannot give counts as 0 and does not fail the event.
    if (const auto n = context->find("compacted_messages"); n && n->type() == json::Type::Integer)
      c.compacted_messages = n->as_int64().value_or(0);
    if (const auto t = context->find("continuation_token"); t && t->type() == json::Type::String)
      c.continuation_token = t->string();
    return ChatEvent{std::move(c)};
  }
  if (const auto done = event.find("done"); done && done->type() == json::Type::Bool && done->boolean()) {
    ChatEvent::Done d;
    if (const auto reason = event.find("finish_reason"); reason && reason->type() == json::Type::String)
      d.finish_reason = reason->string();
    return ChatEvent{std::move(d)};
  }
  if (const auto error = event.find("error"); error && error->type() == json::Type::String)
    return ChatEvent{ChatEvent::Error{error->string()}};
  return std::nullopt;
}

}  // namespace

std::optional<ChatEvent> ServerSentEvents::feed_line(std::string_view line) {
  if (line.empty()) {
    if (data_.empty()) return std::nullopt;
    std::string data = std::move(data_);
    // A moved-from string has no guaranteed content, hence the clear. It comes before decoding,
    // which can throw, so a bad event's data never leaks into the next.
    data_.clear();
    return decode_chat_event(data);
  }
  constexpr std::string_view field = "data:";
  if (line.substr(0, field.size()) == field) {
    auto value = line.substr(field.size());
    constexpr std::string_view blanks = " \t";
    auto first = value.find_first_not_of(blanks);
    if (first != std::string_view::npos) {
      auto last = value.find_last_not_of(blanks);
      // Checked before the append, so `data_` never grows past the limit.
      bound(data_.size() + (last - first + 1));
      data_.append(value.substr(first, last - first + 1));
    }
  }
  // Comments, event, id, retry and unknown fields carry nothing we read.
  return std::nullopt;
}

void ServerSentEvents::take_line(std::vector<ChatEvent>& out, bool strip_carriage_returns) {
  // Decoded only once the line is whole: a character split between two chunks would otherwise be
  // replaced as invalid.
  std::string text = platform::utf8::lossy(line_);
  line_.clear();
  if (strip_carriage_returns)
    while (!text.empty() && text.back() == '\r') text.pop_back();
  if (auto event = feed_line(text)) out.push_back(std::move(*event));
}

// Chunks may break anywhere. After `da`, `line_` holds two bytes and no event comes out;
// `ta:{"done":true}` with two newlines then completes the line, and the blank line yields one
// Done.
std::vector<ChatEvent> ServerSentEvents::feed_bytes(std::string_view chunk) {
  std::vector<ChatEvent> out;
  while (!chunk.empty()) {
    const void* found = std::memchr(chunk.data(), '\n', chunk.size());
    if (!found) {
      bound(line_.size() + chunk.size());
      line_.append(chunk);
      break;
    }
    auto length = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
    bound(line_.size() + length);
    line_.append(chunk.substr(0, length));
    chunk.remove_prefix(length + 1);
    take_line(out, true);
  }
  return out;
}

// Exactly `limit_` bytes still pass. The open line and the gathered data are measured separately.
void ServerSentEvents::bound(std::size_t pending) const {
  if (pending > limit_) throw NarvError::bad_answer("The narv's answer was garbled");
}

std::vector<ChatEvent> ServerSentEvents::finish() {
  std::vector<ChatEvent> out;
  // The unfinished line goes first so that its data joins the pending event, which the empty line
  // below then closes. With no data pending, nothing is emitted.
  if (!line_.empty()) take_line(out, false);
  if (auto event = feed_line({})) out.push_back(std::move(*event));
  return out;
}

}  // namespace narv::api
