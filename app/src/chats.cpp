/*
 * Holds the open sessions by random id under one mutex; find() shares ownership, so a session
 * closed meanwhile lives on with its user.
 */
#include "narv/app/chats.hpp"

namespace narv::app {

platform::Uuid Chats::open(std::shared_ptr<ChatSession> session) {
  platform::Uuid id = platform::Uuid::random();
  std::lock_guard lock(mutex_);
  sessions_[id] = std::move(session);
  return id;
}

std::shared_ptr<ChatSession> Chats::find(const platform::Uuid& id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void Chats::close(const platform::Uuid& id) {
  // Declared before the lock and so destroyed after it: the session is let go with the mutex
  // released.
  std::shared_ptr<ChatSession> gone;
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  gone = std::move(it->second);
  sessions_.erase(it);
}

void Chats::clear() {
  std::map<platform::Uuid, std::shared_ptr<ChatSession>> gone;
  std::lock_guard lock(mutex_);
  gone.swap(sessions_);
}

}  // namespace narv::app
