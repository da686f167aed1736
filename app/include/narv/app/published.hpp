#pragma once
// One value the pages see, behind its own short lock, with the event that carries its JSON to
// them. The event leaves after the lock is released, so whoever hears it may read the state
// back, this value included, and finds the value that was just set.
#include <mutex>
#include <string>
#include <utility>

#include "narv/platform/json.hpp"

namespace narv::app {

template <class T>
class Published {
 public:
  // Writes the value as the event's payload.
  using Writer = json::Json (*)(const T&);

  Published(std::string event, Writer writer, T value = T{})
      : event_(std::move(event)), writer_(writer), value_(std::move(value)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // Replaces the value, then calls `to.publish(event, payload)`. The payload is written from the
  // new value before it is stored, outside the lock (and where the whole JSON type is known: this
  // header needs only its name).
  template <class Publisher>
  void set(T value, const Publisher& to) {
    auto payload = writer_(value);
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
    }
    to.publish(event_, payload);
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // The value under its lock while this lives: readers that copy several values as they stood
  // at one moment hold them together, always in the same order.
  class Held {
   public:
    explicit Held(const Published& published) : lock_(published.mutex_), value_(published.value_) {}
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

   private:
    std::lock_guard<std::mutex> lock_;
    const T& value_;
  };
  Held hold() const { return Held(*this); }

 private:
  const std::string event_;
  const Writer writer_;
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace narv::app
