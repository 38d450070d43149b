#include "runtime/mutex.h"

#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "runtime/timer.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <thread>
#include <vector>

using namespace larkostra::runtime;
using larkostra::testing::eventually;
using larkostra::testing::run_task;
using namespace std::chrono_literals;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  // One thread: tasks start in the order they are spawned, so they queue in that order.
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          order.push_back(i);
          // Others run meanwhile: a later waiter must not overtake while we hold it.
          auto ex = co_await asio::this_coro::executor;
          co_await asio::post(ex, asio::use_awaitable);
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first->unlock();
        // A newcomer arriving after the queue formed goes last.
        auto g = co_await m.lock();
        order.push_back(99);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 99}));
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  Runtime rt(4);
  AsyncMutex m;
  int inside = 0, most = 0, total = 0;
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      most = std::max(most, ++inside);
      co_await run_blocking([] { std::this_thread::sleep_for(100us); });
      ++total;
      --inside;
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done == 40; }));
  EXPECT_EQ(most, 1);
  EXPECT_EQ(total, 40);
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaitLeavesTheQueue) {
  Runtime rt(2);
  AsyncMutex m;
  auto held = m.try_lock();
  // A wait bounded by a deadline gives up, and must not later receive the lock.
  auto r = run_task(rt, within(10ms, m.lock()));
  EXPECT_FALSE(r);
  held->unlock();
  auto g = m.try_lock();
  EXPECT_TRUE(g) << "the abandoned waiter kept the lock";
}

TEST(AsyncLocked, GuardsItsValue) {
  Runtime rt(2);
  AsyncLocked<std::vector<int>> v;
  run_task(rt, [&]() -> asio::awaitable<void> {
    auto a = co_await v.lock();
    a->push_back(3);
    EXPECT_FALSE(v.try_lock());
  }());
  auto a = v.try_lock();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->size(), 1u);
}
