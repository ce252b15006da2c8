/*
 * Exercises the coroutine runtime: semaphores, notifications, task sets, blocking work, channels
 * and timeouts. Tests of exact order use a local io_context that start and settle drive by hand on
 * the test thread, so each step happens at a known point. Tests that need real threads run on the
 * shared runtime, and finish_within waits for them from outside, so a stuck task fails a test
 * instead of hanging it. Tasks report through references to the test's locals, which therefore
 * have to outlive the tasks.
 */
#include "kavro_base/runtime.h"

#include "kavro_base/result.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rt = kavro_base::runtime;
using namespace std::chrono_literals;

namespace {

// A deadlock guard for the test thread: the task's result, or nothing when it
// has not ended after a very generous limit (the runtime itself may be what
// is stuck, so the wait happens here, not on the runtime).
template <class T>
asio::awaitable<void> deliver(std::shared_ptr<std::promise<rt::detail::value_t<T>>> out,
                              asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    // A void task has no result to pass on, so a placeholder value marks that it ended.
    out->set_value({});
  } else {
    out->set_value(co_await std::move(task));
  }
}

template <class T>
std::optional<rt::detail::value_t<T>> finish_within(asio::awaitable<T> task,
                                                    std::chrono::seconds limit = 60s) {
  // Shared with the task, because after a timeout this function returns while the task may still
  // run and set the value later.
  auto promise = std::make_shared<std::promise<rt::detail::value_t<T>>>();
  auto result = promise->get_future();
  rt::spawn(deliver(promise, std::move(task)));
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Runs ready handlers of a single-threaded context until none is left.
void settle(asio::io_context& io) {
  // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing
  // until it is restarted.
  io.restart();
  // Runs only what is ready and never waits for a timer, so coroutines parked on a semaphore or
  // notification stay parked.
  io.poll();
}

template <class T>
void start(asio::io_context& io, asio::awaitable<T> task) {
  // Detached means that neither a result nor an exception comes back, so a coroutine started here
  // records its outcome through its reference parameters.
  asio::co_spawn(io, std::move(task), asio::detached);
}

// ---- Semaphore ----

struct Occupancy {
  // Guards the order vector only; the two counters are atomic.
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  // The highest number of tasks seen inside at the same time.
  std::atomic<int> max_inside{0};
};

asio::awaitable<void> hold_permit(rt::Semaphore& sem, Occupancy& occ, int id) {
  // Held until the coroutine ends, which is after inside has been lowered again. The count can
  // therefore never exceed the permits that are out.
  auto permit = co_await sem.acquire();
  int now = ++occ.inside;
  int seen = occ.max_inside.load();
  // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends once
  // another task has stored a value at least as high.
  while (now > seen && !occ.max_inside.compare_exchange_weak(seen, now)) {
  }
  {
    std::lock_guard lock(occ.mutex);
    occ.order.push_back(id);
  }
  // Holders stay for 0, 200 or 400 microseconds depending on id, so they do not finish in step.
  co_await rt::sleep(std::chrono::microseconds(200 * (id % 3)));
  --occ.inside;
}

// The processor count follows the affinity mask (taskset, a container's
// cpuset), not the machine's processors.
TEST(Processors, FollowTheAffinityMask) {
  // Kept so that the original mask can be put back; the pid 0 in these calls means the calling
  // thread.
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  const std::size_t all = rt::processors_allowed();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<std::size_t>(CPU_COUNT(&before)));
  // Looks for the first processor in the mask instead of taking 0, which the mask may not contain.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // Asked again after the mask was narrowed, so a count remembered from the first call would fail
  // the test.
  const std::size_t narrowed = rt::processors_allowed();
  // Restored before the result is checked, so that later tests run with the full mask again.
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(narrowed, 1u);
}

TEST(Semaphore, WaitersAcquireInArrivalOrder) {
  constexpr int waiters = 64;
  rt::Semaphore sem(1);
  // The test takes the only permit itself, which forces every task to queue.
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  Occupancy occ;
  std::vector<rt::JoinHandle<void>> tasks;
  for (int i = 0; i < waiters; ++i) {
    tasks.push_back(rt::spawn(hold_permit(sem, occ, i)));
    // Let task i queue up before the next one starts, so arrival order is i.
    while (sem.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  // Starts the chain: each task that ends passes the single permit to the next in line.
  held->release();
  for (auto& t : tasks) ASSERT_TRUE(finish_within(t.join()));
  std::vector<int> expected(waiters);
  std::iota(expected.begin(), expected.end(), 0);
  // Read without the mutex, since every task has been joined by now.
  EXPECT_EQ(occ.order, expected);
  EXPECT_EQ(occ.max_inside.load(), 1);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, NeverMorePermitsOutThanItHolds) {
  for (std::size_t permits : {1u, 3u, 8u}) {
    rt::Semaphore sem(permits);
    Occupancy occ;
    rt::JoinSet<void> set;
    constexpr int tasks = 200;
    for (int i = 0; i < tasks; ++i) set.spawn(hold_permit(sem, occ, i));
    auto done = finish_within(set.join_all());
    ASSERT_TRUE(done) << permits;
    // Even for void tasks join_all gives one element per task, so the size shows that none was
    // lost.
    EXPECT_EQ(done->size(), static_cast<std::size_t>(tasks));
    EXPECT_LE(occ.max_inside.load(), static_cast<int>(permits)) << permits;
    EXPECT_EQ(occ.order.size(), static_cast<std::size_t>(tasks));
    EXPECT_EQ(sem.available(), permits);
  }
}

TEST(Semaphore, ReleasedPermitGoesToTheWaiterNotToANewcomer) {
  asio::io_context io;
  rt::Semaphore sem(1);
  auto held = sem.try_acquire();
  bool waiter_got_it = false;
  // The lambda captures nothing and takes its state as parameters. Parameters are kept in the
  // coroutine frame, while captures would live in the temporary lambda, which is gone before the
  // coroutine first runs.
  start(io, [](rt::Semaphore& s, bool& got) -> asio::awaitable<void> {
    auto p = co_await s.acquire();
    got = true;
  }(sem, waiter_got_it));
  // Lets the coroutine run up to its acquire, where it parks.
  settle(io);
  EXPECT_EQ(sem.waiting(), 1u);
  held.reset();
  // The permit now belongs to the parked waiter, even before it runs.
  EXPECT_FALSE(sem.try_acquire());
  // Now the waiter runs, and its permit returns to the semaphore when the coroutine ends.
  settle(io);
  EXPECT_TRUE(waiter_got_it);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, TimedOutWaiterLeavesNoTrace) {
  asio::io_context io;
  rt::Semaphore sem(1);
  auto held = sem.try_acquire();
  std::optional<bool> got;
  start(io, [](rt::Semaphore& s, std::optional<bool>& out) -> asio::awaitable<void> {
    // The result is empty when the time limit passes first.
    auto p = co_await s.acquire_for(5ms);
    out = p.has_value();
  }(sem, got));
  io.run();  // ends once the time limit passed and nothing is left to do
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_EQ(sem.waiting(), 0u);
  held.reset();
  EXPECT_EQ(sem.available(), 1u);  // not handed to the waiter that gave up
}

TEST(Semaphore, DestroyedWhileWaitedOnWakesTheWaiter) {
  asio::io_context io;
  // With no permits at all the waiter can only park, and the unique_ptr lets the test destroy the
  // semaphore under it.
  auto sem = std::make_unique<rt::Semaphore>(0);
  std::string outcome;
  start(io, [](rt::Semaphore& s, std::string& out) -> asio::awaitable<void> {
    try {
      auto p = co_await s.acquire();
      out = "acquired";
    } catch (const asio::system_error& e) {
      out = e.code() == asio::error::operation_aborted ? "aborted" : "other";
    }
  }(*sem, outcome));
  settle(io);
  sem.reset();
  // The woken coroutine may touch only the outcome string here, since the semaphore no longer
  // exists.
  settle(io);
  EXPECT_EQ(outcome, "aborted");
}

// ---- Notify ----

asio::awaitable<void> wait_and_mark(rt::Notify& n, std::vector<int>& woken, int id) {
  co_await n.notified();
  woken.push_back(id);
}

TEST(Notify, WakeUpRules) {
  struct Case {
    const char* name;
    int notify_one_before;       // notify_one calls before anyone waits
    bool notify_waiters_before;  // a notify_waiters before anyone waits
    int waiters;                 // then this many waiters park, in order
    int notify_one_after;        // then notify_one this often
    bool notify_waiters_after;   // then notify_waiters
    std::vector<int> woken;      // who woke, in order
  } cases[] = {
      {"remembered_wake_up_before_wait", 1, false, 1, 0, false, {0}},
      {"only_one_wake_up_is_remembered", 3, false, 2, 0, false, {0}},
      {"notify_waiters_is_not_remembered", 0, true, 1, 0, false, {}},
      {"notify_one_wakes_the_oldest", 0, false, 3, 1, false, {0}},
      {"two_notify_one_wake_two_in_order", 0, false, 3, 2, false, {0, 1}},
      {"notify_waiters_wakes_everyone", 0, false, 3, 0, true, {0, 1, 2}},
  };
  // Each row gets its own context and Notify, so a remembered wake-up cannot leak into the next
  // row.
  for (const auto& c : cases) {
    asio::io_context io;
    rt::Notify n;
    std::vector<int> woken;
    for (int i = 0; i < c.notify_one_before; ++i) n.notify_one();
    if (c.notify_waiters_before) n.notify_waiters();
    for (int i = 0; i < c.waiters; ++i) {
      start(io, wait_and_mark(n, woken, i));
      // Settling after every start parks the waiters one at a time, which fixes their order as 0,
      // 1, 2.
      settle(io);
    }
    for (int i = 0; i < c.notify_one_after; ++i) n.notify_one();
    if (c.notify_waiters_after) n.notify_waiters();
    settle(io);
    EXPECT_EQ(woken, c.woken) << c.name;
    // Whoever did not wake must still be parked. With three early notify_one calls and two
    // waiters, one wake-up is remembered, waiter 0 takes it, and 2 - 1 = 1 remains.
    EXPECT_EQ(n.waiting(), c.waiters - woken.size()) << c.name;
  }
}

TEST(Notify, TimedOutWaiterDoesNotSwallowALaterWakeUp) {
  asio::io_context io;
  rt::Notify n;
  std::vector<std::string> events;
  start(io, [](rt::Notify& n, std::vector<std::string>& ev) -> asio::awaitable<void> {
    ev.push_back(co_await n.notified_for(2ms) ? "woken" : "timed out");
  }(n, events));
  // Uses run because the coroutine needs its timer to expire, which a poll would not wait for.
  io.run();
  EXPECT_EQ(n.waiting(), 0u);
  n.notify_one();  // nobody waits any more: must be remembered
  start(io, [](rt::Notify& n, std::vector<std::string>& ev) -> asio::awaitable<void> {
    co_await n.notified();
    ev.push_back("woken later");
  }(n, events));
  settle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"timed out", "woken later"}));
}

// Ping-pong across runtime threads: every round depends on one wake-up, so a
// lost one stops the exchange.
asio::awaitable<int> ping(rt::Notify& mine, rt::Notify& theirs, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // May come before the other side waits; the remembered wake-up covers that case. One is
    // enough, because neither side notifies again before it has been answered.
    theirs.notify_one();
    co_await mine.notified();
  }
  co_return rounds;
}

asio::awaitable<int> pong(rt::Notify& mine, rt::Notify& theirs, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await mine.notified();
    theirs.notify_one();
  }
  co_return rounds;
}

asio::awaitable<int> ping_pong(int rounds) {
  // Both live in this coroutine's frame and are used by two tasks by reference, so both tasks are
  // joined before the frame ends.
  rt::Notify a, b;
  // The arguments are crossed: ping waits on a and wakes b, pong waits on b and wakes a.
  auto p = rt::spawn(ping(a, b, rounds));
  auto q = rt::spawn(pong(b, a, rounds));
  co_return co_await p.join() + co_await q.join();
}

TEST(Notify, NoWakeUpLostAcrossThreads) {
  auto total = finish_within(ping_pong(20000));
  ASSERT_TRUE(total) << "a wake-up was lost";
  // Each side returns its 20000 rounds, so the sum shows that both came to their end.
  EXPECT_EQ(*total, 40000);
}

// ---- spawn, JoinSet, join_all ----

asio::awaitable<int> gated_value(rt::Notify& gate, int value) {
  co_await gate.notified();
  // A negative value asks for a failure once the gate opens: -3 throws "task 3 failed".
  if (value < 0) throw std::runtime_error("task " + std::to_string(-value) + " failed");
  co_return value;
}

asio::awaitable<int> short_task(int i) {
  // Mixes the ways a task can end: a quarter sleep for 0 to 600 microseconds, a quarter go through
  // the blocking pool, and the rest finish at once. For i = 8 the sleep is 8 % 7 * 100 = 100
  // microseconds.
  if (i % 4 == 0) co_await rt::sleep(std::chrono::microseconds(i % 7 * 100));
  if (i % 4 == 1) co_return co_await rt::spawn_blocking([i] { return i; });
  co_return i;
}

TEST(JoinSet, ReturnsEveryResultFromTheRuntime) {
  constexpr int count = 500;
  auto results = finish_within([]() -> asio::awaitable<std::vector<int>> {
    rt::JoinSet<int> set;
    for (int i = 0; i < count; ++i) set.spawn(short_task(i));
    co_return co_await set.join_all();
  }());
  ASSERT_TRUE(results);
  // Tasks end in no fixed order. Sorted, the results must be 0 to 499, each exactly once.
  std::sort(results->begin(), results->end());
  std::vector<int> expected(count);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(*results, expected);
}

TEST(JoinSet, YieldsResultsAsTheyFinishOnOneThread) {
  asio::io_context io;
  rt::Notify gates[4];
  // Bound to the local context, so its tasks advance only while the test settles.
  rt::JoinSet<int> set(io.get_executor());
  for (int i = 0; i < 4; ++i) set.spawn(gated_value(gates[i], i == 3 ? -3 : i));
  std::vector<std::string> seen;
  start(io, [](rt::JoinSet<int>& set, std::vector<std::string>& seen) -> asio::awaitable<void> {
    for (;;) {
      // A failed task makes next() throw for that one result; the loop goes on, and the remaining
      // results still arrive.
      try {
        auto v = co_await set.next();
        if (!v) break;
        seen.push_back(std::to_string(*v));
      } catch (const std::runtime_error& e) {
        seen.push_back(e.what());
      }
    }
    seen.push_back("end");
  }(set, seen));
  settle(io);
  // All four tasks are parked at their gates and still count as members.
  EXPECT_EQ(set.size(), 4u);
  // Opening one gate at a time fixes the order of completion, which the results have to follow
  // instead of the order of spawning.
  for (int i : {2, 0, 3, 1}) {
    gates[i].notify_one();
    settle(io);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"2", "0", "task 3 failed", "1", "end"}));
  EXPECT_TRUE(set.empty());
}

asio::awaitable<kavro_base::Result<int>> checked_half(int i) {
  if (i % 2) co_return kavro_base::fail("odd " + std::to_string(i));
  co_return i / 2;
}

TEST(JoinSet, CarriesValuesWithoutDefaultConstructor) {
  auto r = finish_within([]() -> asio::awaitable<std::string> {
    rt::JoinSet<kavro_base::Result<int>> set;
    for (int i = 0; i < 6; ++i) set.spawn(checked_half(i));
    int sum = 0, failed = 0;
    // An error inside a Result is an ordinary value here, not an exception. The even inputs 0, 2
    // and 4 give 0 + 1 + 2 = 3, and the three odd ones count as failed, hence "3/3".
    while (auto v = co_await set.next()) {
      if (v->ok())
        sum += v->value();
      else
        ++failed;
    }
    std::vector<asio::awaitable<kavro_base::Result<int>>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(checked_half(i));
    // Unlike the loop above, this result follows the order of the input, so index 1 is certain to
    // hold "odd 1".
    auto ordered = co_await rt::join_all(std::move(tasks));
    co_return std::to_string(sum) + "/" + std::to_string(failed) + " " +
        std::to_string(ordered[0].value()) + "," + ordered[1].error().message() + "," +
        std::to_string(ordered[2].value());
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "3/3 0,odd 1,1");
}

TEST(JoinAll, KeepsTheOrderOfTheTasks) {
  asio::io_context io;
  rt::Notify gates[3];
  std::optional<std::vector<int>> result;
  start(io, [](rt::Notify* g, std::optional<std::vector<int>>& out) -> asio::awaitable<void> {
    std::vector<asio::awaitable<int>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(gated_value(g[i], 10 * i));
    out = co_await rt::join_all(std::move(tasks));
  }(gates, result));
  // The gates open from last to first, so results in order of completion would read 20, 10, 0.
  // Before each gate opens, the result must still be missing.
  for (int i : {2, 1, 0}) {
    settle(io);
    EXPECT_FALSE(result);
    gates[i].notify_one();
  }
  settle(io);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (std::vector<int>{0, 10, 20}));
}

TEST(JoinAll, WaitsForAllThenRethrowsTheFirstFailureInOrder) {
  asio::io_context io;
  rt::Notify gates[3];
  std::string outcome;
  start(io, [](rt::Notify* g, std::string& out) -> asio::awaitable<void> {
    std::vector<asio::awaitable<int>> tasks;
    // Task 0 succeeds with 7, while tasks 1 and 2 get -1 and -2 and fail.
    for (int i = 0; i < 3; ++i) tasks.push_back(gated_value(g[i], i == 0 ? 7 : -i));
    try {
      co_await rt::join_all(std::move(tasks));
      out = "no error";
    } catch (const std::runtime_error& e) {
      out = e.what();
    }
  }(gates, outcome));
  settle(io);
  // Task 2 is let go before task 1, yet the failure reported is that of task 1, because the place
  // in the list decides and not the time.
  gates[2].notify_one();
  gates[1].notify_one();
  settle(io);
  EXPECT_EQ(outcome, "");  // task 0 has not finished yet
  gates[0].notify_one();
  settle(io);
  EXPECT_EQ(outcome, "task 1 failed");
}

TEST(Spawn, JoinHandleGivesResultOrException) {
  auto r = finish_within([]() -> asio::awaitable<std::string> {
    auto ok = rt::spawn([]() -> asio::awaitable<int> { co_return 5; }());
    auto bad = rt::spawn([]() -> asio::awaitable<int> {
      throw std::runtime_error("boom");
      // Never reached, but the co_return makes this lambda a coroutine. Without it the exception
      // would be thrown by the call itself, before there is a task to spawn.
      co_return 0;
    }());
    std::string out = std::to_string(co_await ok.join());
    co_await bad.wait();  // waiting does not rethrow
    try {
      // The exception is still there after wait(), and join() is what throws it.
      co_await bad.join();
    } catch (const std::runtime_error& e) {
      out += std::string(" ") + e.what();
    }
    co_return out;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "5 boom");
}

TEST(BlockOn, ReturnsResultAndRethrows) {
  // The sleep makes the task suspend, so block_on has to wait for a later wake-up and not just for
  // a first run.
  EXPECT_EQ(rt::block_on([]() -> asio::awaitable<int> {
              co_await rt::sleep(1ms);
              co_return 3;
            }()),
            3);
  EXPECT_THROW(rt::block_on([]() -> asio::awaitable<void> {
                 throw std::logic_error("x");
                 co_return;
               }()),
               std::logic_error);
}

// ---- blocking pool ----

TEST(SpawnBlocking, RunsOffTheRuntimeAndCarriesResultsAndExceptions) {
  auto r = finish_within([]() -> asio::awaitable<std::string> {
    bool on_runtime = co_await rt::spawn_blocking([] { return rt::on_runtime_thread(); });
    std::string out = on_runtime ? "on runtime" : "off runtime";
    try {
      // The exception is thrown on a pool thread and comes out of the co_await here. The lambda
      // names its return type because its body returns nothing.
      co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      out += std::string(", ") + e.what();
    }
    co_return out;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "off runtime, disk gone");
}

// Counts the objects that own a resource; a moved-from object owns none.
struct Counted {
  static inline std::atomic<int> live{0};
  bool owns = true;
  Counted() { ++live; }
  // A copy is a further owner, so the count rises.
  Counted(const Counted&) { ++live; }
  // A move hands ownership over, so the count stays the same and the source no longer lowers it.
  Counted(Counted&& other) noexcept { other.owns = false; }
  ~Counted() {
    if (owns) --live;
  }
};

asio::awaitable<int> blocking_with_owning_callable() {
  Counted c;
  // The capture is a second owner next to c, so live is 2 here. Moving the callable into the pool
  // keeps it at 2.
  auto work = [c] { return 7; };
  co_return co_await rt::spawn_blocking(std::move(work));
}

TEST(SpawnBlocking, CallableIsDestroyedBeforeTheResultIsSeen) {
  // The counter is static and shared by all objects, so the test starts it from zero.
  Counted::live = 0;
  auto r = finish_within(blocking_with_owning_callable());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  // The locals of the coroutine are gone once it has returned. Anything above zero would mean that
  // the pool still held the callable when the result was delivered.
  EXPECT_EQ(Counted::live.load(), 0);
}

// Blocking work that holds its thread until the test opens the gate (always
// opened on the way out, so a failing test frees the pool again).
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void pass() {
    // Counted before the wait, so the test can tell how many threads are being held.
    ++entered;
    std::unique_lock lock(mutex);
    // The predicate covers a gate that was opened before the wait began, as well as spurious
    // wake-ups.
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    {
      // Setting the flag under the mutex keeps it from changing between a waiter's check and its
      // sleep, where the notification would be missed.
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  bool is_open() {
    std::lock_guard lock(mutex);
    return open;
  }
  ~Gate() { release(); }
};

TEST(SpawnBlocking, SaturatedBlockingPoolDoesNotStarveTimersOrTasks) {
  auto gate = std::make_shared<Gate>();
  // The job count below builds on this number. With 4 blocking and 2 runtime threads there would
  // be 4 + 2 * 2 + 4 = 12 jobs, of which 8 have to queue.
  const int blocking = static_cast<int>(rt::blocking_threads());
  // More waiters than blocking threads and than runtime threads: they are
  // suspended tasks, so runtime threads stay free.
  const int jobs = blocking + 2 * static_cast<int>(rt::worker_threads()) + 4;
  rt::JoinSet<int> set;
  for (int i = 0; i < jobs; ++i)
    set.spawn([](std::shared_ptr<Gate> g, int i) -> asio::awaitable<int> {
      // The work holds its own reference to the gate, so the gate lives as long as any job that
      // may still wait on it.
      auto work = [g, i] {
        g->pass();
        return i;
      };
      co_return co_await rt::spawn_blocking(std::move(work));
    }(gate, i));
  while (gate->entered.load() < blocking) std::this_thread::yield();

  // With every blocking thread held, a timer and a plain task on the runtime
  // still run, and they run before any blocking job is let go.
  auto sleeper = finish_within([](std::shared_ptr<Gate> g) -> asio::awaitable<std::string> {
    co_await rt::sleep(20ms);
    auto other = rt::spawn([]() -> asio::awaitable<int> { co_return 1; }());
    co_await other.join();
    // Evaluated inside the task, so it tells whether the gate was still shut when the timer and
    // the other task had already finished.
    co_return g->is_open() ? "after release" : "while saturated";
  }(gate));
  ASSERT_TRUE(sleeper) << "the runtime was starved";
  EXPECT_EQ(*sleeper, "while saturated");
  EXPECT_EQ(gate->entered.load(), blocking);  // the extra jobs queue for a thread

  gate->release();
  // With the gate open the held jobs return, and the queued ones pass straight through on the
  // freed threads.
  auto results = finish_within(set.join_all());
  ASSERT_TRUE(results);
  EXPECT_EQ(results->size(), static_cast<std::size_t>(jobs));
}

// ---- Channel ----

TEST(Channel, KeepsEachSendersOrderAcrossThreads) {
  constexpr int producers = 4;
  constexpr int per_producer = 5000;
  for (int consumers : {1, 3}) {
    // Declared before the readers, which refer to it, so it is destroyed after them.
    rt::Channel<std::pair<int, int>> ch;
    rt::JoinSet<std::vector<std::pair<int, int>>> readers;
    for (int c = 0; c < consumers; ++c)
      readers.spawn([](rt::Channel<std::pair<int, int>>& ch)
                        -> asio::awaitable<std::vector<std::pair<int, int>>> {
        // recv() gives nothing once the channel is closed and drained, which ends the loop.
        std::vector<std::pair<int, int>> got;
        while (auto v = co_await ch.recv()) got.push_back(*v);
        co_return got;
      }(ch));
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&ch, p] {
        for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(ch.send({p, i}));
      });
    for (auto& t : threads) t.join();
    // Closed only after all senders have ended, since a send after close returns false and would
    // fail their check.
    ch.close();
    auto all = finish_within(readers.join_all());
    ASSERT_TRUE(all) << consumers;
    std::vector<int> counts(producers, 0);
    for (const auto& got : *all) {
      // Starts at -1 so that the first number, 0, counts as an increase.
      std::vector<int> last(producers, -1);
      for (auto [p, i] : got) {
        // With three consumers each one sees only part of a producer's numbers. Gaps are fine, but
        // the numbers have to rise within each consumer.
        EXPECT_GT(i, last[p]) << "producer " << p << " out of order, consumers " << consumers;
        last[p] = i;
        ++counts[p];
      }
    }
    // Together with the rising order this shows that no item was lost or delivered twice.
    EXPECT_EQ(counts, std::vector<int>(producers, per_producer)) << consumers;
  }
}

TEST(Channel, CloseDrainsThenEnds) {
  asio::io_context io;
  // Held by pointer so that the test can destroy the channel while a reader is parked on it.
  auto ch = std::make_unique<rt::Channel<std::string>>();
  std::vector<std::string> got;
  auto reader = [](rt::Channel<std::string>& ch,
                   std::vector<std::string>& got) -> asio::awaitable<void> {
    while (auto v = co_await ch.recv()) got.push_back(*v);
    got.push_back("<end>");
  };
  EXPECT_TRUE(ch->send("a"));
  EXPECT_TRUE(ch->send("b"));
  // Takes "a" out, so only "b" is left for the reader after the close.
  EXPECT_EQ(ch->try_recv(), "a");
  ch->close();
  EXPECT_FALSE(ch->send("after close"));
  start(io, reader(*ch, got));
  settle(io);
  EXPECT_EQ(got, (std::vector<std::string>{"b", "<end>"}));

  // A reader parked on an empty channel ends when the channel is destroyed.
  got.clear();
  ch = std::make_unique<rt::Channel<std::string>>();
  start(io, reader(*ch, got));
  settle(io);
  EXPECT_TRUE(got.empty());
  // Destroying the channel ends the reader's loop normally, whereas destroying a semaphore makes
  // its waiter throw.
  ch.reset();
  settle(io);
  EXPECT_EQ(got, (std::vector<std::string>{"<end>"}));
}

// ---- timeout ----

TEST(Timeout, ResultInTimeOrNothing) {
  asio::io_context io;
  rt::Notify never;
  std::vector<std::string> out;
  start(io, [](rt::Notify& never, std::vector<std::string>& out) -> asio::awaitable<void> {
    auto quick = co_await rt::timeout([]() -> asio::awaitable<int> { co_return 9; }(), 10s);
    out.push_back(quick ? std::to_string(*quick) : "none");
    // Nobody ever notifies, so only the deadline can end this wait.
    auto stuck = co_await rt::timeout(never.notified(), 2ms);
    out.push_back(stuck ? "woken" : "none");
    try {
      // A failure inside the limit reaches the caller as the exception itself and is not turned
      // into an empty result.
      co_await rt::timeout(
          []() -> asio::awaitable<int> {
            throw std::runtime_error("failed inside");
            co_return 0;
          }(),
          10s);
    } catch (const std::runtime_error& e) {
      out.push_back(e.what());
    }
  }(never, out));
  // Runs until no work is left, timers included; settle would return before the 2 ms deadline.
  io.run();
  EXPECT_EQ(out, (std::vector<std::string>{"9", "none", "failed inside"}));
}

// Deadlines that fall while the waits they end are being parked, woken or
// handed a permit on other threads of the shared runtime: every wait ends,
// nothing crashes, and no permit or waiter is left behind.
asio::awaitable<void> race_deadlines(rt::Semaphore& sem, rt::Notify& n, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // The limits cycle through 0 to 49 microseconds, so some are due at once and others fall close
    // to a hand-over. The permit, if there is one, is kept through the wait below, which makes
    // other tasks run into their deadlines.
    auto permit = co_await sem.acquire_for(std::chrono::microseconds(i % 50));
    // Wakes some other task's wait or, when nobody is parked, is remembered and may end this
    // task's own wait.
    n.notify_one();
    (void)co_await n.notified_for(std::chrono::microseconds(i % 30));
  }
}

TEST(Timeout, DeadlinesRacingWaitsOnTheSharedRuntime) {
  rt::Semaphore sem(2);
  rt::Notify n;
  auto done = finish_within([](rt::Semaphore& sem, rt::Notify& n) -> asio::awaitable<void> {
    rt::JoinSet<void> set;
    // Sixteen tasks compete for two permits over 1000 rounds each, so many acquires have to queue.
    for (int k = 0; k < 16; ++k) set.spawn(race_deadlines(sem, n, 1000));
    co_await set.join_all();
  }(sem, n));
  ASSERT_TRUE(done);
  // A permit handed over just as its waiter's deadline passes must find its way back; a lost one
  // would leave fewer than 2.
  EXPECT_EQ(sem.available(), 2u);
  EXPECT_EQ(sem.waiting(), 0u);
}

}  // namespace
