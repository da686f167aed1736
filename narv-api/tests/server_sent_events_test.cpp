/*
 * Checks the streaming reader that turns server-sent bytes into chat events, and the JSON body of
 * a chat request. Bytes go in through feed_bytes, which returns the events completed so far, and
 * finish then gives up whatever an unterminated last event still holds. The helper read_body runs
 * that sequence and records events and failure side by side, so tables of cases can state both.
 * Further tests cover the loss of events on failure and the size bound.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "narv/api/chat.hpp"

namespace narv::api {
namespace {

using Events = std::vector<ChatEvent>;

ChatEvent delta(std::string t) { return {ChatEvent::Delta{std::move(t)}}; }

struct Outcome {
  Events events;
  // Empty when the whole body was read; events returned by calls before a failure stay in the
  // other member.
  std::optional<std::string> failure;
};

// Feeds the body in the given pieces, then finishes it, stopping at the first failure.
Outcome read_body(const std::vector<std::string>& pieces) {
  ServerSentEvents sse;
  Outcome out;
  try {
    for (const auto& piece : pieces)
      for (auto& e : sse.feed_bytes(piece)) out.events.push_back(std::move(e));
    // Must come after all pieces: a body such as `data: {"delta":"end"}` has no line end, so its
    // event appears only here.
    for (auto& e : sse.finish()) out.events.push_back(std::move(e));
  } catch (const NarvError& e) {
    // Garbled and unexpected answers differ in text but share this kind. EXPECT is needed here
    // because the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(e.kind(), NarvError::Kind::BadAnswer);
    out.failure = e.what();
  }
  return out;
}

// One-byte pieces split multi-byte characters, `\r\n` pairs and field names, so the reader has to
// carry partial state between calls. An empty body gives no pieces, and then only finish runs.
std::vector<std::string> bytewise(const std::string& body) {
  std::vector<std::string> pieces;
  for (char c : body) pieces.emplace_back(1, c);
  return pieces;
}

TEST(ServerSentEvents, ReadsBodiesWhateverTheirChunking) {
  struct Case {
    const char* name;
    std::string body;
    Events events;
    // Defaults to no failure, so a case names one only when its body is refused. In the
    // joined-lines case, `{"del` and `ta":"x"}` make one object, and the line between them is
    // ignored because it starts with a space.
    std::optional<std::string> failure = std::nullopt;
  };
  // clang-format off
  const Case cases[] = {
      {"two deltas", "data: {\"delta\":\"Hel\"}\n\ndata: {\"delta\":\"lo\"}\n\n", {delta("Hel"), delta("lo")}},
      {"carriage returns", "data: {\"delta\":\"a\"}\r\n\r\ndata:{\"delta\":\"b\"}\r\r\n\r\n", {delta("a"), delta("b")}},
      {"data lines joined without separator", "data: {\"del\n data:x\ndata: ta\":\"x\"}\n\n", {delta("x")}},
      {"comments and other fields", ": keep-alive\nevent: message\nid: 7\nretry: 10\nfoo: bar\ndata:{\"delta\":\"z\"}\n\n",
       {delta("z")}},
      {"blank lines without data", "\n\n\ndata: {\"delta\":\"q\"}\n\n\n\n", {delta("q")}},
      {"last event without any line end", "data: {\"delta\":\"end\"}", {delta("end")}},
      {"last event without blank line", "data: {\"delta\":\"end\"}\n", {delta("end")}},
      // The one line's data is `{"delta":"a"}\rdata: x`, which is not JSON.
      {"a lone carriage return does not end a line", "data: {\"delta\":\"a\"}\rdata: x\n\n", {},
       "The narv's answer was garbled"},
      {"multi-byte text", "data: {\"delta\":\"caf\xC3\xA9 \xF0\x9F\x90\x9F\"}\n\n", {delta("caf\xC3\xA9 \xF0\x9F\x90\x9F")}},
      {"invalid bytes become U+FFFD", "data: {\"delta\":\"a\xFF\"}\n\n", {delta("a\xEF\xBF\xBD")}},
      {"empty body", "", {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Each body is read once whole and once byte by byte, and both must give the same events and
    // failure.
    for (const auto& pieces : {std::vector<std::string>{c.body}, bytewise(c.body)}) {
      auto out = read_body(pieces);
      EXPECT_EQ(out.failure, c.failure) << c.name;
      EXPECT_EQ(out.events, c.events) << c.name << " in " << pieces.size() << " pieces";
    }
  }
}

TEST(ServerSentEvents, DecodesEachEventShape) {
  struct Case {
    std::string data;
    // Empty when the data is refused. The cases fix a precedence: a string delta wins over an
    // error, but a delta of the wrong type gives way to it, and a context that is no object gives
    // way to done. Inside a context, missing or mistyped members fall back to empty text or 0, as
    // do the counts 2.5 and 99999999999999999999.
    std::optional<ChatEvent> event;
    // Data that is not a JSON object, or that repeats a known member, is garbled; a sound object
    // with no usable member is unexpected. Repeating an unknown member such as `other` does no
    // harm.
    std::optional<std::string> failure;
  };
  // clang-format off
  const Case cases[] = {
      {R"({"delta":"hi","error":"x"})", delta("hi"), {}},
      {R"({"delta":5,"error":"busy"})", ChatEvent{ChatEvent::Error{"busy"}}, {}},
      {R"({"context":{}})", ChatEvent{ChatEvent::Context{"", 0, ""}}, {}},
      {R"({"context":{"conversation_summary":"s","compacted_messages":4,"continuation_token":"t"}})",
       ChatEvent{ChatEvent::Context{"s", 4, "t"}}, {}},
      {R"({"context":{"compacted_messages":2.5,"conversation_summary":7}})", ChatEvent{ChatEvent::Context{"", 0, ""}}, {}},
      {R"({"context":{"compacted_messages":99999999999999999999}})", ChatEvent{ChatEvent::Context{"", 0, ""}}, {}},
      {R"({"context":"flat","done":true})", ChatEvent{ChatEvent::Done{}}, {}},
      {R"({"done":true})", ChatEvent{ChatEvent::Done{}}, {}},
      {R"({"done":true,"finish_reason":"stop"})", ChatEvent{ChatEvent::Done{"stop"}}, {}},
      {R"({"done":true,"finish_reason":3})", ChatEvent{ChatEvent::Done{}}, {}},
      {R"({"done":false})", {}, "The narv said something unexpected"},
      {R"({"error":"busy"})", ChatEvent{ChatEvent::Error{"busy"}}, {}},
      {R"({"other":1})", {}, "The narv said something unexpected"},
      {R"([1,2])", {}, "The narv's answer was garbled"},
      {R"("delta")", {}, "The narv's answer was garbled"},
      {R"({"delta":)", {}, "The narv's answer was garbled"},
      {R"({"delta":"a"} x)", {}, "The narv's answer was garbled"},
      // A member read twice is refused as the records' reader refuses it, wherever it stands.
      {R"({"delta":"a","delta":"b"})", {}, "The narv's answer was garbled"},
      {R"({"delta":5,"delta":"b"})", {}, "The narv's answer was garbled"},
      {R"({"context":{"continuation_token":"t","continuation_token":"u"}})", {}, "The narv's answer was garbled"},
      {R"({"done":true,"finish_reason":"a","finish_reason":"b"})", {}, "The narv's answer was garbled"},
      {R"({"error":"a","error":"b"})", {}, "The narv's answer was garbled"},
      {R"({"delta":"a","other":1,"other":2})", delta("a"), {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto out = read_body({"data: " + c.data + "\n\n"});
    EXPECT_EQ(out.failure, c.failure) << c.data;
    if (c.event) EXPECT_EQ(out.events, Events{*c.event}) << c.data;
    else EXPECT_TRUE(out.events.empty()) << c.data;
  }
}

TEST(ServerSentEvents, AFailureDropsTheEventsOfItsChunk) {
  ServerSentEvents sse;
  // Events leave feed_bytes only as its return value, so when the second event throws, the
  // complete delta before it is lost with the call.
  EXPECT_THROW(sse.feed_bytes("data: {\"delta\":\"a\"}\n\ndata: [1]\n\n"), NarvError);
}

TEST(ServerSentEvents, ALineOrAnEventBeyondTheBoundIsGarbled) {
  const std::string garbled = "The narv's answer was garbled";
  // Returns an empty string when everything was read, and takes the reader by reference so that
  // each block can set its own bound.
  auto failure = [](ServerSentEvents& sse, const std::vector<std::string>& chunks) -> std::string {
    try {
      for (const auto& c : chunks) sse.feed_bytes(c);
      sse.finish();
    } catch (const NarvError& e) {
      return e.what();
    }
    return "";
  };
  {
    // Each piece is 11 bytes, so the unfinished line grows to 220 bytes against a bound of 100.
    ServerSentEvents sse(100);  // one line without end, in small pieces
    EXPECT_EQ(failure(sse, std::vector<std::string>(20, "data: xxxxx")), garbled);
  }
  {
    // Every line is short, but without a blank line their data adds up to 200 bytes in one event,
    // so the bound must cover the joined data too.
    ServerSentEvents sse(100);  // many short data lines of one event
    EXPECT_EQ(failure(sse, std::vector<std::string>(20, "data: xxxxxxxxxx\n")), garbled);
  }
  {
    // The comments total 1800 bytes, far over 100, yet pass: the bound applies to a single line or
    // event, not to the stream.
    ServerSentEvents sse(100);  // comments and events that each fit go on
    std::vector<std::string> fine(50, ": a comment of some length, ignored\n");
    fine.push_back("data: {\"delta\":\"x\"}\n\n");
    EXPECT_EQ(failure(sse, fine), "");
  }
  // 16u << 20 is 16777216 bytes, or 16 MiB.
  EXPECT_EQ(ServerSentEvents::kDefaultLimit, 16u << 20);
}

TEST(ChatBody, WritesSortedKeysAndOptionalMembersOnlyWhenGiven) {
  std::vector<ChatDocument> docs{{"a.txt", "alpha"}};
  std::vector<ChatMessage> messages{{Role::User, "q?"}, {Role::Assistant, "a."}};
  // Keys come out in alphabetical order, so `content` precedes `role` although the message is
  // built role first. The two absent options leave no key behind, not even a null.
  EXPECT_EQ(chat_body(docs, messages, std::nullopt, std::nullopt).dump(),
            R"({"documents":[{"filename":"a.txt","text":"alpha"}],"messages":[{"content":"q?","role":"user"},)"
            R"({"content":"a.","role":"assistant"}]})");
  // Empty lists are still written as `[]`. The summary is passed before the token but written
  // after it, since `cont` sorts before `conv`.
  EXPECT_EQ(chat_body({}, {}, "sum", "tok").dump(),
            R"({"continuation_token":"tok","conversation_summary":"sum","documents":[],"messages":[]})");
}

}  // namespace
}  // namespace narv::api
