#pragma once
// Questions to one pond: the passages that best match the question and what the graph knows
// about the entities it names are numbered into a context; when the pond may use the service
// for answers, the service writes an answer from it, streamed piece by piece. The chat keeps the
// pond's earlier turns, which go to the service with each new question.
//
// ask() blocks the calling task and never fails: a failure ends up in the turn's error. The pond
// manager keeps each chat behind a lock held for a whole question.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "narv/api/chat.hpp"
#include "narv/api/error.hpp"
#include "narv/graph/graph.hpp"
#include "narv/graph/search.hpp"
#include "narv/platform/json.hpp"

namespace narv::core {
class NarvService;
}
namespace narv::graph {
class PondStore;
struct PondInfo;
}  // namespace narv::graph

namespace narv::ingest {

class PondIngestor;

// One question with what was found and answered.
struct Turn {
  std::string question;                             // trimmed
  std::string answer;                               // empty until the answer streams in
  std::map<std::size_t, graph::SearchHit> sources;  // by passage number, from 1
  std::vector<std::string> facts;                   // without the "- " prefix
  std::optional<std::string> error;                 // the failure that ended the answer
  friend bool operator==(const Turn&, const Turn&) = default;
};

// {"question", "answer", "sources" (passage numbers as keys), "facts", "error"}, in this order.
void to_json(json::Json& out, const Turn& turn);

// A piece of answer text, or the failure that ends the answer.
using AnswerItem = std::variant<std::string, api::NarvError>;

class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // The next item; none when the answer has ended or `stop` was requested.
  virtual std::optional<AnswerItem> next(std::stop_token stop) = 0;
};

class PondAnswerer {
 public:
  virtual ~PondAnswerer() = default;
  // The largest context, in characters, the answerer accepts.
  virtual std::size_t context_budget() const = 0;
  virtual std::unique_ptr<AnswerStream> answer(const std::string& question, const std::string& context,
                                               const std::vector<api::ChatMessage>& history) = 0;
};

// Answers through the service's chat, with the context as its one document.
class CloudAnswerer final : public PondAnswerer {
 public:
  static constexpr std::size_t kBudget = 60000;
  static constexpr std::size_t kHistory = 6;  // messages
  static constexpr const char* kInstruction =
      "You answer questions about the user's own documents, using only the numbered sources given. Cite the "
      "sources you use like [1] or [2][3] right after the sentence they support. If the sources don't answer the "
      "question, say so plainly; never guess or use outside knowledge. Be concise.";

  explicit CloudAnswerer(std::shared_ptr<core::NarvService> service) : service_(std::move(service)) {}
  std::size_t context_budget() const override { return kBudget; }
  std::unique_ptr<AnswerStream> answer(const std::string& question, const std::string& context,
                                       const std::vector<api::ChatMessage>& history) override;

 private:
  std::shared_ptr<core::NarvService> service_;
};

class PondChat {
 public:
  static constexpr std::size_t kBudgetWithoutAnswerer = 7000;
  static constexpr const char* kNothingFound = "The narv couldn't find anything about that in this pond.";

  struct Gathered {
    std::vector<std::string> facts;
    std::string context;
    std::map<std::size_t, graph::SearchHit> sources;
  };

  PondChat(std::shared_ptr<PondIngestor> ingestor, std::shared_ptr<graph::PondStore> store,
           std::shared_ptr<PondAnswerer> answerer);

  // The facts, the numbered context within the budget and the passages under their numbers.
  Gathered gather(const std::string& question, std::stop_token stop = {});
  // on_found gets the turn once gathered (answer empty), on_delta each answer piece. The turn is
  // kept in the chat, stopped or failed ones too.
  Turn ask(const std::string& question, std::stop_token stop, const std::function<void(const Turn&)>& on_found,
           const std::function<void(const std::string&)>& on_delta);

  std::vector<Turn> turns() const;

 private:
  std::shared_ptr<PondIngestor> ingestor_;
  std::shared_ptr<graph::PondStore> store_;
  std::shared_ptr<PondAnswerer> answerer_;
  mutable std::mutex turns_lock_;
  std::vector<Turn> turns_;
};

// The chat as the pond manager makes it: service answers when the pond is service-enhanced or
// its owner allowed them, none otherwise.
std::shared_ptr<PondChat> make_chat(const graph::PondInfo& pond, std::shared_ptr<PondIngestor> ingestor,
                                    std::shared_ptr<core::NarvService> service);

namespace chat {
// "{name}{ (also written a, b, c)}, a {kind} in {n} passage{s}: {links}".
std::string fact_line(const graph::GraphEntity& entity, const std::vector<graph::Neighbour>& neighbours);
}  // namespace chat

}  // namespace narv::ingest
