/*
 * Runs background jobs on thread pools and gives callers the waits, clocks, stop signals and
 * limits those jobs use. Pool queues jobs under one mutex and its workers take them in order;
 * TaskGroup wraps each job it posts with a count, so that the group can be closed, told to stop
 * and waited for. run_parts shares numbered parts between the caller and pool helpers, while
 * Budget makes callers wait until enough of a fixed amount is free. Locks are released before
 * hooks, jobs and stop callbacks run, because these may call back into the same object.
 */
#include "narv/platform/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "narv/platform/log.hpp"

namespace narv::runtime {

namespace {

class RealSleeper : public Sleeper {
 public:
  bool sleep_for(Duration d, std::stop_token stop) override {
    std::mutex mutex;
    // The predicate of the wait below never holds, so the wait ends only at the timeout or on a
    // stop, and the stop token decides the answer: true means the full time passed without a stop.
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

// Records the wait and returns without sleeping. The hook is copied under the lock and called
// outside it, so it may itself call waits() or on_sleep(). The token is read last: a hook that
// requests the stop makes this same call return false.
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

  // Each worker's loop, holding the lock except while a job runs. Stopping alone doesn't end it:
  // queued jobs are still taken, and the worker leaves once the queue is empty. An exception from
  // a job is logged here, since one escaping the thread would terminate the process.
  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      wake.wait(lock, [&] { return stopping || !jobs.empty(); });
      --idle;
      if (jobs.empty()) return;  // stopping and drained
      {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        try {
          job();
        } catch (const std::exception& e) {
          log::get("narv_platform::runtime")->error("a background task failed: {}", e.what());
        } catch (...) {
          log::get("narv_platform::runtime")->error("a background task failed");
        }
      }  // what the job captured is released before the pool's lock is taken again
      lock.lock();
    }
  }
};

Pool::Pool(Kind kind, std::size_t threads) : state_(std::make_shared<State>()) {
  state_->kind = kind;
  // Held until all the threads are in the vector, so the first workers wait at their own lock in
  // work(). They use a plain pointer to the state, which stays valid because the destructor joins
  // them before letting go of it.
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
    // A woken worker counts as idle until it takes its job, so idle is compared with the whole
    // queue. With one idle worker and two jobs posted in quick succession, the second post sees 1
    // < 2 and adds a thread.
    if (state_->kind == Kind::Elastic && state_->idle < state_->jobs.size() && state_->workers.size() < kElasticLimit)
      state_->workers.emplace_back([s = state_.get()] { s->work(); });
  }
  state_->wake.notify_one();
}

std::size_t Pool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers.size();
}

AnyStop::AnyStop(std::initializer_list<std::stop_token> tokens) {
  // A stop_callback can be neither copied nor moved, hence the unique_ptr. For a token that is
  // already stopped, the callback runs right here, during construction.
  for (const auto& token : tokens)
    links_.push_back(std::make_unique<std::stop_callback<Request>>(token, Request{source_}));
}

struct TaskGroup::State {
  mutable std::mutex mutex;
  std::condition_variable ended;
  std::stop_source stop;
  std::size_t running = 0;         // posted and not yet ended
  std::size_t joining_inside = 0;  // own jobs waiting in stop_and_join
  bool closed = false;

  void end() {
    {
      std::lock_guard lock(mutex);
      --running;
    }
    ended.notify_all();
  }
};

namespace {
// The groups whose job this thread is running, innermost last.
thread_local std::vector<const void*> running_groups;
}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

bool TaskGroup::post(Pool& pool, std::function<void(std::stop_token)> job) const {
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the same lock that counts the job: once request_stop has closed the group, no
    // further job can slip into the count that stop_and_join waits on.
    if (state_->closed) return false;
    ++state_->running;
  }
  try {
    pool.post([state = state_, job = std::move(job)]() mutable {
      running_groups.push_back(state.get());
      struct Ended {
        State& state;
        ~Ended() {
          running_groups.pop_back();
          state.end();
        }
      } ended{*state};
      // Moved out so that what the job captured is gone before the group hears of its end.
      std::function<void(std::stop_token)> run;
      run.swap(job);
      run(state->stop.get_token());
    });
  } catch (...) {
    state_->end();
    throw;
  }
  return true;
}

std::stop_token TaskGroup::stop_token() const { return state_->stop.get_token(); }

bool TaskGroup::stopping() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void TaskGroup::request_stop() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  // Stop callbacks run on this thread inside request_stop, so the mutex must be free by now or a
  // callback that asks stopping() would deadlock.
  state_->stop.request_stop();
}

// May be called from one of the group's own jobs, which can't wait for its own end. Such a job is
// counted in joining_inside: with three jobs running and one of them here, the wait ends when
// running has dropped to 1.
void TaskGroup::stop_and_join() const {
  request_stop();
  const bool inside = std::find(running_groups.begin(), running_groups.end(), state_.get()) != running_groups.end();
  std::unique_lock lock(state_->mutex);
  if (inside) ++state_->joining_inside;
  state_->ended.wait(lock, [&] { return state_->running == state_->joining_inside; });
  if (inside) --state_->joining_inside;
}

// Runs work(0) to work(parts - 1), each once, and returns when all have ended. The caller takes
// parts too, so it finishes even if the pool has no free thread. A failing part doesn't stop the
// others; the first failure recorded is rethrown at the end.
void run_parts(Pool& pool, std::size_t parts, const std::function<void(std::size_t)>& work) {
  if (parts == 0) return;
  // Helpers that start after every part is taken leave at once: they touch only this state,
  // never `work`, which lives on the caller's stack.
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::size_t parts = 0;
    const std::function<void(std::size_t)>* work = nullptr;
    std::mutex lock;
    std::condition_variable ended;
    std::size_t done = 0;
    std::exception_ptr failure;
  };
  auto shared = std::make_shared<Shared>();
  shared->parts = parts;
  shared->work = &work;
  auto take_parts = [](Shared& s) {
    for (std::size_t part; (part = s.next.fetch_add(1)) < s.parts;) {
      std::exception_ptr failure;
      try {
        (*s.work)(part);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard held(s.lock);
      if (failure && !s.failure) s.failure = failure;
      if (++s.done == s.parts) s.ended.notify_all();
    }
  };
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      pool.post([shared, take_parts] { take_parts(*shared); });
    } catch (...) {
      break;  // the caller runs the rest
    }
  }
  take_parts(*shared);
  std::unique_lock held(shared->lock);
  // A helper may still be inside its last part, using `work` from the caller's stack, so returning
  // earlier would leave it a dangling pointer.
  shared->ended.wait(held, [&] { return shared->done == shared->parts; });
  if (shared->failure) std::rethrow_exception(shared->failure);
}

std::size_t usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int n = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  // Reached when the affinity call fails. hardware_concurrency may answer 0, which the last line
  // turns into 1.
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::max(1, n));
}

Budget::Budget(std::uint64_t size) : size_(size) {}

std::optional<Budget::Share> Budget::take(std::uint64_t amount, std::stop_token stop) {
  // A request above the whole budget is cut to it, or it would wait forever: 250 asked of a budget
  // of 100 waits until all 100 are free.
  amount = std::min(amount, size_);
  std::unique_lock held(lock_);
  // A stop yields nullopt only if there still isn't room; an amount that fits is granted even
  // after a stop.
  if (!freed_.wait(held, stop, [&] { return taken_ + amount <= size_; })) return std::nullopt;
  taken_ += amount;
  return Share(this, amount);
}

void Budget::give_back(std::uint64_t amount) {
  {
    std::lock_guard held(lock_);
    taken_ -= amount;
  }
  // Waiters want different amounts, so one freed amount may suit several of them, or not the first
  // one woken.
  freed_.notify_all();
}

Budget::Share::~Share() {
  if (budget_) budget_->give_back(amount_);
}

Runtime::Runtime()
    : tasks_(Pool::Kind::Elastic, 4), blocking_(Pool::Kind::Fixed, std::max<std::size_t>(2, usable_cores())) {}

Runtime& Runtime::shared() {
  // Never destroyed: long-lived tasks (pollers, syncs) end with the process, not before it.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace narv::runtime
