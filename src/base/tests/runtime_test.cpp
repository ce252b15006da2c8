#include "kavro_base/runtime.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace rt = kavro_base::runtime;

namespace {

TEST(Runtime, BlockOnSpawnJoinSetChannelAndTimeoutWork) {
  int v = rt::block_on([]() -> asio::awaitable<int> {
    auto h = rt::spawn([]() -> asio::awaitable<int> { co_return 41; }());
    int a = co_await h.join();
    rt::JoinSet<int> set;
    set.spawn([]() -> asio::awaitable<int> { co_return 1; }());
    auto all = co_await set.join_all();
    rt::Channel<int> ch;
    ch.send(0);
    auto r = co_await ch.recv();
    rt::Notify n;
    bool woke = co_await n.notified_for(std::chrono::milliseconds(1));
    rt::Semaphore s(1);
    auto p = co_await s.acquire_for(std::chrono::seconds(5));
    int b = co_await rt::spawn_blocking([] { return 0; });
    co_return a + static_cast<int>(all.size()) + *r + (woke ? 100 : 0) + (p ? 0 : 100) + b;
  }());
  EXPECT_EQ(v, 42);
}

}  // namespace
