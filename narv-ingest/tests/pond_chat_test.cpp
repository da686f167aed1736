// Pond questions: fact lines, the numbered context within its budget, the history window and
// the streamed answer, over a real pond file.
#include <gtest/gtest.h>

#include "narv/ingest/pond_chat.hpp"
#include "narv/testing/fake_narv_service.hpp"
#include "narv/testing/long_answer.hpp"
#include "pass_fakes.hpp"

namespace narv::ingest {
namespace {

using narv::testing::FakeNarvService;
using narv::testing::Op;

// The kind is always Organization; the fact lines below print it in small letters.
graph::GraphEntity entity(std::int64_t id, std::string name, std::vector<std::string> aliases, std::int64_t mentions) {
  return {id, "Organization", std::move(name), std::move(aliases), mentions};
}

// A link names its two ends by id, and their order decides the wording. From 2 to 1 with
// works_for, seen from entity 1, reads "Dana Reyes works for it"; from 1 to 3 with located_in
// reads "located in Leeds". A link without a relation becomes "mentioned with" and the neighbour's
// kind. Of five other names only the first three are written, and "passage" is singular for
// exactly 1.
TEST(FactLine, ReadsTheEntityItsNamesAndLinks) {
  graph::GraphEntity dana{2, "Person", "Dana Reyes", {}, 1};
  graph::GraphEntity leeds{3, "Location", "Leeds", {}, 2};
  // clang-format off
  struct Case {
    graph::GraphEntity entity;
    std::vector<graph::Neighbour> neighbours;
    std::string line;
  } cases[] = {
      {entity(1, "Acme Ltd", {"Acme"}, 4),
       {{dana, {2, 1, "works_for", 3}}, {leeds, {1, 3, "located_in", 1}}},
       "Acme Ltd (also written Acme), a organization in 4 passages: Dana Reyes works for it; located in Leeds"},
      {entity(1, "Acme", {}, 1), {}, "Acme, a organization in 1 passage: no known links"},
      {entity(1, "Acme", {}, 0), {{dana, {1, 2, std::nullopt, 2}}},
       "Acme, a organization in 0 passages: mentioned with Dana Reyes (person)"},
      {entity(1, "Acme", {"A1", "A2", "A3", "A4", "A5"}, 2), {},
       "Acme (also written A1, A2, A3), a organization in 2 passages: no known links"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(chat::fact_line(c.entity, c.neighbours), c.line);
}

// Answers with the pieces it is given, and can raise the caller's stop after the first one.
class ScriptedAnswerer final : public PondAnswerer {
 public:
  // Read from the public member, so a test can change the budget after handing the answerer over.
  std::size_t context_budget() const override { return budget; }
  std::unique_ptr<AnswerStream> answer(const std::string& question, const std::string& context,
                                       const std::vector<api::ChatMessage>&) override {
    asked.push_back({question, context});
    // Keeps a reference to the answerer and reads its items in place, so the answerer must outlive
    // the stream and its items must stay as they are meanwhile.
    struct Stream : AnswerStream {
      ScriptedAnswerer& a;
      std::size_t at = 0;
      explicit Stream(ScriptedAnswerer& a) : a(a) {}
      // An empty result ends the stream, whether the items ran out or a stop was requested.
      std::optional<AnswerItem> next(std::stop_token stop) override {
        if (stop.stop_requested() || at >= a.items.size()) return std::nullopt;
        // The stop is raised by the second call, which still returns its piece; only a call after
        // that sees the stop here.
        if (at == 1 && a.stop_after_first) a.stop_after_first->request_stop();
        return a.items[at++];
      }
    };
    return std::make_unique<Stream>(*this);
  }
  std::size_t budget = 60000;
  // What the stream gives, in order: pieces of text, or an error in place of one.
  std::vector<AnswerItem> items;
  // Not owned; null means that no stop is raised. The source belongs to the test and has to
  // outlive the answer.
  std::stop_source* stop_after_first = nullptr;
  std::vector<std::pair<std::string, std::string>> asked;
};

class Chat : public testing::PondFixture {
 protected:
  void SetUp() override {
    PondFixture::SetUp();
    ingestor = make(0, false);
  }
  // One document per passage text, titled Doc{i}.
  void add(const std::vector<std::string>& texts) {
    // The documents go straight into the store with one passage each; no file is read for them.
    for (std::size_t i = 0; i < texts.size(); ++i) {
      graph::PondDocument doc;
      // The number of texts is part of the path, so two calls with lists of different lengths
      // don't write to the same paths.
      doc.path = fmt::format("/d/{}-{}.txt", texts.size(), i);
      doc.title = fmt::format("Doc{}", i);
      doc.ingested_at = graph::DbDate::now();
      graph::PondChunk c;
      c.text = texts[i];
      c.token_count = 1;
      store->save(doc, {c});
    }
  }
  std::shared_ptr<PondIngestor> ingestor;
};

// All ten passages hold the word, but six are the limit. Their numbers start at 1, and the
// question is trimmed before it is kept.
TEST_F(Chat, WithoutAnAnswererGivesAtMostSixPassagesAndNoAnswer) {
  std::vector<std::string> texts;
  for (int i = 0; i < 10; ++i) texts.push_back(fmt::format("the harbour report number {}", i));
  add(texts);
  PondChat chat(ingestor, store, nullptr);
  std::optional<Turn> found;
  int deltas = 0;
  // The first callback gets the turn with its sources, the second each piece of the answer. With
  // no answerer there are no pieces, so the turn seen by the first equals the one returned.
  auto turn = chat.ask(
      "  harbour  ", {}, [&](const Turn& t) { found = t; }, [&](const std::string&) { ++deltas; });
  EXPECT_EQ(turn.question, "harbour");
  EXPECT_EQ(turn.sources.size(), 6u);
  EXPECT_EQ(turn.sources.begin()->first, 1u);
  EXPECT_EQ(turn.answer, "");
  EXPECT_EQ(deltas, 0);
  EXPECT_EQ(found, turn);
  EXPECT_EQ(chat.turns().size(), 1u);
}

// The long passage has 7008 characters, more than the budget that holds without an answerer. The
// short one would fit, but the context ends at the first that doesn't instead of skipping it, and
// no source is listed that the context lacks.
TEST_F(Chat, TheBudgetEndsTheContextAtTheFirstPassageThatDoesNotFit) {
  add({"harbour " + std::string(7000, 'x'), "harbour short"});
  PondChat chat(ingestor, store, nullptr);
  auto gathered = chat.gather("harbour");
  EXPECT_TRUE(gathered.sources.empty());
  EXPECT_EQ(gathered.context, "");
}

TEST_F(Chat, ContextNumbersPassagesAndCountsCharactersNotBytes) {
  add({"harbour \xc3\xa9\xc3\xa9"});
  auto answerer = std::make_shared<ScriptedAnswerer>();
  // The heading line has 9 characters, the passage 10 and the two line breaks 2, which makes 21.
  // Each of the two accented letters takes two bytes, hence 23 bytes.
  const std::string entry = "[1] Doc0\nharbour \xc3\xa9\xc3\xa9\n\n";
  answerer->budget = 21;  // the entry's characters; it has 23 bytes
  PondChat chat(ingestor, store, answerer);
  auto gathered = chat.gather("harbour");
  EXPECT_EQ(gathered.context, entry);
  // One character too few leaves the entry out whole; it isn't shortened to fit.
  answerer->budget = 20;
  EXPECT_EQ(PondChat(ingestor, store, answerer).gather("harbour").context, "");
}

TEST_F(Chat, FactsFromTheGraphOpenTheContext) {
  add({"Acme Ltd hired Dana Reyes"});
  // Findings are stored against a passage, so its id is needed first.
  const auto chunk = store->chunk_texts(*store->documents().at(0).id).at(0).id;
  graph::Findings f;
  f.entities = {{"Acme Ltd", "Organization"}, {"Dana Reyes", "Person"}};
  // The relation refers to its ends by name, spelled as in the entities above.
  f.relations = {{"Dana Reyes", "works_for", "Acme Ltd"}};
  store->add(f, chunk);
  store->finish_graph(*store->documents().at(0).id);
  PondChat chat(ingestor, store, nullptr);
  // The question names Acme Ltd and not Dana Reyes, so there is one fact, told from the company's
  // side.
  auto gathered = chat.gather("What does Acme Ltd do?");
  ASSERT_EQ(gathered.facts.size(), 1u);
  EXPECT_EQ(gathered.facts[0], "Acme Ltd, a organization in 1 passage: Dana Reyes works for it");
  // The first 80 characters cover the heading and the start of the fact, enough to show that facts
  // come before the passages.
  EXPECT_EQ(gathered.context.substr(0, 80),
            ("What the pond's graph knows:\n- " + gathered.facts[0] + "\n\n").substr(0, 80));
}

// The store is empty here. The fixed text arrives both as the turn's answer and as a single piece,
// so a caller that shows only the pieces sees it too, and the service is not called.
TEST_F(Chat, NothingFoundIsAnsweredWithoutTheService) {
  auto service = std::make_shared<FakeNarvService>();
  PondChat chat(ingestor, store, std::make_shared<CloudAnswerer>(service));
  std::vector<std::string> pieces;
  auto turn = chat.ask("anything at all", {}, nullptr, [&](const std::string& p) { pieces.push_back(p); });
  EXPECT_EQ(turn.answer, PondChat::kNothingFound);
  EXPECT_EQ(pieces, std::vector<std::string>{PondChat::kNothingFound});
  EXPECT_EQ(service->count(Op::chat), 0u);
}

TEST_F(Chat, TheServiceGetsTheLastSixHistoryMessagesAndTheSources) {
  add({"harbour one"});
  auto service = std::make_shared<FakeNarvService>();
  // A context item sits between the two pieces of text. It must not end the answer or add to it:
  // the turn reads "It is [1]."
  service->answer_default<Op::chat>(std::vector<api::ChatItem>{narv::testing::delta("It is"),
                                                               narv::testing::context("s", 1, "t"),
                                                               narv::testing::delta(" [1]."), narv::testing::done()});
  PondChat chat(ingestor, store, std::make_shared<CloudAnswerer>(service));
  // Each turn joins the history of the next, so call number i is made with i earlier turns.
  for (int i = 0; i < 5; ++i) {
    auto turn = chat.ask(fmt::format("harbour {}", i), {}, nullptr, nullptr);
    EXPECT_EQ(turn.answer, "It is [1].");
    EXPECT_FALSE(turn.error);
  }
  auto calls = service->calls(Op::chat);
  ASSERT_EQ(calls.size(), 5u);
  auto messages = [&](std::size_t call) { return nlohmann::json::parse(calls[call].args)["messages"]; };
  // After three earlier turns: their six messages and the question; after four, the oldest is gone.
  auto third = messages(3);
  ASSERT_EQ(third.size(), 7u);
  EXPECT_EQ(third[0]["content"].get<std::string>(), "harbour 0");
  // Four earlier turns make eight messages. The last six are sent with the new question, seven in
  // all, so the first turn falls away and "harbour 1" leads.
  auto fourth = messages(4);
  ASSERT_EQ(fourth.size(), 7u);
  EXPECT_EQ(fourth[0]["content"].get<std::string>(), "harbour 1");
  EXPECT_EQ(fourth[5]["content"].get<std::string>(), "It is [1].");
  // Only the newest question carries the instruction; earlier ones are sent as they were asked.
  EXPECT_EQ(fourth[6]["content"].get<std::string>(),
            std::string(CloudAnswerer::kInstruction) + "\n\nQuestion: harbour 4");
  // The numbered passages travel as a document named Sources, apart from the messages.
  auto documents = nlohmann::json::parse(calls[0].args)["documents"];
  EXPECT_EQ(documents[0]["filename"].get<std::string>(), "Sources");
  EXPECT_EQ(documents[0]["text"].get<std::string>(), "[1] Doc0\nharbour one\n\n");
}

// ask() returns in both cases and doesn't throw. A failure in mid-answer keeps the text received
// so far next to the error, a call that fails at once leaves the answer empty, and both turns stay
// in the history.
TEST_F(Chat, ServiceFailuresEndTheAnswerAsTheTurnsError) {
  add({"harbour one"});
  auto service = std::make_shared<FakeNarvService>();
  service->answer<Op::chat>(
      std::vector<api::ChatItem>{narv::testing::delta("Part"), narv::testing::chat_error("model down")});
  service->answer<Op::chat>(api::NarvError::offline());
  PondChat chat(ingestor, store, std::make_shared<CloudAnswerer>(service));
  auto first = chat.ask("harbour", {}, nullptr, nullptr);
  EXPECT_EQ(first.answer, "Part");
  EXPECT_EQ(first.error, "model down");
  auto second = chat.ask("harbour", {}, nullptr, nullptr);
  EXPECT_EQ(second.answer, "");
  EXPECT_EQ(second.error, api::NarvError::offline().what());
  EXPECT_EQ(chat.turns().size(), 2u);
}

TEST_F(Chat, StoppedMidStreamKeepsThePartialAnswerWithoutError) {
  add({"harbour one"});
  auto answerer = std::make_shared<ScriptedAnswerer>();
  std::stop_source stop;
  answerer->items = {std::string("First"), std::string(" second"), std::string(" third")};
  answerer->stop_after_first = &stop;
  PondChat chat(ingestor, store, answerer);
  auto turn = chat.ask("harbour", stop.get_token(), nullptr, nullptr);
  EXPECT_FALSE(turn.error);
  // The stop comes up while the second piece is being fetched, so the answer may be "First" or
  // "First second". The test accepts both and rules out only the full text.
  EXPECT_LT(turn.answer.size(), std::string("First second third").size());
  EXPECT_EQ(turn.answer.substr(0, 5), "First");
  EXPECT_EQ(chat.turns().at(0), turn);
}

TEST_F(Chat, AnAnswerPastItsBoundIsCutAtACharacterAndSaysSo) {
  // What comes after the bound (here a failure) is never read.
  add({"harbour one"});
  auto answerer = std::make_shared<ScriptedAnswerer>();
  for (const auto& piece : narv::testing::answer_past_the_bound()) answerer->items.emplace_back(piece);
  // Would show up as the turn's error if the answer were read this far.
  answerer->items.emplace_back(api::NarvError::offline());
  PondChat chat(ingestor, store, answerer);
  std::string joined;
  auto turn = chat.ask("harbour", {}, nullptr, [&](const std::string& p) { joined += p; });
  EXPECT_FALSE(turn.error);
  // The caller gets the same text as the history, with the cut and its notice included.
  EXPECT_EQ(turn.answer, joined);
  narv::testing::expect_cut_at_the_bound(joined);
}

// Compares the exact text, so the names and the order of the fields are fixed too. Source numbers
// become string keys, missing values are written as null, and empty lists are kept.
TEST_F(Chat, TurnJson) {
  Turn turn;
  turn.question = "q";
  turn.sources[1] = graph::SearchHit{7, 3, "T", "/p", std::nullopt, "text", std::nullopt, 0.5};
  turn.facts = {"f"};
  json::Json j = turn;
  EXPECT_EQ(j.dump(),
            R"({"question":"q","answer":"","sources":{"1":{"chunkId":7,"documentId":3,"title":"T","path":"/p",)"
            R"("page":null,"text":"text","snippet":null,"marks":[],"score":0.5}},"facts":["f"],"error":null})");
}

}  // namespace
}  // namespace narv::ingest
