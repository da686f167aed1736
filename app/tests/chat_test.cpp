#include <future>

#include "app_testing.hpp"
#include "narv/testing/long_answer.hpp"

namespace narv::app::testing {
namespace {
using narv::testing::RecordedRequest;
using narv::testing::RecordingChannel;

std::string sse(std::initializer_list<std::string> events) {
  std::string out;
  for (const auto& e : events) out += "data: " + e + "\n\n";
  return out;
}

std::string open_chat(const AppHarness& app) {
  auto opened = reply_of(app.call("chat_open"));
  return opened["id"];
}

std::string ask(const std::string& id, const std::string& question) {
  return json({{"id", id}, {"question", question}, {"onDelta", {{"__narvChannel", 1}}}}).dump();
}

std::vector<RecordedRequest> requests_to(const AppHarness& app, const std::string& prefix) {
  std::vector<RecordedRequest> out;
  for (auto& r : app.service.requests()) {
    if (r.path.rfind(prefix, 0) == 0) out.push_back(std::move(r));
  }
  return out;
}

TEST(BatchChat, OpensOverTheBatchTextAndStreamsTheAnswer) {
  AppHarness app({.device_key = "k"});
  app.service.on("POST", "/api/v1/documents/extract",
                 Reply::json(R"({"results":[{"filename":"a.txt","success":true,"content":"alpha"}]})"));
  app.service.on("GET", "/api/v1/account", Reply::json(kAccount));
  app.call("batch_add", json({{"paths", {app.file("a.txt", "alpha").string(), app.file("b.txt").string()}}}).dump());
  app.call("batch_set_selected", R"({"selected":["extract"]})");
  app.call("batch_run", R"({"resume":false})");
  app.handle->wait_for("account");
  app.handle->clear();

  auto opened = reply_of(app.call("chat_open"));
  EXPECT_EQ(opened["documents"], json::array({"a.txt"}));  // b.txt has no text
  std::string id = opened["id"];
  app.service.on("POST", "/api/v1/chat",
                 Reply::events(sse({R"({"delta":"Al"})", R"({"delta":"pha "})",
                                    R"({"done":true,"finish_reason":"stop"})", R"({"delta":"it is."})"}),
                               3));
  auto channel = std::make_shared<RecordingChannel>();
  auto reply = reply_of(app.call("chat_ask", ask(id, "  What is it?  "), channel));
  EXPECT_EQ(reply, json::parse(R"({"error":null})"));
  std::string joined;
  for (const auto& m : channel->messages()) joined += parse(m).get<std::string>();
  auto session = app.state->chat(*platform::Uuid::parse(id));
  ASSERT_TRUE(session);
  ASSERT_EQ(session->messages.size(), 2u);
  EXPECT_EQ(session->messages[0].content, "What is it?");
  EXPECT_EQ(session->messages[1].content, joined);
  EXPECT_EQ(joined, "Alpha it is.");
  ASSERT_EQ(session->turns.size(), 2u);
  EXPECT_EQ(session->turns[1].text, joined);
  auto sent = requests_to(app, "/api/v1/chat");
  ASSERT_EQ(sent.size(), 1u);
  auto body = parse(sent[0].body);
  EXPECT_EQ(body["documents"], json::parse(R"([{"filename":"a.txt","text":"alpha"}])"));
  EXPECT_EQ(requests_to(app, "/api/v1/account").size(), 2u);  // after the run, after the question
}

TEST(BatchChat, AStopBeforeAnyTextKeepsTheQuestionAndAnEmptyAnswer) {
  AppHarness app({.device_key = "k"});
  app.service.on("POST", "/api/v1/chat", Reply::events(": waiting\n\n").held());
  std::string id = open_chat(app);
  std::promise<Outcome> answer;
  app.router->call("main", "chat_ask", ask(id, "Why?"), nullptr, [&](Outcome o) { answer.set_value(std::move(o)); });
  app.service.wait_for_requests(1);
  EXPECT_EQ(app.call("chat_stop", json({{"id", id}}).dump()).value, "null");
  auto outcome = answer.get_future().get();
  EXPECT_EQ(reply_of(outcome), json::parse(R"({"error":null})"));
  auto session = app.state->chat(*platform::Uuid::parse(id));
  ASSERT_EQ(session->turns.size(), 2u);
  EXPECT_EQ(session->turns[0].text, "Why?");
  EXPECT_EQ(session->turns[1].text, "");
  ASSERT_EQ(session->messages.size(), 2u);
  EXPECT_EQ(session->messages[1].role, api::Role::Assistant);
  EXPECT_EQ(session->messages[1].content, "");
  app.service.release();
}

TEST(BatchChat, AFailureBeforeAnyTextTakesTheQuestionOutOfTheMessages) {
  AppHarness app({.device_key = "k"});
  app.service.on("POST", "/api/v1/chat", Reply::json(R"({"detail":"The narv is asleep"})", 500));
  std::string id = open_chat(app);
  EXPECT_EQ(reply_of(app.call("chat_ask", ask(id, "Why?"))), json::parse(R"({"error":"The narv is asleep"})"));
  auto session = app.state->chat(*platform::Uuid::parse(id));
  ASSERT_EQ(session->turns.size(), 1u);
  EXPECT_EQ(session->turns[0].role, api::Role::User);
  EXPECT_TRUE(session->messages.empty());
}

TEST(BatchChat, TheRepliesErrorFollowsTheStream) {
  struct Case {
    const char* name;
    std::string stream;
    json error;
    std::string answer;
  };
  const Case cases[] = {
      {"cut for length", sse({R"({"delta":"Half"})", R"({"done":true,"finish_reason":"length"})"}),
       "The narv ran out of breath: this answer was cut short.", "Half"},
      {"another finish reason", sse({R"({"delta":"Whole"})", R"({"done":true,"finish_reason":"stop"})"}), nullptr,
       "Whole"},
      {"two error events: the second",
       sse({R"({"delta":"a"})", R"({"error":"first"})", R"({"delta":"b"})", R"({"error":"second"})"}), "second", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app({.device_key = "k"});
    app.service.on("POST", "/api/v1/chat", Reply::events(c.stream));
    std::string id = open_chat(app);
    auto reply = reply_of(app.call("chat_ask", ask(id, "Go")));
    EXPECT_EQ(reply["error"], c.error);
    auto session = app.state->chat(*platform::Uuid::parse(id));
    EXPECT_EQ(session->messages.back().content, c.answer);
  }
}

TEST(BatchChat, AnAnswerPastItsBoundIsCutAtACharacterAndSaysSo) {
  // What the service sends after the bound (here an error) is never read.
  std::string body;
  for (const auto& piece : narv::testing::answer_past_the_bound())
    body += "data: " + json({{"delta", piece}}).dump() + "\n\n";
  body += "data: {\"error\":\"read past the bound\"}\n\n";
  AppHarness app({.device_key = "k"});
  app.service.on("POST", "/api/v1/chat", Reply::events(body, 4096));
  std::string id = open_chat(app);
  auto channel = std::make_shared<RecordingChannel>();
  EXPECT_EQ(reply_of(app.call("chat_ask", ask(id, "Go on"), channel)), json::parse(R"({"error":null})"));
  std::string joined;
  for (const auto& m : channel->messages()) joined += parse(m).get<std::string>();
  narv::testing::expect_cut_at_the_bound(joined);
  auto session = app.state->chat(*platform::Uuid::parse(id));
  EXPECT_EQ(session->turns.back().text, joined);
  EXPECT_EQ(session->messages.back().content, joined);
}

TEST(BatchChat, ACompactionDropsTheOldestMessagesAndKeepsTheOldToken) {
  AppHarness app({.device_key = "k"});
  app.service.on(
      "POST", "/api/v1/chat",
      Reply::events(
          sse({R"({"delta":"One."})",
               R"({"context":{"conversation_summary":"S1","compacted_messages":0,"continuation_token":"T1"}})"})));
  app.service.on(
      "POST", "/api/v1/chat/continue",
      Reply::events(sse({R"({"context":{"conversation_summary":"S2","compacted_messages":3,"continuation_token":""}})",
                         R"({"delta":"Two."})"})));
  std::string id = open_chat(app);
  app.call("chat_ask", ask(id, "First"));
  app.call("chat_ask", ask(id, "Second"));
  auto session = app.state->chat(*platform::Uuid::parse(id));
  EXPECT_EQ(session->conversation_summary, "S2");
  EXPECT_EQ(session->continuation_token, "T1");
  ASSERT_EQ(session->messages.size(), 1u);  // [First, One., Second] compacted, then the answer
  EXPECT_EQ(session->messages[0].content, "Two.");
  EXPECT_EQ(session->turns.size(), 4u);
  auto second = requests_to(app, "/api/v1/chat/continue");
  ASSERT_EQ(second.size(), 1u);
  auto body = parse(second[0].body);
  EXPECT_EQ(body["continuation_token"], "T1");
  EXPECT_EQ(body["conversation_summary"], "S1");
  EXPECT_EQ(body["messages"].size(), 3u);
}

TEST(BatchChat, ABlankQuestionAndAClosedChat) {
  AppHarness app({.device_key = "k"});
  std::string id = open_chat(app);
  EXPECT_EQ(reply_of(app.call("chat_ask", ask(id, "  \n "))), json::parse(R"({"error":null})"));
  EXPECT_TRUE(requests_to(app, "/api/v1/chat").empty());
  EXPECT_EQ(requests_to(app, "/api/v1/account").size(), 1u);
  EXPECT_TRUE(app.state->chat(*platform::Uuid::parse(id))->turns.empty());
  EXPECT_EQ(app.call("chat_close", json({{"id", id}}).dump()).value, "null");
  auto closed = app.call("chat_ask", ask(id, "Hello?"));
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.value, "That chat has closed");
  EXPECT_EQ(requests_to(app, "/api/v1/account").size(), 1u);
  EXPECT_EQ(app.call("chat_stop", json({{"id", id}}).dump()).value, "null");
  auto missing_channel = app.call("chat_ask", json({{"id", id}, {"question", "x"}}).dump());
  EXPECT_NE(missing_channel.value.find("`onDelta`"), std::string::npos);
}

TEST(StopTokens, ALaterAnswerStaysStoppableWhenAnEarlierOneEnds) {
  AppHarness app;
  auto id = platform::Uuid::random();
  auto first = app.state->register_stop(id);
  auto second = app.state->register_stop(id);
  app.state->release_stop(id, first);  // the first question ends after the second began
  app.state->trigger_stop(id);
  EXPECT_TRUE(second.stop_requested());
  EXPECT_FALSE(first.stop_requested());
  app.state->release_stop(id, second);
  auto third = app.state->register_stop(platform::Uuid::random());
  app.state->trigger_stop(id);
  EXPECT_FALSE(third.stop_requested());
}

}  // namespace
}  // namespace narv::app::testing
