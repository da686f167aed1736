/*
 * Plays scripted transfers into make_event_stream and compares what next() hands out. sending()
 * delivers pieces and then ends or throws, while hanging() delivers one event and blocks until its
 * stop token fires, so normal and interrupted endings are both reached without a network. drain()
 * and describe() turn a stream into a list of strings that can be compared in one step. The later
 * tests watch the transfer itself: it must not start before the first next(), and it must finish
 * when the reader stops or the stream is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "event_stream.hpp"
#include "narv/testing/wait_limit.hpp"

namespace narv::api {
namespace {

using namespace std::chrono_literals;

std::vector<ChatItem> drain(ChatStream& stream) {
  std::vector<ChatItem> items;
  while (auto item = stream.next()) items.push_back(std::move(*item));
  return items;
}

// The failure is ruled out first because std::get would throw on an item that holds a NarvError.
// Error is taken as the kind left over, so a new kind of event needs its own test above the last
// return.
std::string describe(const ChatItem& item) {
  if (const auto* e = std::get_if<NarvError>(&item)) return std::string("failure: ") + e->what();
  const auto& event = std::get<ChatEvent>(item);
  if (const auto* d = event.get<ChatEvent::Delta>()) return "delta " + d->text;
  if (event.get<ChatEvent::Done>()) return "done";
  if (const auto* c = event.get<ChatEvent::Context>()) return "context " + c->continuation_token;
  return "error " + event.get<ChatEvent::Error>()->message;
}

std::vector<std::string> describe(const std::vector<ChatItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(describe(i));
  return out;
}

// A transfer that sends `pieces` and ends with `end`, or throws `failure` after the pieces.
Transfer sending(std::vector<std::string> pieces, TransferEnd end = {200, ""},
                 std::optional<NarvError> failure = std::nullopt) {
  // Copies are captured because the transfer runs after sending() has returned. When on_chunk
  // answers false the receiver wants no more, and the transfer ends with a plain 200 without
  // reaching `failure`.
  return [=](const std::function<bool(std::string_view)>& on_chunk, std::stop_token) {
    for (const auto& p : pieces)
      if (!on_chunk(p)) return TransferEnd{200, ""};
    if (failure) throw *failure;
    return end;
  };
}

TEST(EventStream, HandsOutItemsInOrderAndEndsAfterAFailure) {
  struct Case {
    const char* name;
    std::variant<Transfer, NarvError> prepared;
    std::vector<std::string> items;
  };
  // The last event has no blank line after it, so "done" comes out only if the end of the transfer
  // completes an event too.
  const std::string body =
      "data: {\"delta\":\"Hel\"}\n\ndata: {\"delta\":\"lo\"}\n\ndata: {\"context\":{\"continuation_token\":\"t\"}}\n\n"
      "data: {\"error\":\"busy\"}\n\ndata: {\"done\":true}";
  // clang-format off
  const Case cases[] = {
      {"whole answer", sending({body}), {"delta Hel", "delta lo", "context t", "error busy", "done"}},
      {"signed out before sending", NarvError::signed_out(), {std::string("failure: ") + NarvError::signed_out().what()}},
      {"status outside 2xx", sending({}, {503, "{\"detail\":\"closed\"}"}),
       {std::string("failure: ") + NarvError::from_status(503, "{\"detail\":\"closed\"}").what()}},
      {"connection lost mid-answer", sending({"data: {\"delta\":\"a\"}\n\ndata: {\"del"}, {}, NarvError::offline()),
       {"delta a", std::string("failure: ") + NarvError::offline().what()}},
      {"garbled event ends the stream", sending({"data: {\"delta\":\"a\"}\n\n", "data: [1,2]\n\n", "data: {\"done\":true}\n\n"}),
       {"delta a", "failure: The narv's answer was garbled"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto stream = make_event_stream(c.prepared);
    EXPECT_EQ(describe(drain(*stream)), c.items) << c.name;
    EXPECT_EQ(stream->next(), std::nullopt) << c.name;  // an ended stream stays ended
  }
}

TEST(EventStream, NothingIsSentBeforeTheFirstItemIsAskedFor) {
  // The transfer notes whether the first item had been asked for when it began.
  std::atomic<bool> asked{false};
  std::promise<bool> sent;
  auto sent_future = sent.get_future();
  auto stream = make_event_stream(Transfer([&](const std::function<bool(std::string_view)>&, std::stop_token) {
    sent.set_value(asked.load());
    return TransferEnd{200, ""};
  }));
  asked = true;
  EXPECT_EQ(stream->next(), std::nullopt);
  // The transfer must have run before next() could report the end, so no waiting time is allowed;
  // the assertion also keeps get() from blocking if it did not run.
  ASSERT_EQ(sent_future.wait_for(0ms), std::future_status::ready);
  EXPECT_TRUE(sent_future.get());
}

// A transfer that sends one event and then waits until its exchange is stopped.
Transfer hanging(std::promise<void>& cancelled) {
  // The promise is held by reference and must outlive the stream, so a test has to declare it
  // before the stream.
  return [&](const std::function<bool(std::string_view)>& on_chunk, std::stop_token stop) {
    on_chunk("data: {\"delta\":\"first\"}\n\n");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate stays false and nobody notifies, so a stop request is what ends this wait.
    cv.wait(lock, stop, [] { return false; });
    cancelled.set_value();
    throw NarvError::offline();
    // Not reached, but it gives the lambda its return type; without it the type would be deduced
    // as void and would not fit Transfer.
    return TransferEnd{};
  };
}

TEST(EventStream, AStopRequestEndsAWaitingStreamAndItsTransfer) {
  std::promise<void> cancelled;
  auto cancelled_future = cancelled.get_future();
  auto stream = make_event_stream(hanging(cancelled));
  EXPECT_EQ(describe(*stream->next()), "delta first");
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return stream->next(stop.get_token()); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(narv::testing::kWaitLimit), std::future_status::ready);
  // The transfer throws offline() on its way out, yet a reader that asked to stop gets a plain end
  // and no failure item.
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_EQ(cancelled_future.wait_for(narv::testing::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(stream->next(), std::nullopt);
}

TEST(EventStream, DroppingTheStreamEndsItsTransfer) {
  std::promise<void> cancelled;
  auto cancelled_future = cancelled.get_future();
  auto stream = make_event_stream(hanging(cancelled));
  EXPECT_EQ(describe(*stream->next()), "delta first");
  stream.reset();
  // With no waiting time allowed, reset() must not return before the transfer has noticed the
  // stop.
  EXPECT_EQ(cancelled_future.wait_for(0ms), std::future_status::ready);
}

}  // namespace
}  // namespace narv::api
