#include "narv/platform/runtime.hpp"

#include <spdlog/spdlog.h>

namespace narv::runtime {

namespace {

class RealSleeper : public Sleeper {
 public:
  bool sleep_for(Duration d, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // wait_for with a stop token returns true only when the stop was requested.
    return !wake.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// Elastic pools stop growing here; later jobs wait for a free worker.
constexpr std::size_t kElasticLimit = 512;

}  // namespace

std::shared_ptr<Sleeper> real_sleeper() {
  static const auto sleeper = std::make_shared<RealSleeper>();
  return sleeper;
}

bool RecordingSleeper::sleep_for(Duration d, std::stop_token stop) {
  std::function<void(Duration)> hook;
  {
    std::lock_guard lock(mutex_);
    waits_.push_back(d);
    hook = hook_;
  }
  if (hook) hook(d);
  return !stop.stop_requested();
}

std::vector<Duration> RecordingSleeper::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

void RecordingSleeper::on_sleep(std::function<void(Duration)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void ManualClock::set(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

struct Pool::State {
  Kind kind;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> workers;
  std::size_t idle = 0;
  bool stopping = false;

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      wake.wait(lock, [&] { return stopping || !jobs.empty(); });
      --idle;
      if (jobs.empty()) return;  // stopping and drained
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        spdlog::error("runtime: a background task failed: {}", e.what());
      } catch (...) {
        spdlog::error("runtime: a background task failed");
      }
      lock.lock();
    }
  }
};

Pool::Pool(Kind kind, std::size_t threads) : state_(std::make_shared<State>()) {
  state_->kind = kind;
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
    state_->workers.emplace_back([s = state_.get()] { s->work(); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (auto& worker : state_->workers) worker.join();
}

void Pool::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    if (state_->kind == Kind::Elastic && state_->idle < state_->jobs.size() &&
        state_->workers.size() < kElasticLimit)
      state_->workers.emplace_back([s = state_.get()] { s->work(); });
  }
  state_->wake.notify_one();
}

std::size_t Pool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers.size();
}

Runtime::Runtime()
    : tasks_(Pool::Kind::Elastic, 4),
      blocking_(Pool::Kind::Fixed, std::max(2u, std::thread::hardware_concurrency())) {}

Runtime& Runtime::shared() {
  // Never destroyed: long-lived tasks (pollers, syncs) end with the process, not before it.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace narv::runtime
