#include "kavro_base/runtime.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#include "kavro_base/log.h"

namespace kavro_base::runtime {

namespace {

// The processors a container's quota pays for: cgroup v2's cpu.max ("max
// 100000" or "200000 100000"), else cgroup v1's cfs quota and period. Zero
// when there is no quota.
std::size_t quota_processors() {
  double quota = 0, period = 0;
  if (std::ifstream v2("/sys/fs/cgroup/cpu.max"); v2) {
    std::string q;
    if (v2 >> q >> period && q != "max") quota = std::stod(q);
  } else {
    std::ifstream q1("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p1("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    if (!(q1 >> quota && p1 >> period)) quota = 0;
  }
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<std::size_t>(std::max(1.0, std::ceil(quota / period)));
}

std::size_t processor_count() {
  static const std::size_t count = processors_allowed();
  return count;
}

// The blocking pool has room for many waits at once (transfers, children,
// file work) on top of the processors' share.
std::size_t blocking_pool_size() {
  return std::max<std::size_t>(32, 4 * processor_count());
}

}  // namespace

// Both pools live for the whole process and are never destroyed: tasks still
// blocked at exit must not hold up the end of the process.
asio::thread_pool& pool() {
  static auto* p = new asio::thread_pool(processor_count());
  return *p;
}

Executor executor() {
  return pool().get_executor();
}

std::size_t processors_allowed() {
  std::size_t count = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = std::max(1, CPU_COUNT(&set));
  try {
    if (const auto quota = quota_processors(); quota > 0) count = std::min(count, quota);
  } catch (const std::exception&) {
    // An unreadable quota file leaves the affinity's count.
  }
  return count;
}

std::size_t worker_threads() {
  return processor_count();
}

bool on_runtime_thread() {
  return pool().get_executor().running_in_this_thread();
}

asio::thread_pool& blocking_pool() {
  static auto* p = new asio::thread_pool(blocking_pool_size());
  return *p;
}

std::size_t blocking_threads() {
  return blocking_pool_size();
}

bool shutdown(Duration blocking_limit) {
  pool().stop();
  pool().join();
  blocking_pool().stop();
  // The blocking pool is joined on a thread of its own, so that work that
  // does not end in time cannot hold up the caller.
  struct Joined {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto joined = std::make_shared<Joined>();
  std::thread joiner([joined] {
    blocking_pool().join();
    std::lock_guard lock(joined->mutex);
    joined->done = true;
    joined->cv.notify_all();
  });
  std::unique_lock lock(joined->mutex);
  bool done = joined->cv.wait_for(lock, blocking_limit, [&] { return joined->done; });
  lock.unlock();
  if (done)
    joiner.join();
  else
    joiner.detach();
  return done;
}

asio::awaitable<void> sleep(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> join_all(std::vector<asio::awaitable<void>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<JoinHandle<void>> handles;
  handles.reserve(tasks.size());
  for (auto& t : tasks) handles.push_back(spawn(ex, std::move(t)));
  for (auto& h : handles) co_await h.wait();
  for (auto& h : handles) co_await h.join();
}

namespace detail {

WaitCore::~WaitCore() {
  wake_all(asio::error::operation_aborted);
}

std::uint64_t WaitCore::push(std::unique_ptr<Parked> parked) {
  auto id = next_id_++;
  waiters_.emplace_back(id, std::move(parked));
  return id;
}

bool WaitCore::wake_one(std::error_code ec) {
  if (waiters_.empty()) return false;
  auto parked = std::move(waiters_.front().second);
  waiters_.pop_front();
  parked->resume(ec);
  return true;
}

void WaitCore::wake_all(std::error_code ec) {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& [id, parked] : waiters) parked->resume(ec);
}

void WaitCore::cancel(std::uint64_t id) {
  auto it =
      std::find_if(waiters_.begin(), waiters_.end(), [id](const auto& w) { return w.first == id; });
  if (it == waiters_.end()) return;
  auto parked = std::move(it->second);
  waiters_.erase(it);
  parked->resume(asio::error::operation_aborted);
}

void report_block_on_from_runtime() {
  log::error("runtime", "block_on called on a runtime thread; it may deadlock");
}

}  // namespace detail

// ---- Notify ----

struct Notify::State final : detail::WaitCore {
  bool stored = false;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() {
  std::lock_guard lock(state_->mutex);
  state_->wake_all(asio::error::operation_aborted);
}

void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  if (!state_->wake_one()) state_->stored = true;
}

void Notify::notify_waiters() {
  std::lock_guard lock(state_->mutex);
  state_->wake_all();
}

asio::awaitable<void> Notify::notified() {
  return wait_on(state_);
}

asio::awaitable<void> Notify::wait_on(std::shared_ptr<State> state) {
  auto ec = co_await detail::park(state, [s = state.get()] {
    if (!s->stored) return false;
    s->stored = false;
    return true;
  });
  detail::throw_if(ec);
}

asio::awaitable<bool> Notify::notified_for(Duration limit) {
  return wait_on_for(state_, limit);
}

asio::awaitable<bool> Notify::wait_on_for(std::shared_ptr<State> state, Duration limit) {
  auto r = co_await timeout(wait_on(std::move(state)), limit);
  co_return r.has_value();
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiter_count();
}

// ---- Semaphore ----

struct Semaphore::State final : detail::WaitCore {
  std::size_t available = 0;
};

void Semaphore::Permit::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state_.reset();
  std::lock_guard lock(state->mutex);
  // Hand the permit straight to the oldest waiter, so that a newcomer can
  // never overtake it.
  if (!state->wake_one()) ++state->available;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

Semaphore::~Semaphore() {
  std::lock_guard lock(state_->mutex);
  state_->wake_all(asio::error::operation_aborted);
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  return acquire_on(state_);
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire_on(std::shared_ptr<State> state) {
  auto ec = co_await detail::park(state, [s = state.get()] {
    // A free permit implies that nobody waits: release hands permits to
    // waiters directly.
    if (s->available == 0) return false;
    --s->available;
    return true;
  });
  detail::throw_if(ec);
  co_return Permit(std::move(state));
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire_for(Duration limit) {
  return timeout(acquire_on(state_), limit);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiter_count();
}

}  // namespace kavro_base::runtime
