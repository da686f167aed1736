#pragma once
// The batch chats open in this run, each under the id the pages know it by.
#include <map>
#include <memory>
#include <mutex>

#include "narv/app/chat_session.hpp"
#include "narv/platform/uuid.hpp"

namespace narv::app {

class Chats {
 public:
  platform::Uuid open(std::shared_ptr<ChatSession> session);
  std::shared_ptr<ChatSession> find(const platform::Uuid& id) const;  // none once closed
  // A closed chat's session is let go once the lock is released, so that ending it never holds
  // up the other chats (a question still running keeps it until it ends).
  void close(const platform::Uuid& id);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<platform::Uuid, std::shared_ptr<ChatSession>> sessions_;
};

}  // namespace narv::app
