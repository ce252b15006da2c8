// The asynchronous runtime: one shared multi-threaded executor for tasks, a
// separate pool for blocking work, and the small set of awaitable tools built
// on them (spawn, sleep, notification, fair semaphore, join set, unbounded
// channel, ordered join, time limits, blocking a thread on a task).
//
// Every tool here works with coroutines on any executor (the shared runtime,
// a single-threaded asio::io_context in a test, ...) and may be used from any
// thread: a suspended coroutine is always resumed by a post to its own
// executor, never inline on the thread that woke it.
//
// Cancellation is cooperative: long-running code checks its own flags. The
// waits also honour Asio's per-operation cancellation (which is what `timeout`
// uses); a wait cancelled that way throws asio::system_error with
// asio::error::operation_aborted inside the cancelled coroutine, and so does a
// wait whose Notify or Semaphore is destroyed while it waits.
//
// Compiler caution (g++ 12): inside a coroutine, a temporary of lambda or
// aggregate type that owns something (captures a shared_ptr, a string, ...)
// and is created in a statement containing co_await is destroyed twice.
// Bind such a value to a named local first:
//   auto work = [path] { return read(path); };
//   auto text = co_await runtime::spawn_blocking(std::move(work));
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
// Newer Asio moved `deferred` out of the experimental namespace (its own
// header, asio/deferred.hpp) and keeps the old name only as a deprecated
// alias, which this build turns off (ASIO_NO_DEPRECATED): Debian 13's 1.30
// has both names, Debian 12's 1.22 only the experimental one. `runtime::deferred` is whichever the installed Asio has.
#if __has_include(<asio/deferred.hpp>)
#include <asio/deferred.hpp>
#define KAVRO_ASIO_DEFERRED asio::deferred
#else
#include <asio/experimental/deferred.hpp>
#define KAVRO_ASIO_DEFERRED asio::experimental::deferred
#endif
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kavro_base::runtime {

using Executor = asio::any_io_executor;

// The completion token that makes an operation a deferred one (for
// parallel groups), under the name the installed Asio gives it.
inline constexpr auto deferred = KAVRO_ASIO_DEFERRED;
#undef KAVRO_ASIO_DEFERRED
using Duration = std::chrono::steady_clock::duration;

// The shared runtime: a thread pool with one thread per processor, created on
// first use and kept for the life of the process.
asio::thread_pool& pool();
Executor executor();
std::size_t worker_threads();
// The processors this process may run on: the calling thread's affinity mask
// (taskset, a container's cpuset), lowered to a container's processor quota.
// Read afresh at each call; the shared runtime sizes itself once, on first use.
std::size_t processors_allowed();
// True on a thread of the shared runtime.
bool on_runtime_thread();

// The blocking pool, for work that blocks a thread (HTTP transfers, file I/O,
// waiting on child processes). Separate from the runtime so that blocking work
// never holds up timers and tasks. Created on first use.
asio::thread_pool& blocking_pool();
std::size_t blocking_threads();

// Ends both pools for the end of the process, before its static objects are
// destroyed: no task or blocking work starts any more, tasks stay where they
// are suspended (never resumed, their frames kept), and the pools' threads
// are joined. Blocking work that is running is waited for at most
// `blocking_limit`; false when some still ran then (its threads are left to
// the process's end). Call it once, from a thread of neither pool.
bool shutdown(Duration blocking_limit);

// Suspends the calling coroutine for `duration` on its own executor.
asio::awaitable<void> sleep(Duration duration);

namespace detail {

// The value a task of type T yields, with `void` mapped to std::monostate.
template <class T>
using value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// One suspended wait, resumed at most once with a wake code.
class Parked {
 public:
  virtual ~Parked() = default;
  virtual void resume(std::error_code ec) = 0;
};

template <class Handler>
class ParkedHandler final : public Parked {
 public:
  explicit ParkedHandler(Handler handler)
      : handler_(std::move(handler)), work_(asio::get_associated_executor(handler_)) {}

  void resume(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
    work_.reset();
  }

 private:
  Handler handler_;
  // Keeps the waiter's executor running (an io_context's run() does not
  // return) while the wait is parked here rather than in the executor.
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// The queue of suspended waits of one primitive, with the mutex that also
// guards that primitive's own state. Waiters are kept in arrival order.
class WaitCore {
 public:
  WaitCore() = default;
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;
  // Any wait still parked is resumed with operation_aborted.
  virtual ~WaitCore();

  mutable std::mutex mutex;

  // The functions below are called with `mutex` held.
  bool has_waiters() const { return !waiters_.empty(); }
  std::size_t waiter_count() const { return waiters_.size(); }
  std::uint64_t push(std::unique_ptr<Parked> parked);
  // Resumes the oldest waiter; false when there is none.
  bool wake_one(std::error_code ec = {});
  // Resumes every waiter present now.
  void wake_all(std::error_code ec = {});
  // Removes and resumes the waiter `id` if it is still parked.
  void cancel(std::uint64_t id);

 private:
  std::deque<std::pair<std::uint64_t, std::unique_ptr<Parked>>> waiters_;
  std::uint64_t next_id_ = 0;
};

// Installed in a waiting coroutine's cancellation slot.
struct CancelWait {
  CancelWait(std::weak_ptr<WaitCore> c, std::uint64_t i) : core(std::move(c)), id(i) {}
  std::weak_ptr<WaitCore> core;
  std::uint64_t id;
  void operator()(asio::cancellation_type_t) const {
    if (auto c = core.lock()) {
      std::lock_guard lock(c->mutex);
      c->cancel(id);
    }
  }
};

// Suspends until `take()` (run with core->mutex held) returns true, or until a
// waker resumes this waiter. `take` claims whatever the wait is for (a permit,
// a stored wake-up). Returns the wake code: success, or operation_aborted.
template <class Take>
asio::awaitable<std::error_code> park(std::shared_ptr<WaitCore> core, Take take) {
  {
    std::lock_guard lock(core->mutex);
    if (take()) co_return std::error_code{};
  }
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [&core, &take](auto handler) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto parked = std::make_unique<ParkedHandler<H>>(std::move(handler));
        std::lock_guard lock(core->mutex);
        if (take()) {
          parked->resume({});
          return;
        }
        auto id = core->push(std::move(parked));
        if (slot.is_connected())
          slot.template emplace<CancelWait>(std::weak_ptr<WaitCore>(core), id);
      },
      token);
  co_return ec;
}

// Logs the misuse of block_on on a runtime thread (a likely deadlock).
void report_block_on_from_runtime();

inline void throw_if(std::error_code ec) {
  if (ec) throw asio::system_error(ec);
}

// The one-shot result of a task or of blocking work.
template <class T>
class Completion final : public WaitCore {
 public:
  using Value = value_t<T>;

  void set_value(Value value) {
    std::lock_guard lock(mutex);
    value_.emplace(std::move(value));
    finish_locked();
  }
  void set_error(std::exception_ptr error) {
    std::lock_guard lock(mutex);
    error_ = std::move(error);
    finish_locked();
  }
  bool done() const {
    std::lock_guard lock(mutex);
    return done_;
  }
  // Called with `mutex` held.
  bool done_locked() const { return done_; }
  // Blocks the calling thread until the result is there.
  void wait_blocking() {
    std::unique_lock lock(mutex);
    cv_.wait(lock, [this] { return done_; });
  }
  // Takes the result (once); rethrows the task's exception.
  Value take() {
    std::lock_guard lock(mutex);
    assert(done_ && !taken_);
    taken_ = true;
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  void finish_locked() {
    done_ = true;
    wake_all();
    cv_.notify_all();
  }

  std::condition_variable cv_;
  bool done_ = false;
  bool taken_ = false;
  std::optional<Value> value_;
  std::exception_ptr error_;
};

template <class T>
asio::awaitable<void> run_into(std::shared_ptr<Completion<T>> out, asio::awaitable<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->set_value({});
    } else {
      out->set_value(co_await std::move(task));
    }
  } catch (...) {
    out->set_error(std::current_exception());
  }
}

template <class T>
asio::awaitable<void> wait_completion(std::shared_ptr<Completion<T>> state) {
  throw_if(co_await park(state, [s = state.get()] { return s->done_locked(); }));
}

template <class T>
asio::awaitable<T> join_completion(std::shared_ptr<Completion<T>> state) {
  throw_if(co_await park(state, [s = state.get()] { return s->done_locked(); }));
  if constexpr (std::is_void_v<T>) {
    state->take();
  } else {
    co_return state->take();
  }
}

}  // namespace detail

// The handle of a spawned task or of blocking work. Dropping it does not stop
// the task. Copies refer to the same task.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::Completion<T>> state) : state_(std::move(state)) {}

  bool finished() const { return state_->done(); }

  // Waits for the end without taking the result (safe to combine with
  // `timeout` and to repeat).
  asio::awaitable<void> wait() const { return detail::wait_completion<T>(state_); }

  // Waits for the end and takes the result; call once per task. An exception
  // that ended the task is rethrown here.
  asio::awaitable<T> join() const { return detail::join_completion<T>(state_); }

 private:
  std::shared_ptr<detail::Completion<T>> state_;
};

// Starts `task` as a detached task on `ex`; the handle gives its result.
template <class T>
JoinHandle<T> spawn(const Executor& ex, asio::awaitable<T> task) {
  auto state = std::make_shared<detail::Completion<T>>();
  asio::co_spawn(ex, detail::run_into<T>(state, std::move(task)), asio::detached);
  return JoinHandle<T>(std::move(state));
}

// Starts `task` on the shared runtime.
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
  return spawn(executor(), std::move(task));
}

// Starts `fn` on the blocking pool at once; awaiting the result resumes the
// caller on its own executor with what `fn` returned (or rethrows what it
// threw). `fn` and what it captured are destroyed before the result is seen.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::Completion<R>>();
  asio::post(blocking_pool(), [state, fn = std::move(fn)]() mutable {
    // The callable (and what it captured) is gone before the result is seen.
    std::optional<F> f(std::move(fn));
    try {
      if constexpr (std::is_void_v<R>) {
        (*f)();
        f.reset();
        state->set_value({});
      } else {
        auto value = (*f)();
        f.reset();
        state->set_value(std::move(value));
      }
    } catch (...) {
      f.reset();
      state->set_error(std::current_exception());
    }
  });
  return detail::join_completion<R>(std::move(state));
}

// Runs `task` on the shared runtime and blocks the calling thread until it
// ends, returning its result (rethrowing its exception). For dedicated
// threads only: never call it from a runtime thread.
template <class T>
T block_on(asio::awaitable<T> task) {
  if (on_runtime_thread()) detail::report_block_on_from_runtime();
  auto state = std::make_shared<detail::Completion<T>>();
  asio::co_spawn(executor(), detail::run_into<T>(state, std::move(task)), asio::detached);
  state->wait_blocking();
  if constexpr (std::is_void_v<T>) {
    state->take();
  } else {
    return state->take();
  }
}

namespace detail {

// The body of `timeout`, run on a strand of its own (see there).
template <class T>
asio::awaitable<std::optional<value_t<T>>> race_deadline(asio::awaitable<T> task, Duration limit) {
  using V = value_t<T>;
  auto wrap = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<V>> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      co_return V{};
    } else {
      co_return co_await std::move(t);
    }
  };
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, error, value, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, wrap(std::move(task)), runtime::deferred),
          timer.async_wait(runtime::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  if (!error) co_return std::move(value);
  if (order[0] == 0) std::rethrow_exception(error);  // the task itself failed
  co_return std::nullopt;
}

}  // namespace detail

// Runs `task` with a time limit: its result, or nothing when `limit` passed
// first. At the deadline the task is cancelled through Asio's cancellation
// (every wait of this module, timers and I/O honour it) and `timeout` returns
// once the task has stopped. A result that arrives together with the deadline
// is kept, never dropped; an exception the task ends with before the
// deadline is rethrown.
// The task runs on a strand of the caller's executor, so what it spawns on
// its own executor (`co_await asio::this_coro::executor`) runs one piece at
// a time; spawn on the shared runtime for parallel work.
template <class T>
asio::awaitable<std::optional<detail::value_t<T>>> timeout(asio::awaitable<T> task,
                                                           Duration limit) {
  // The task, the timer and the group that races them run on one strand.
  // Whichever ends first cancels the other through Asio's cancellation
  // slots, which are not thread-safe, and the group may finish while its
  // launch is still cancelling: on the multi-threaded runtime that would
  // touch a task or timer that another thread is running or has freed.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = detail::race_deadline<T>(std::move(task), limit);
  co_return co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

// A wake-up signal between tasks. `notify_waiters` wakes every task waiting
// now; `notify_one` wakes the oldest waiter, or, when none waits, is
// remembered (one wake-up at most) for the next `notified`.
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void notify_one();
  void notify_waiters();
  asio::awaitable<void> notified();
  // True when notified within `limit`.
  asio::awaitable<bool> notified_for(Duration limit);

  // The number of tasks waiting now.
  std::size_t waiting() const;

 private:
  struct State;
  static asio::awaitable<void> wait_on(std::shared_ptr<State> state);
  static asio::awaitable<bool> wait_on_for(std::shared_ptr<State> state, Duration limit);
  std::shared_ptr<State> state_;
};

// A fair counting semaphore: waiters get permits in the order they asked,
// and never more permits are out than the semaphore holds.
class Semaphore {
 public:
  struct State;

  // One held permit, given back when the Permit is destroyed or released.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool held() const { return state_ != nullptr; }
    void release();

   private:
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  asio::awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  // A permit, or nothing when none came within `limit`.
  asio::awaitable<std::optional<Permit>> acquire_for(Duration limit);

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  static asio::awaitable<Permit> acquire_on(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// An unbounded multi-producer, multi-consumer channel. `send` never blocks;
// `recv` waits for the next value and, once the channel is closed, drains
// what is left and then yields nothing. Values from one sender arrive in the
// order sent. Destroying the channel closes it.
template <class T>
class Channel {
 public:
  Channel() : state_(std::make_shared<State>()) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { close(); }

  // False (and the value dropped) when the channel is closed.
  bool send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(value));
    state_->wake_one();
    return true;
  }

  asio::awaitable<std::optional<T>> recv() { return receive(state_); }

  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all();
  }
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  struct State final : detail::WaitCore {
    std::deque<T> queue;
    bool closed = false;
  };

  static asio::awaitable<std::optional<T>> receive(std::shared_ptr<State> state) {
    for (;;) {
      auto ec = co_await detail::park(state,
                                      [s = state.get()] { return !s->queue.empty() || s->closed; });
      detail::throw_if(ec);
      std::lock_guard lock(state->mutex);
      if (!state->queue.empty()) {
        T value = std::move(state->queue.front());
        state->queue.pop_front();
        co_return std::optional<T>(std::move(value));
      }
      if (state->closed) co_return std::nullopt;
      // Another receiver took the value this waiter was woken for.
    }
  }

  std::shared_ptr<State> state_;
};

// A set of tasks whose results are taken as they finish. Tasks run on the
// executor given at construction: the shared runtime by default, or the
// caller's own executor (`co_await asio::this_coro::executor`) for an
// unordered set that stays on one executor. Dropping the set does not stop
// its tasks. Results of `void` tasks are std::monostate.
template <class T>
class JoinSet {
 public:
  using Value = detail::value_t<T>;

  explicit JoinSet(Executor ex = executor())
      : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  void spawn(asio::awaitable<T> task) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    asio::co_spawn(ex_, run(state_, std::move(task)), asio::detached);
  }

  // The result of the next task to finish, or nothing when no task is left.
  // An exception that ended the task is rethrown here.
  asio::awaitable<std::optional<Value>> next() { return take_next(state_); }

  // Every remaining result, in the order the tasks finished.
  asio::awaitable<std::vector<Value>> join_all() { return take_all(state_); }

  // Tasks spawned whose results have not been taken yet.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running + state_->done.size();
  }
  bool empty() const { return size() == 0; }

 private:
  struct State final : detail::WaitCore {
    // An exception that ended a task, or its value.
    std::deque<std::variant<std::exception_ptr, Value>> done;
    std::size_t running = 0;

    void finish(std::variant<std::exception_ptr, Value> outcome) {
      std::lock_guard lock(mutex);
      done.push_back(std::move(outcome));
      --running;
      if (running == 0)
        wake_all();
      else
        wake_one();
    }
  };

  static asio::awaitable<std::optional<Value>> take_next(std::shared_ptr<State> state) {
    for (;;) {
      auto ec = co_await detail::park(
          state, [s = state.get()] { return !s->done.empty() || s->running == 0; });
      detail::throw_if(ec);
      std::unique_lock lock(state->mutex);
      if (!state->done.empty()) {
        auto outcome = std::move(state->done.front());
        state->done.pop_front();
        lock.unlock();
        if (outcome.index() == 0) std::rethrow_exception(std::get<0>(outcome));
        co_return std::optional<Value>(std::move(std::get<1>(outcome)));
      }
      if (state->running == 0) co_return std::nullopt;
    }
  }

  static asio::awaitable<std::vector<Value>> take_all(std::shared_ptr<State> state) {
    std::vector<Value> out;
    while (auto v = co_await take_next(state)) out.push_back(std::move(*v));
    co_return out;
  }

  static asio::awaitable<void> run(std::shared_ptr<State> state, asio::awaitable<T> task) {
    std::variant<std::exception_ptr, Value> outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        outcome.template emplace<1>();
      } else {
        outcome.template emplace<1>(co_await std::move(task));
      }
    } catch (...) {
      outcome.template emplace<0>(std::current_exception());
    }
    state->finish(std::move(outcome));
  }

  Executor ex_;
  std::shared_ptr<State> state_;
};

// Runs every task at once on the caller's executor and returns their results
// in the order of `tasks`. Waits for all of them; if any threw, the first
// exception in that order is rethrown.
template <class T>
requires(!std::is_void_v<T>) asio::awaitable<std::vector<T>> join_all(
    std::vector<asio::awaitable<T>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<JoinHandle<T>> handles;
  handles.reserve(tasks.size());
  for (auto& t : tasks) handles.push_back(spawn(ex, std::move(t)));
  for (auto& h : handles) co_await h.wait();
  std::vector<T> out;
  out.reserve(handles.size());
  for (auto& h : handles) out.push_back(co_await h.join());
  co_return out;
}
asio::awaitable<void> join_all(std::vector<asio::awaitable<void>> tasks);

}  // namespace kavro_base::runtime
