/*
 * Puts a question to the chat service and reads the answer from a stream, event by event, until it
 * ends, fails, is stopped or reaches its bound. Two lists are kept: turns holds the visible text,
 * messages is what goes to the service. The question enters both before the stream opens, while
 * the answer enters messages only when reading is over. The summary and token from context events
 * are kept for the next question.
 */
#include "narv/app/chat_session.hpp"

#include <algorithm>

#include "narv/core/chat_answer.hpp"
#include "narv/platform/utf8.hpp"

namespace narv::app {

core::chat::Reply ChatSession::ask(const std::string& asked, const std::function<void(const std::string&)>& on_delta,
                                   std::stop_token stop) {
  core::chat::Reply reply;
  std::string question(platform::utf8::trim_white_space(asked));
  if (question.empty()) return reply;
  turns.push_back({question, platform::Uuid::random(), api::Role::User});
  messages.push_back({api::Role::User, question});
  // The empty turn is the one the pieces are added to below, through turns.back().
  turns.push_back({"", platform::Uuid::random(), api::Role::Assistant});

  auto stream = service->chat(documents, messages, conversation_summary, continuation_token);
  std::string answer;
  core::chat::AnswerBound bound;
  for (;;) {
    if (stop.stop_requested()) {
      messages.push_back({api::Role::Assistant, answer});
      break;
    }
    auto item = stream->next(stop);
    if (!item) {
      if (stop.stop_requested()) {
        messages.push_back({api::Role::Assistant, answer});
      } else if (!answer.empty()) {
        messages.push_back({api::Role::Assistant, answer});
      } else {
        drop_unanswered();
      }
      break;
    }
    if (const auto* failure = std::get_if<api::NarvError>(&*item)) {
      reply.error = failure->what();
      drop_unanswered();
      break;
    }
    const auto& event = std::get<api::ChatEvent>(*item);
    if (const auto* delta = event.get<api::ChatEvent::Delta>()) {
      // The visible turn grows by the piece, as the answer does: never a copy of the whole.
      const std::string piece = bound.take(delta->text);
      answer += piece;
      turns.back().text += piece;
      on_delta(piece);
      if (bound.reached()) {
        messages.push_back({api::Role::Assistant, answer});
        break;  // the rest of the answer is not read: dropping the stream ends its request
      }
    } else if (const auto* context = event.get<api::ChatEvent::Context>()) {
      conversation_summary = context->conversation_summary.empty()
                                 ? std::nullopt
                                 : std::optional<std::string>(context->conversation_summary);
      // Unlike the summary, which an empty value clears, an empty token leaves the earlier one in
      // place.
      if (!context->continuation_token.empty()) continuation_token = context->continuation_token;
      if (context->compacted_messages > 0) {
        // Capped at what is held: a count of 5 with 3 messages erases 3.
        auto n = std::min<std::size_t>(static_cast<std::size_t>(context->compacted_messages), messages.size());
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(n));
      }
    } else if (const auto* done = event.get<api::ChatEvent::Done>()) {
      // Reading goes on after this, so the shortened answer is still kept when the stream ends.
      if (done->finish_reason && *done->finish_reason == "length") reply.error = chat::kCutShort;
    } else if (const auto* error = event.get<api::ChatEvent::Error>()) {
      reply.error = error->message;
    }
  }
  return reply;
}

void ChatSession::drop_unanswered() {
  // Text that has already arrived stays visible; only a still empty answer is removed.
  if (!turns.empty() && turns.back().role == api::Role::Assistant && turns.back().text.empty()) turns.pop_back();
  if (!messages.empty() && messages.back().role == api::Role::User) messages.pop_back();
}

}  // namespace narv::app
