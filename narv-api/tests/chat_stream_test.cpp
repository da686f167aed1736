// Chat answers read from a real HTTP stream of the fake service.
#include <gtest/gtest.h>

#include <future>

#include "narv/api/client.hpp"
#include "narv/testing/fake_service.hpp"
#include "narv/testing/wait_limit.hpp"

namespace narv::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Reply;

std::string describe(const ChatItem& item) {
  if (const auto* e = std::get_if<NarvError>(&item)) return std::string("failure: ") + e->what();
  const auto& event = std::get<ChatEvent>(item);
  if (const auto* d = event.get<ChatEvent::Delta>()) return "delta " + d->text;
  if (const auto* done = event.get<ChatEvent::Done>()) return "done " + done->finish_reason.value_or("-");
  if (const auto* c = event.get<ChatEvent::Context>())
    return "context " + c->conversation_summary + "/" + std::to_string(c->compacted_messages) + "/" +
           c->continuation_token;
  return "error " + event.get<ChatEvent::Error>()->message;
}

class ChatStreamTest : public ::testing::Test {
 protected:
  NarvClient client() const {
    return NarvClient(*platform::Url::parse(service_.url()), [] { return std::string("k"); });
  }
  std::vector<std::string> ask(std::optional<std::string> token = std::nullopt) const {
    auto stream = client().chat({{"a.txt", "alpha"}}, {{Role::User, "q"}}, std::nullopt, std::move(token));
    std::vector<std::string> items;
    while (auto item = stream->next()) items.push_back(describe(*item));
    return items;
  }
  FakeService service_;
};

TEST_F(ChatStreamTest, ReadsEventsSentOneByteAtATime) {
  const std::string body =
      ": hello\r\n"
      "event: message\r\n"
      "data: {\"delta\":\"caf\xC3\xA9 \"}\r\n\r\n"  // é split between two chunks
      "data: {\"delta\":\"\xF0\x9F\x90\x9F\"}\n\n"  // a four-byte character
      "data: {\"context\":{\"conversation_summary\":\"s\",\"compacted_messages\":3,\"continuation_token\":\"t\"}}\n\n"
      "data: {\"error\":\"busy\"}\n\n"
      "data: {\"done\":true,\"finish_reason\":\"stop\"}";  // no line end at all
  service_.on("POST", "/api/v1/chat", Reply::events(body, 1));
  EXPECT_EQ(ask(), (std::vector<std::string>{"delta caf\xC3\xA9 ", "delta \xF0\x9F\x90\x9F", "context s/3/t",
                                             "error busy", "done stop"}));
  auto sent = service_.wait_for_requests(1).at(0);
  EXPECT_EQ(sent.header("accept"), "text/event-stream");
  EXPECT_EQ(sent.body,
            R"({"documents":[{"filename":"a.txt","text":"alpha"}],"messages":[{"content":"q","role":"user"}]})");
}

TEST_F(ChatStreamTest, FailuresAreTheLastItem) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> items;
  };
  // clang-format off
  const Case cases[] = {
      {"503", Reply::json(R"({"detail":"closed for lunch"})", 503),
       {std::string("failure: ") + NarvError::from_status(503, R"({"detail":"closed for lunch"})").what()}},
      {"garbled", Reply::events("data: {\"delta\":\"a\"}\n\ndata: [1,2]\n\ndata: {\"delta\":\"b\"}\n\n", 7),
       {"delta a", "failure: The narv's answer was garbled"}},
      {"unknown shape", Reply::events("data: {\"done\":false}\n\n"), {"failure: The narv said something unexpected"}},
      // A 200 without a stream: the answer is said to make no sense rather than left empty.
      {"plain JSON", Reply::json(R"({"answer":"It is blue."})"), {"failure: The narv's answer didn't make sense"}},
      {"events said to be text", Reply::pieces("data: {\"delta\":\"a\"}\n\n", 64, "text/plain"),
       {"delta a", "failure: The narv's answer didn't make sense"}},
      {"type with parameters", Reply::pieces("data: {\"delta\":\"a\"}\n\n", 64, "Text/Event-Stream ; charset=utf-8"),
       {"delta a"}},
  };
  // clang-format on
  for (const auto& c : cases) service_.on("POST", "/api/v1/chat/continue", c.reply);  // one reply per request
  for (const auto& c : cases) EXPECT_EQ(ask("tok"), c.items) << c.name;
}

TEST_F(ChatStreamTest, AFailedStatusWhoseBodyBreaksOffGetsTheStatusSentence) {
  // The status arrives, its body never ends: what was read counts for nothing.
  auto reply = Reply::pieces(R"({"detail":"partly)", 4, "application/json");
  reply.status = 503;
  service_.on("POST", "/api/v1/chat", reply.held());
  // The client's limit must end the exchange after the status came. On a busy machine the
  // status may come later than a short limit: that ask is offline, and it is asked again with a
  // longer one, so the wait limit alone bounds the test.
  const std::string offline = std::string("failure: ") + NarvError::offline().what();
  for (auto limit = std::chrono::milliseconds(300);; limit *= 2) {
    ASSERT_LE(limit, testing::kWaitLimit) << "the status never came before the client's limit";
    http::Settings impatient = http_settings();
    impatient.timeout = limit;
    NarvClient c(
        *platform::Url::parse(service_.url()), [] { return std::string("k"); },
        std::make_shared<const http::Client>(impatient));
    auto stream = c.chat({}, {}, std::nullopt, std::nullopt);
    auto item = stream->next();
    ASSERT_TRUE(item);
    if (describe(*item) == offline) continue;
    EXPECT_EQ(describe(*item), std::string("failure: ") + NarvError::from_status(503, "").what());
    EXPECT_EQ(stream->next(), std::nullopt);
    return;
  }
}

TEST_F(ChatStreamTest, ALostServiceIsOffline) {
  auto gone = NarvClient(*platform::Url::parse("http://127.0.0.1:1"), [] { return std::string("k"); });
  auto stream = gone.chat({}, {}, std::nullopt, std::nullopt);
  auto item = stream->next();
  ASSERT_TRUE(item);
  EXPECT_EQ(describe(*item), std::string("failure: ") + NarvError::offline().what());
  EXPECT_EQ(stream->next(), std::nullopt);
}

TEST_F(ChatStreamTest, AStopRequestEndsARunningStream) {
  // One event, then the service goes quiet without ending the body.
  service_.on("POST", "/api/v1/chat", Reply::events("data: {\"delta\":\"first\"}\n\n").held());
  auto stream = client().chat({}, {}, std::nullopt, std::nullopt);
  auto first = stream->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(describe(*first), "delta first");
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return stream->next(stop.get_token()); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);  // still waiting for the answer
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(narv::testing::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_EQ(stream->next(), std::nullopt);
  stream.reset();  // returns only once the transfer has ended
}

}  // namespace
}  // namespace narv::api
