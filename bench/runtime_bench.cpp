// Costs of the asynchronous runtime's building blocks on the shared runtime:
// spawning and joining tasks, passing values through a channel from another
// thread, and a contended semaphore.
#include <benchmark/benchmark.h>

#include <thread>

#include "kavro_base/runtime.h"

namespace {

namespace rt = kavro_base::runtime;

// Finishes without suspending, so the figure is the cost of spawning and joining, not of work in
// the task.
asio::awaitable<int> tiny(int i) {
  co_return i;
}

asio::awaitable<long> spawn_and_join(int tasks) {
  rt::JoinSet<int> set;
  // All tasks are spawned before the first result is awaited, so up to 1,000 can be outstanding at
  // once.
  for (int i = 0; i < tasks; ++i) set.spawn(tiny(i));
  long sum = 0;
  while (auto v = co_await set.next()) sum += *v;
  co_return sum;
}

void BM_SpawnJoin(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(rt::block_on(spawn_and_join(tasks)));
  state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_SpawnJoin)->Arg(1000)->UseRealTime();

// Runs until recv() yields an empty value, so the sender has to close the channel after its last
// value.
asio::awaitable<long> drain(rt::Channel<int>& ch) {
  long sum = 0;
  while (auto v = co_await ch.recv()) sum += *v;
  co_return sum;
}

void BM_ChannelFromThread(benchmark::State& state) {
  const int values = static_cast<int>(state.range(0));
  for (auto _ : state) {
    rt::Channel<int> ch;
    auto reader = rt::spawn(drain(ch));
    std::thread writer([&] {
      for (int i = 0; i < values; ++i) ch.send(i);
      // Lets drain() leave its loop; without it the join below would keep waiting.
      ch.close();
    });
    benchmark::DoNotOptimize(rt::block_on(reader.join()));
    // Must come before the iteration ends: the thread uses ch by reference, and destroying a
    // joinable std::thread terminates the program.
    writer.join();
  }
  state.SetItemsProcessed(state.iterations() * values);
}
BENCHMARK(BM_ChannelFromThread)->Arg(100000)->UseRealTime();

asio::awaitable<void> cycle_permits(rt::Semaphore& sem, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // The permit lives to the end of the loop body, so each round takes a new one.
    auto permit = co_await sem.acquire();
    benchmark::ClobberMemory();
  }
}

void BM_SemaphoreContended(benchmark::State& state) {
  constexpr int tasks = 64;
  constexpr int rounds = 100;
  for (auto _ : state) {
    rt::Semaphore sem(static_cast<std::size_t>(state.range(0)));
    rt::JoinSet<void> set;
    for (int t = 0; t < tasks; ++t) set.spawn(cycle_permits(sem, rounds));
    // The tasks hold references to sem, so they must all finish before it goes out of scope.
    rt::block_on(set.join_all());
  }
  // Counts acquisitions: 64 tasks of 100 rounds make 6,400 per iteration, whatever the number of
  // permits.
  state.SetItemsProcessed(state.iterations() * tasks * rounds);
}
BENCHMARK(BM_SemaphoreContended)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
