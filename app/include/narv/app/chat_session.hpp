#pragma once
// One conversation about the files of the main window's batch. Kept in memory only.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "narv/api/chat.hpp"
#include "narv/core/batch_state.hpp"
#include "narv/core/narv_service.hpp"
#include "narv/platform/uuid.hpp"

namespace narv::app {

namespace chat {

// One visible turn of the conversation.
struct Turn {
  std::string text;
  platform::Uuid id;
  api::Role role = api::Role::User;
};

inline constexpr const char* kCutShort = "The narv ran out of breath: this answer was cut short.";
inline constexpr const char* kClosed = "That chat has closed";

}  // namespace chat

class ChatSession {
 public:
  ChatSession(std::vector<api::ChatDocument> documents, std::shared_ptr<core::NarvService> service)
      : documents(std::move(documents)), service(std::move(service)) {}

  std::vector<api::ChatDocument> documents;
  std::vector<chat::Turn> turns;
  std::vector<api::ChatMessage> messages;
  std::optional<std::string> conversation_summary;
  std::optional<std::string> continuation_token;
  std::shared_ptr<core::NarvService> service;
  // Held for the whole of one question, so questions to one chat go one at a time.
  std::mutex asking;

  // Asks one question (the caller holds `asking`). `on_delta` receives each piece of the answer;
  // `stop` ends the answer where it stands.
  core::chat::Reply ask(const std::string& question, const std::function<void(const std::string&)>& on_delta,
                        std::stop_token stop);
  // Removes the last turn when it is an empty assistant turn, then the last message when it is
  // the user's.
  void drop_unanswered();
};

}  // namespace narv::app
