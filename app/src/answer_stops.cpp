/*
 * Keeps a stop source per answer id, so that an answer can be stopped from another thread; one
 * mutex guards the map and the ending flag.
 */
#include "narv/app/answer_stops.hpp"

namespace narv::app {

std::stop_source AnswerStops::add(const platform::Uuid& id) {
  std::stop_source source;
  std::lock_guard lock(mutex_);
  // An answer registered after stop_all() starts out already stopped.
  if (ending_) source.request_stop();
  stops_[id] = source;
  return source;
}

void AnswerStops::release(const platform::Uuid& id, const std::stop_source& source) {
  std::lock_guard lock(mutex_);
  auto it = stops_.find(id);
  // A later add() may have replaced this id's source; that one must stay.
  if (it != stops_.end() && it->second == source) stops_.erase(it);
}

void AnswerStops::trigger(const platform::Uuid& id) {
  std::lock_guard lock(mutex_);
  auto it = stops_.find(id);
  if (it != stops_.end()) it->second.request_stop();
}

void AnswerStops::stop_all() {
  std::lock_guard lock(mutex_);
  ending_ = true;
  for (auto& [id, source] : stops_) source.request_stop();
}

}  // namespace narv::app
