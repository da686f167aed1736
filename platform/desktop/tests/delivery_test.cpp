// The series of scripts to the pages without a webview: how many are in a page at once, what a
// window that goes ends, which payload a page ends on, and what a page that lacked a piece gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "narv/desktop/delivery.hpp"

namespace narv::desktop {
namespace {

const std::string kStage = R"(__narvBridge.deliver(["stage")";
const std::string kEvent = R"(__narvBridge.deliver(["event")";

narv::json::Piece text_piece(const std::string& text) { return narv::json::plain_piece('"' + text + '"'); }

// A payload of one piece under "v"; `made` counts the times it is written.
Deliveries::Payload payload(narv::json::Piece piece, int& made) {
  return [piece, &made] {
    ++made;
    return std::make_shared<const narv::json::PiecedText>(
        narv::json::PiecedText{R"({"v":{"__narvPiece":0}})", {piece}});
  };
}

// Pages without a webview.
struct Pages {
  // The window thread, and the writing tasks with it: jobs run when the test drains them, in the
  // order posted.
  std::deque<std::function<void()>> jobs;
  void drain() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
  struct Script {
    std::uint64_t window;
    std::string text;
    std::function<void(ScriptOutcome)> outcome;
  };
  std::deque<Script> in_page;  // sent, their outcomes not yet given, oldest first
  std::vector<Script> sent;    // every script sent, in order (without its outcome)
  std::size_t most_in_page = 0;

  Deliveries deliveries{
      [this](std::function<void()> job) { jobs.push_back(std::move(job)); },
      [this](std::function<void(std::stop_token)> job) { jobs.push_back([job] { job(std::stop_token()); }); },
      [this](std::uint64_t window, const std::string& script, std::function<void(ScriptOutcome)> outcome) {
        sent.push_back({window, script, {}});
        in_page.push_back({window, script, std::move(outcome)});
        most_in_page = std::max(most_in_page, in_page.size());
      }};

  // The page ran its oldest script: its outcome comes back, and what follows runs.
  void run_one(ScriptOutcome outcome = std::nullopt) {
    ASSERT_FALSE(in_page.empty());
    auto script = std::move(in_page.front());
    in_page.pop_front();
    script.outcome(outcome);
    drain();
  }
  // The page runs what it has: an event's outcome is `last`, any other script's none.
  void run_all(ScriptOutcome last) {
    while (!in_page.empty()) run_one(in_page.front().text.starts_with(kEvent) ? last : std::nullopt);
  }
  std::vector<std::string> sent_since(std::size_t from) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < sent.size(); ++i) out.push_back(sent[i].text.substr(0, kStage.size()));
    return out;
  }
  // A reply of `parts` parts of text, each a script of its own.
  static std::string big_reply(std::size_t parts) {
    return R"({"ok":")" + std::string(parts * ReplyScripts::kTextBytes - 16, 'x') + R"(","ch":[]})";
  }
};

struct DeliveryTest : ::testing::Test, Pages {};

TEST_F(DeliveryTest, AtMostTwoScriptsAreInAPageAtOnceAndTheCallIsAnsweredAfterTheLast) {
  deliveries.opened(1);
  std::vector<std::string> answers;
  deliveries.answer_in_pieces(1, big_reply(6), [&](std::string a) { answers.push_back(std::move(a)); });
  drain();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(in_page.size(), std::size_t(Deliveries::kAtOnce));
  std::size_t scripts = 0;
  while (!in_page.empty()) {
    EXPECT_TRUE(answers.empty()) << "answered with " << in_page.size() << " scripts still in the page";
    run_one(in_page.size() == 1 ? ScriptOutcome(true) : std::nullopt);
    ++scripts;
  }
  EXPECT_GE(scripts, 6u);
  EXPECT_EQ(most_in_page, std::size_t(Deliveries::kAtOnce));
  EXPECT_EQ(answers, std::vector<std::string>{R"({"pieced":"reply:1"})"});
}

TEST_F(DeliveryTest, AWindowClosedMidSeriesEndsItOnce) {
  deliveries.opened(1);
  deliveries.opened(2);
  std::vector<std::string> answers;
  deliveries.answer_in_pieces(1, big_reply(6), [&](std::string a) { answers.push_back(std::move(a)); });
  int made = 0;
  deliveries.latest("batch", payload(text_piece("state"), made));
  drain();
  std::size_t before = sent.size();
  deliveries.closed(1);
  // Its scripts' outcomes still come back; nothing more goes to it, the call is answered once,
  // and the other window's delivery goes on.
  run_all(true);
  EXPECT_EQ(answers, std::vector<std::string>{R"({"pieced":"reply:1"})"});
  for (std::size_t i = before; i < sent.size(); ++i) EXPECT_EQ(sent[i].window, 2u) << sent[i].text;
  deliveries.latest("batch", payload(text_piece("newer"), made));
  drain();
  run_all(true);
  for (std::size_t i = before; i < sent.size(); ++i) EXPECT_EQ(sent[i].window, 2u) << sent[i].text;
  EXPECT_EQ(answers.size(), 1u);
  // A reply to a window that went is answered at once, no script sent.
  before = sent.size();
  deliveries.answer_in_pieces(1, big_reply(3), [&](std::string a) { answers.push_back(std::move(a)); });
  drain();
  EXPECT_EQ(sent.size(), before);
  EXPECT_EQ(answers.size(), 2u);
}

TEST_F(DeliveryTest, ANewerPayloadReplacesAWaitingOne) {
  deliveries.opened(1);
  int first = 0, second = 0, third = 0;
  deliveries.latest("batch", payload(text_piece("first"), first));
  drain();
  EXPECT_EQ(sent_since(0), (std::vector<std::string>{kStage, kEvent}));
  // While the first is on its way, two newer come: nothing more goes until it is back, and then
  // only the newest, the one between never written.
  deliveries.latest("batch", payload(text_piece("second"), second));
  deliveries.latest("batch", payload(text_piece("third"), third));
  drain();
  EXPECT_EQ(sent.size(), 2u);
  run_all(true);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(sent[2].text.find("third"), std::string::npos) << sent[2].text;
  run_all(true);
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ((std::vector<int>{first, second, third}), (std::vector<int>{1, 0, 1}));
}

// What the page's answer to an event's last script leads to.
TEST_F(DeliveryTest, APageThatLackedAPieceGetsTheNewestWhole) {
  struct Case {
    const char* what;
    ScriptOutcome answer;
    std::vector<std::string> at_once;  // sent after the answer, nothing newer given
    std::vector<std::string> newer;    // sent for a newer payload of the same piece
  };
  const Case cases[] = {
      // Applied: the page holds the piece, which then goes as its key alone.
      {"applied", true, {}, {kEvent}},
      // Lacked a piece: the newest again, whole, at once; then the page holds its piece.
      {"lacked a piece", false, {kStage, kEvent}, {kEvent}},
      // No bridge yet (the page asks for the state itself when it starts): nothing, and the page
      // holds no piece.
      {"no bridge", std::nullopt, {}, {kStage, kEvent}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pages p;
    p.deliveries.opened(7);
    auto piece = text_piece("same");
    int made = 0;
    p.deliveries.latest("batch", payload(piece, made));
    p.drain();
    ASSERT_EQ(p.sent_since(0), (std::vector<std::string>{kStage, kEvent}));
    p.run_one();
    std::size_t from = p.sent.size();
    p.run_one(c.answer);
    EXPECT_EQ(p.sent_since(from), c.at_once);
    EXPECT_EQ(made, 1);  // written once, however often it goes
    p.run_all(true);
    from = p.sent.size();
    int newer = 0;
    p.deliveries.latest("batch", payload(piece, newer));
    p.drain();
    EXPECT_EQ(p.sent_since(from), c.newer);
  }
}

// In the checked builds a broken contract stops the program, saying which, before it does harm.
TEST(DeliveryContracts, ABrokenOneStopsTheProgramInTheCheckedBuilds) {
#ifndef NARV_CHECKS
  GTEST_SKIP() << "the contracts are checked in the sanitizer builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void(Pages&)> act;
    const char* said;
  };
  const Case cases[] = {
      {"a window opened off the window thread", [](Pages& p) { std::thread([&p] { p.deliveries.opened(2); }).join(); },
       "called off the window thread"},
      {"a page gives its second script's outcome first", [](Pages& p) { p.in_page[1].outcome(std::nullopt); },
       "outcomes of a series' scripts once each, in order"},
      {"a page gives one script's outcome twice",
       [](Pages& p) {
         auto outcome = p.in_page.front().outcome;
         outcome(std::nullopt);
         outcome(std::nullopt);
       },
       "outcomes of a series' scripts once each, in order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pages p;
    p.deliveries.opened(1);
    p.deliveries.answer_in_pieces(1, Pages::big_reply(6), [](std::string) {});
    p.drain();
    ASSERT_EQ(p.in_page.size(), std::size_t(Deliveries::kAtOnce));
    EXPECT_DEATH(c.act(p), c.said);
  }
#endif
}

}  // namespace
}  // namespace narv::desktop
