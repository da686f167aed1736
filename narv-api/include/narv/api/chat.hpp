#pragma once
// Questions about documents and the answer the service streams back as server-sent events.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "narv/api/error.hpp"
#include "narv/platform/json.hpp"

namespace narv::api {

enum class Role { User, Assistant };
std::string_view to_string(Role role);  // "user", "assistant"

// One turn of the conversation.
struct ChatMessage {
  Role role = Role::User;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// One document the question is about.
struct ChatDocument {
  std::string filename;
  std::string text;
  bool operator==(const ChatDocument&) const = default;
};

// Request bodies are written with byte-sorted keys.
json::SortedJson to_json(const ChatMessage& message);    // {"content", "role"}
json::SortedJson to_json(const ChatDocument& document);  // {"filename", "text"}

// One decoded event of an answer.
struct ChatEvent {
  struct Delta {
    std::string text;
    bool operator==(const Delta&) const = default;
  };
  struct Context {
    std::string conversation_summary;
    std::int64_t compacted_messages = 0;
    std::string continuation_token;
    bool operator==(const Context&) const = default;
  };
  struct Done {
    std::optional<std::string> finish_reason;
    bool operator==(const Done&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  std::variant<Delta, Context, Done, Error> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const ChatEvent&) const = default;
};

// An item of the answer stream: an event, or the failure that ends the stream.
using ChatItem = std::variant<ChatEvent, NarvError>;

// The answer to one question, handed out item by item while it arrives. Used once, by one task
// at a time; destroying it abandons the request and its connection.
class ChatStream {
 public:
  virtual ~ChatStream() = default;
  // The next item, or none once the stream has ended (after the body's end, after a failure item,
  // or when `stop` is requested). Blocks while the next piece is on its way.
  virtual std::optional<ChatItem> next(std::stop_token stop = {}) = 0;
};

// The body of a chat request: {"continuation_token"?, "conversation_summary"?, "documents",
// "messages"}, the optional keys only when given.
json::SortedJson chat_body(const std::vector<ChatDocument>& documents, const std::vector<ChatMessage>& messages,
                           const std::optional<std::string>& conversation_summary,
                           const std::optional<std::string>& continuation_token);

// Reads one answer body as server-sent events. Only the unfinished line and the pending event's
// data are kept. Failures are thrown as NarvError (BadAnswer).
class ServerSentEvents {
 public:
  // The longest line, and the longest data of one event, that a reader holds: beyond it the
  // answer is garbled (a broken or hostile service must not exhaust memory).
  static constexpr std::size_t kDefaultLimit = 16u << 20;
  explicit ServerSentEvents(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // The events that this chunk of bytes finishes (often none).
  std::vector<ChatEvent> feed_bytes(std::string_view chunk);
  // At the end of the body: the events that the unterminated last line and the pending data finish.
  std::vector<ChatEvent> finish();
  // One line without its line end.
  std::optional<ChatEvent> feed_line(std::string_view line);

 private:
  void take_line(std::vector<ChatEvent>& out, bool strip_carriage_returns);
  void bound(std::size_t pending) const;
  std::size_t limit_;
  std::string data_;
  std::string line_;
};

// Decodes the data of one event ({"delta": ...}, {"context": {...}}, {"done": true}, {"error": ...}).
ChatEvent decode_chat_event(std::string_view data);

}  // namespace narv::api
