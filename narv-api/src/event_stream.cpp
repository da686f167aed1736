/*
 * Turns a transfer that pushes bytes from a background task into a stream the consumer pulls
 * events from. The first next() starts the task; from then on chunks cross one at a time through a
 * mutex-guarded Handoff, and read() feeds them to the event parser, whose events wait in a queue.
 * Errors come out as items, and a finished stream returns nothing. Stopping or destroying the
 * stream ends the transfer and waits for its task.
 */
#include "event_stream.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "narv/platform/runtime.hpp"

namespace narv::api {
namespace {

// What the transfer task hands over to the consumer.
struct Handoff {
  std::mutex mutex;
  // Serves both directions: the task waits for an empty slot, the consumer for a full one or an
  // end. The _any variant is used because its wait also accepts a stop token.
  std::condition_variable_any changed;
  std::optional<std::string> chunk;  // at most one chunk waits
  bool body_ended = false;           // the 2xx body ended normally
  std::optional<NarvError> failure;  // the exchange failed or the status was not 2xx
  bool consumer_gone = false;        // the stream was dropped or stopped
};

class EventStream : public ChatStream {
 public:
  explicit EventStream(std::variant<Transfer, NarvError> prepared) : prepared_(std::move(prepared)) {}

  ~EventStream() override { abandon(); }

  std::optional<ChatItem> next(std::stop_token stop) override {
    for (;;) {
      // The queue goes first even when the state is Done, since finish() can leave last events
      // behind it.
      if (!queue_.empty()) {
        ChatEvent event = std::move(queue_.front());
        queue_.pop_front();
        return event;
      }
      switch (state_) {
        case State::NotSent:
          if (auto* failure = std::get_if<NarvError>(&prepared_)) {
            // Set before returning, so the failure is handed out once and the next call ends the
            // stream.
            state_ = State::Done;
            return *failure;
          }
          start(std::get<Transfer>(std::move(prepared_)));
          state_ = State::Reading;
          break;
        case State::Reading:
          // An empty result is not the end: read() may have queued events or changed the state, so
          // the loop looks again.
          if (auto item = read(stop)) return item;
          break;
        case State::Done: return std::nullopt;
      }
    }
  }

 private:
  enum class State { NotSent, Reading, Done };

  void start(Transfer transfer) {
    handoff_ = std::make_shared<Handoff>();
    // The task shares ownership of the Handoff and doesn't touch the stream object itself.
    task_ = runtime::Runtime::shared().tasks().spawn(
        [handoff = handoff_, transfer = std::move(transfer), stop = transfer_stop_.get_token()] {
          auto on_chunk = [&](std::string_view piece) {
            std::unique_lock lock(handoff->mutex);
            // Holding the transfer here until the slot is free keeps a slow consumer from piling
            // up chunks in memory.
            handoff->changed.wait(lock, stop, [&] { return !handoff->chunk || handoff->consumer_gone; });
            // The wait also returns on a stop while the slot is still full, so both conditions are
            // tested before writing; false tells the transfer to end.
            if (handoff->consumer_gone || stop.stop_requested()) return false;
            handoff->chunk = std::string(piece);
            handoff->changed.notify_all();
            return true;
          };
          std::optional<NarvError> failure;
          bool ended = false;
          try {
            auto end = transfer(on_chunk, stop);
            if (end.status >= 200 && end.status <= 299) ended = true;
            else failure = NarvError::from_status(static_cast<std::uint16_t>(end.status), end.body);
          } catch (const NarvError& e) {
            failure = e;
          } catch (...) {
            // Any other exception must still become a failure, or read() would wait for an ending
            // that is never announced.
            failure = NarvError::offline();
          }
          std::lock_guard lock(handoff->mutex);
          handoff->body_ended = ended;
          handoff->failure = std::move(failure);
          handoff->changed.notify_all();
        });
  }

  // Waits for the next chunk or the end of the transfer; the item to hand out, if any.
  std::optional<ChatItem> read(std::stop_token stop) {
    std::optional<std::string> chunk;
    std::optional<NarvError> failure;
    bool ended = false;
    {
      std::unique_lock lock(handoff_->mutex);
      handoff_->changed.wait(lock, stop, [&] { return handoff_->chunk || handoff_->body_ended || handoff_->failure; });
      // The chunk is tested before either ending because the task may finish while its last chunk
      // still waits.
      if (handoff_->chunk) {
        chunk = std::move(handoff_->chunk);
        // Moving from an optional leaves it engaged; without the reset the slot would look full
        // for ever.
        handoff_->chunk.reset();
        handoff_->changed.notify_all();
      } else if (handoff_->failure) {
        failure = handoff_->failure;
      } else if (handoff_->body_ended) {
        ended = true;
      }
    }
    if (!chunk && !failure && !ended) {  // stopped while waiting
      abandon();
      state_ = State::Done;
      return std::nullopt;
    }
    // Parsing happens outside the lock, so the transfer can already deliver its next chunk.
    try {
      if (chunk) {
        for (auto& e : sse_.feed_bytes(*chunk)) queue_.push_back(std::move(e));
        return std::nullopt;
      }
      if (failure) {
        state_ = State::Done;
        return *failure;
      }
      for (auto& e : sse_.finish()) queue_.push_back(std::move(e));
      state_ = State::Done;
      return std::nullopt;
    } catch (const NarvError& e) {
      // Text the parser rejects ends the stream, so the transfer is stopped before the error is
      // handed out.
      abandon();
      queue_.clear();
      state_ = State::Done;
      return e;
    }
  }

  // Ends the transfer (libcurl sees the stop within milliseconds) and waits for its task.
  void abandon() {
    // Before the first next() there is no Handoff and no task to end.
    if (!handoff_) return;
    {
      // Setting the flag under the mutex keeps the task from missing the wake-up between its test
      // and its wait.
      std::lock_guard lock(handoff_->mutex);
      handoff_->consumer_gone = true;
    }
    transfer_stop_.request_stop();
    handoff_->changed.notify_all();
    if (task_.valid()) task_.wait();
  }

  std::variant<Transfer, NarvError> prepared_;
  State state_ = State::NotSent;
  std::deque<ChatEvent> queue_;
  ServerSentEvents sse_;
  std::shared_ptr<Handoff> handoff_;
  // Separate from the token given to next(): this one also ends the transfer when the stream is
  // destroyed.
  std::stop_source transfer_stop_;
  runtime::Task<void> task_;
};

}  // namespace

std::unique_ptr<ChatStream> make_event_stream(std::variant<Transfer, NarvError> prepared) {
  return std::make_unique<EventStream>(std::move(prepared));
}

}  // namespace narv::api
