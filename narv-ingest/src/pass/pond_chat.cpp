// Questions to a pond: gathering the context, and the answer streamed through the service.
#include "narv/ingest/pond_chat.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "narv/platform/json_values.hpp"

#include "narv/core/chat_answer.hpp"
#include "narv/core/narv_service.hpp"
#include "narv/graph/pond_info.hpp"
#include "narv/graph/store.hpp"
#include "narv/ingest/pond_ingestor.hpp"
#include "narv/platform/best_effort.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::ingest {
namespace utf8 = platform::utf8;

namespace {

constexpr std::size_t kEntities = 5;
constexpr std::size_t kNeighbours = 8;
constexpr std::size_t kAliases = 3;
// A budget of 10001 or more asks the search for 14 hits; one of 10000 asks for 6.
constexpr std::size_t kWideBudget = 10001;
constexpr std::size_t kManyHits = 14;
constexpr std::size_t kFewHits = 6;

std::string blanks_for_underscores(std::string text) {
  for (auto& c : text)
    if (c == '_') c = ' ';
  return text;
}

// Reduces the service's events to the two things an answer needs, text and errors. Events of other
// kinds are skipped by going round the loop again, so one call to next may read several events
// before it returns.
class CloudAnswerStream final : public AnswerStream {
 public:
  explicit CloudAnswerStream(std::unique_ptr<api::ChatStream> stream) : stream_(std::move(stream)) {}
  std::optional<AnswerItem> next(std::stop_token stop) override {
    for (;;) {
      auto item = stream_->next(stop);
      if (!item) return std::nullopt;
      if (auto* error = std::get_if<api::NarvError>(&*item)) return AnswerItem(*error);
      const auto& event = std::get<api::ChatEvent>(*item);
      if (auto* delta = event.get<api::ChatEvent::Delta>()) return AnswerItem(delta->text);
      // A failure told inside the stream becomes the same error type as a failed request, so the
      // caller handles one kind of error.
      if (auto* failure = event.get<api::ChatEvent::Error>())
        return AnswerItem(api::NarvError::api(failure->message, 500));
      // Context and end events carry nothing for the answer.
    }
  }

 private:
  std::unique_ptr<api::ChatStream> stream_;
};

}  // namespace

void to_json(json::Json& out, const Turn& turn) {
  out = json::Json::object();
  out["question"] = turn.question;
  out["answer"] = turn.answer;
  auto sources = json::Json::object();
  // JSON object keys are strings, so source 1 is stored under "1", matching the [1] that stands
  // before its passage in the context.
  for (const auto& [number, hit] : turn.sources) {
    json::Json h;
    graph::to_json(h, hit);
    sources[std::to_string(number)] = std::move(h);
  }
  out["sources"] = std::move(sources);
  out["facts"] = json::Json::array();
  for (const auto& f : turn.facts) out["facts"].push_back(f);
  out["error"] = json::or_null(turn.error);
}

std::unique_ptr<AnswerStream> CloudAnswerer::answer(const std::string& question, const std::string& context,
                                                    const std::vector<api::ChatMessage>& history) {
  std::vector<api::ChatMessage> messages;
  // The limit counts messages, not turns, and each turn gives two. With kHistory + 3 messages the
  // first 3 are skipped; the comparison comes first because the unsigned subtraction would wrap
  // around for a shorter history.
  const std::size_t from = history.size() > kHistory ? history.size() - kHistory : 0;
  messages.assign(history.begin() + static_cast<std::ptrdiff_t>(from), history.end());
  // The instruction travels only with the newest question: the history is built from the bare
  // questions, so it is not repeated for earlier turns.
  messages.push_back({api::Role::User, fmt::format("{}\n\nQuestion: {}", kInstruction, question)});
  std::vector<api::ChatDocument> documents{{"Sources", context}};
  return std::make_unique<CloudAnswerStream>(
      service_->chat(std::move(documents), std::move(messages), std::nullopt, std::nullopt));
}

namespace chat {

// Writes one entity as a sentence for the context. For example, Ada of type Person, with 2
// mentions, no aliases and an edge works_for from Ada to Acme, gives "Ada, a person in 2 passages:
// works for Acme".
std::string fact_line(const graph::GraphEntity& entity, const std::vector<graph::Neighbour>& neighbours) {
  std::string links;
  for (const auto& n : neighbours) {
    std::string link;
    if (n.edge.type) {
      const auto kind = blanks_for_underscores(*n.edge.type);
      // The edge's direction decides the wording: when the entity is the target, the neighbour
      // comes first and "it" stands for the entity, as in "Acme employs it".
      link = n.edge.source == entity.id ? fmt::format("{} {}", kind, n.entity.name)
                                        : fmt::format("{} {} it", n.entity.name, kind);
    } else {
      link = fmt::format("mentioned with {} ({})", n.entity.name, utf8::lower(n.entity.type));
    }
    if (!links.empty()) links += "; ";
    links += link;
  }
  if (links.empty()) links = "no known links";
  std::string also;
  if (!entity.aliases.empty()) {
    std::string names;
    for (std::size_t i = 0; i < entity.aliases.size() && i < kAliases; ++i) {
      if (i > 0) names += ", ";
      names += entity.aliases[i];
    }
    also = fmt::format(" (also written {})", names);
  }
  return fmt::format("{}{}, a {} in {} passage{}: {}", entity.name, also, utf8::lower(entity.type),
                     entity.mention_count, entity.mention_count == 1 ? "" : "s", links);
}

}  // namespace chat

PondChat::PondChat(std::shared_ptr<PondIngestor> ingestor, std::shared_ptr<graph::PondStore> store,
                   std::shared_ptr<PondAnswerer> answerer)
    : ingestor_(std::move(ingestor)), store_(std::move(store)), answerer_(std::move(answerer)) {}

// Puts the graph's facts first and then fills what is left of the budget with passages. Graph
// lookups may fail without harm to the rest, but an exception from the search leaves this
// function, and ask then goes on without the facts too.
PondChat::Gathered PondChat::gather(const std::string& question, std::stop_token stop) {
  Gathered out;
  const std::string q(utf8::trim_white_space(question));
  const std::size_t budget = answerer_ ? answerer_->context_budget() : kBudgetWithoutAnswerer;

  const auto entities = platform::best_effort("a question is answered without the graph's facts", [&] {
                          return store_->entities_mentioned_in(q, kEntities);
                        }).value_or(std::vector<graph::GraphEntity>{});
  for (const auto& entity : entities) {
    const auto neighbours = platform::best_effort("an entity's fact is told without its connections", [&] {
                              return store_->neighbours(entity.id, kNeighbours);
                            }).value_or(std::vector<graph::Neighbour>{});
    out.facts.push_back(chat::fact_line(entity, neighbours));
  }
  if (!out.facts.empty()) {
    std::string lines;
    for (const auto& f : out.facts) {
      if (!lines.empty()) lines += "\n";
      lines += "- " + f;
    }
    out.context = fmt::format("What the pond's graph knows:\n{}\n\n", lines);
  }

  const auto hits = ingestor_->search(q, budget >= kWideBudget ? kManyHits : kFewHits, stop);
  // The facts count against the budget but are never cut. If they fill it alone, no passage fits
  // and the sources stay empty.
  std::size_t length = utf8::length(out.context);
  std::vector<std::int64_t> taken;
  for (const auto& hit : hits) {
    if (std::find(taken.begin(), taken.end(), hit.chunk_id) != taken.end()) continue;
    // Numbers follow the passages taken, not the hits, so a skipped duplicate leaves no gap and
    // each [n] in the context has its entry n in the sources.
    const std::size_t number = taken.size() + 1;
    const std::string page = hit.page ? fmt::format(", page {}", *hit.page) : std::string();
    std::string entry = fmt::format("[{}] {}{}\n{}\n\n", number, hit.title, page, hit.text);
    const std::size_t entry_length = utf8::length(entry);
    // The first passage that does not fit ends the list, even if a shorter one follows. With a
    // budget of 10000 and 9800 used, an entry of 300 would make 10100, so the loop stops.
    if (length + entry_length > budget) break;
    out.context += entry;
    length += entry_length;
    taken.push_back(hit.chunk_id);
    out.sources.emplace(number, hit);
  }
  return out;
}

// Gathers, reports what was found through on_found, then leaves by one of three ways: no answerer,
// nothing found, or a streamed answer. Each way stores the turn before returning it, and an
// exception from the answerer ends up in the turn's error instead of reaching the caller.
Turn PondChat::ask(const std::string& question, std::stop_token stop, const std::function<void(const Turn&)>& on_found,
                   const std::function<void(const std::string&)>& on_delta) {
  Turn turn;
  turn.question = std::string(utf8::trim_white_space(question));
  auto keep = [&] {
    std::lock_guard lock(turns_lock_);
    turns_.push_back(turn);
  };
  // What the listeners do with the answer is theirs: the answer goes on whatever they do.
  auto found = [&](const Turn& t) {
    // The turns' lock is not held while a listener runs, so a listener may call turns() without a
    // deadlock.
    if (on_found) platform::best_effort<platform::AnyFailure>("the answer goes on", [&] { on_found(t); });
  };
  auto piece = [&](const std::string& text) {
    if (on_delta) platform::best_effort<platform::AnyFailure>("the answer goes on", [&] { on_delta(text); });
  };

  auto gathered = platform::best_effort("a question whose sources can't be gathered is answered without them", [&] {
                    return gather(turn.question, stop);
                  }).value_or(Gathered{});
  turn.sources = std::move(gathered.sources);
  turn.facts = std::move(gathered.facts);
  found(turn);

  if (!answerer_) {
    keep();
    return turn;
  }
  if (turn.sources.empty() && turn.facts.empty()) {
    // With neither sources nor facts the fixed reply is given and the answerer is not called; a
    // failed gathering ends here as well.
    turn.answer = kNothingFound;
    piece(turn.answer);
    keep();
    return turn;
  }

  std::vector<api::ChatMessage> history;
  {
    // The history is copied so that the lock is free while the answer streams. The present turn is
    // not among the turns yet; the answerer gets its question separately.
    std::lock_guard lock(turns_lock_);
    for (const auto& t : turns_) {
      history.push_back({api::Role::User, t.question});
      history.push_back({api::Role::Assistant, t.answer});
    }
  }

  try {
    auto stream = answerer_->answer(turn.question, gathered.context, history);
    core::chat::AnswerBound bound;
    while (!stop.stop_requested()) {
      auto item = stream->next(stop);
      if (!item) break;  // the end, or stopped: the answer keeps what arrived
      if (auto* text = std::get_if<std::string>(&*item)) {
        const std::string taken = bound.take(*text);
        turn.answer += taken;
        // The listener receives exactly what was appended, so its pieces joined together equal the
        // turn's answer.
        piece(taken);
        if (bound.reached()) break;  // the rest is not read: dropping the stream ends its request
      } else {
        // Text that arrived before the error stays in the answer, so a turn can carry both.
        turn.error = std::get<api::NarvError>(*item).what();
        break;
      }
    }
  } catch (const std::exception& e) {
    turn.error = e.what();
  }
  keep();
  return turn;
}

std::vector<Turn> PondChat::turns() const {
  // The lock covers the making of the copy, so the caller can go through the turns while ask adds
  // another.
  std::lock_guard lock(turns_lock_);
  return turns_;
}

std::shared_ptr<PondChat> make_chat(const graph::PondInfo& pond, std::shared_ptr<PondIngestor> ingestor,
                                    std::shared_ptr<core::NarvService> service) {
  std::shared_ptr<PondAnswerer> answerer;
  // A pond that is neither in cloud mode nor set for cloud answers gets a null answerer, and its
  // chat returns sources and facts with an empty answer.
  if (pond.mode == graph::PondMode::Cloud || pond.cloud_answers) answerer = std::make_shared<CloudAnswerer>(service);
  // Taken in a statement of its own, because the ingestor is moved from in the call below and the
  // order in which arguments are evaluated is not fixed.
  auto store = ingestor->store();
  return std::make_shared<PondChat>(std::move(ingestor), std::move(store), std::move(answerer));
}

}  // namespace narv::ingest
