#pragma once
// Our small concurrency runtime: tasks run as blocking code on pool threads and are cancelled
// cooperatively through std::stop_token. Waiting (sleeps, channel receives) always takes a
// stop_token so that a cancelled task returns promptly. Clock and sleep are interfaces so that
// tests can record the waits a piece of code asks for without waiting.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace narv::runtime {

using Duration = std::chrono::nanoseconds;

// The processors this process may run on (its affinity mask), else the machine's; at least 1.
std::size_t usable_cores();

// Sleeps that a stop request ends early.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `d` or until `stop` is requested; true when the whole time passed.
  virtual bool sleep_for(Duration d, std::stop_token stop = {}) = 0;
};

// The real sleep (a condition variable wait woken by the stop token).
std::shared_ptr<Sleeper> real_sleeper();

// Returns at once and remembers every wait asked for.
class RecordingSleeper : public Sleeper {
 public:
  bool sleep_for(Duration d, std::stop_token stop = {}) override;
  std::vector<Duration> waits() const;
  // Called on every sleep after recording it (for instance to change what a fake answers next).
  void on_sleep(std::function<void(Duration)> hook);

 private:
  mutable std::mutex mutex_;
  std::vector<Duration> waits_;
  std::function<void(Duration)> hook_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};
std::shared_ptr<Clock> system_clock();

// A fixed time that tests move by hand.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start) : now_(start) {}
  std::chrono::system_clock::time_point now() const override;
  void advance(Duration d);
  void set(std::chrono::system_clock::time_point t);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
};

// The handle of a spawned task: its result (or exception) and its stop source.
template <class T>
class Task {
 public:
  Task() = default;
  Task(std::shared_future<T> result, std::stop_source stop) : result_(std::move(result)), stop_(std::move(stop)) {}

  bool valid() const { return result_.valid(); }
  void request_stop() { stop_.request_stop(); }
  std::stop_token stop_token() const { return stop_.get_token(); }
  bool ready() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  void wait() const { result_.wait(); }
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    return result_.wait_for(d) == std::future_status::ready;
  }
  // The task's result; rethrows what the task threw.
  decltype(auto) get() const { return result_.get(); }

 private:
  std::shared_future<T> result_;
  std::stop_source stop_;
};

// A pool of worker threads. `elastic` pools add a thread whenever no worker is idle (for tasks
// that wait on I/O); fixed pools keep `threads` workers (for CPU-bound work).
class Pool {
 public:
  enum class Kind { Elastic, Fixed };
  Pool(Kind kind, std::size_t threads);
  ~Pool();  // runs what is queued, then joins the workers
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `f(stop_token)` (or `f()`) on a worker. The returned task carries its result.
  // Exceptions escape only through Task::get; a task nobody asks is still logged when it fails.
  template <class F>
  auto spawn(F&& f) {
    std::stop_source stop;
    using R = std::conditional_t<std::is_invocable_v<F, std::stop_token>, std::invoke_result<F, std::stop_token>,
                                 std::invoke_result<F>>;
    using T = typename R::type;
    auto promise = std::make_shared<std::promise<T>>();
    std::shared_future<T> future = promise->get_future().share();
    post([promise, token = stop.get_token(), fn = std::forward<F>(f)]() mutable {
      try {
        if constexpr (std::is_void_v<T>) {
          if constexpr (std::is_invocable_v<F, std::stop_token>) fn(token);
          else fn();
          promise->set_value();
        } else {
          if constexpr (std::is_invocable_v<F, std::stop_token>) promise->set_value(fn(token));
          else promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return Task<T>(std::move(future), std::move(stop));
  }

  // Fire and forget: failures are logged, never rethrown.
  void post(std::function<void()> job);

  std::size_t thread_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs work(0) .. work(parts - 1), each once, on the caller and on up to parts - 1 workers of
// `pool`, and returns when all have run. The caller takes parts too and never waits for a part
// that no worker has begun, so it ends however busy the pool is (even when called from one of
// its workers). The first exception of a part is rethrown once every part begun has ended.
void run_parts(Pool& pool, std::size_t parts, const std::function<void(std::size_t)>& work);

// A stop token requested as soon as any of the given ones is.
class AnyStop {
 public:
  explicit AnyStop(std::initializer_list<std::stop_token> tokens);
  AnyStop(const AnyStop&) = delete;
  AnyStop& operator=(const AnyStop&) = delete;
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Request {
    std::stop_source source;
    void operator()() { source.request_stop(); }
  };
  std::stop_source source_;
  std::vector<std::unique_ptr<std::stop_callback<Request>>> links_;
};

// The work one owner starts on the pools and must see ended before what it uses goes away.
// Every job gets the group's stop token; `stop_and_join` refuses new jobs, requests the stop and
// waits until every job has returned and dropped what it captured. A group is a handle: copies
// share it, so a callback can post into it without holding the owner.
class TaskGroup {
 public:
  TaskGroup();

  // Runs `job(stop)` on `pool`; false, with `job` dropped unrun, once the group is stopping.
  bool post(Pool& pool, std::function<void(std::stop_token)> job) const;
  std::stop_token stop_token() const;
  bool stopping() const;
  // Refuses new jobs and requests the stop, without waiting.
  void request_stop() const;
  // request_stop, then waits for every job. Called from one of the group's own jobs, it waits
  // for the others.
  void stop_and_join() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// An amount (bytes of memory, say) that work takes a share of before it starts and gives back
// when it ends: however many tasks run at once, the shares held together never pass the size.
// A share larger than the whole is taken as the whole, so that work runs alone.
class Budget {
 public:
  explicit Budget(std::uint64_t size);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  class Share {
   public:
    Share(Share&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), amount_(other.amount_) {}
    Share& operator=(Share&&) = delete;
    ~Share();

   private:
    friend class Budget;
    Share(Budget* budget, std::uint64_t amount) : budget_(budget), amount_(amount) {}
    Budget* budget_;
    std::uint64_t amount_;
  };

  // Waits until `amount` is free, then takes it; none when `stop` is requested first.
  std::optional<Share> take(std::uint64_t amount, std::stop_token stop = {});
  std::uint64_t size() const { return size_; }

 private:
  void give_back(std::uint64_t amount);
  const std::uint64_t size_;
  std::mutex lock_;
  std::condition_variable_any freed_;
  std::uint64_t taken_ = 0;
};

// What the child programs that ask for it may hold in memory together, whatever the number of
// files and ponds read at once: past it, a child waits for another to end before it starts.
inline constexpr std::uint64_t kChildMemoryBytes = 1ull << 30;

// The process-wide runtime: one elastic pool for tasks, one fixed pool for CPU-bound work, and
// the memory budget of child programs. Any thread (the GUI main thread included) may spawn onto it.
class Runtime {
 public:
  static Runtime& shared();
  Pool& tasks() { return tasks_; }
  Pool& blocking() { return blocking_; }
  Budget& child_memory() { return child_memory_; }

 private:
  Runtime();
  Pool tasks_;
  Pool blocking_;
  Budget child_memory_{kChildMemoryBytes};
};

// An unbounded multi-producer, multi-consumer channel. After close(), receivers drain what is
// queued and then get none; send() on a closed channel returns false.
template <class T>
class Channel {
 public:
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Waits for a value; none when the channel is closed and empty, or when `stop` is requested.
  std::optional<T> recv(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace narv::runtime
