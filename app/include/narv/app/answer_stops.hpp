#pragma once
// The stop switches of the answers being written (batch chats and pond questions), each under
// its chat's id, so that the pages' stop and the end of the run reach a running answer.
#include <map>
#include <mutex>
#include <stop_token>

#include "narv/platform/uuid.hpp"

namespace narv::app {

class AnswerStops {
 public:
  // A fresh switch under `id`, replacing what stood there; the source is the key to `release`.
  // Once the run ends, the switch comes already pulled.
  std::stop_source add(const platform::Uuid& id);
  // Removes the entry only while it is still `source`'s, so a later answer stays stoppable.
  void release(const platform::Uuid& id, const std::stop_source& source);
  void trigger(const platform::Uuid& id);
  // The end of the run: every answer stops, and so does any begun afterwards.
  void stop_all();

 private:
  std::mutex mutex_;
  std::map<platform::Uuid, std::stop_source> stops_;
  bool ending_ = false;
};

}  // namespace narv::app
