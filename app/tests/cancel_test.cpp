#include "runtime/cancel.h"

#include "runtime/mutex.h"
#include "runtime/runtime.h"
#include "runtime/timer.h"
#include "support/eventually.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

using namespace larkostra::runtime;
using larkostra::testing::eventually;
using larkostra::testing::run_task;
using namespace std::chrono_literals;

namespace {

// An engine job: subscribe, then wait for the engine's lock unless cancelled.
struct Job {
  std::atomic<int> outcome{0};  // 0 running, 1 got the lock, 2 cancelled
};

asio::awaitable<void> job(const CancelSender& tx, AsyncMutex& engine, Job& j,
                          std::atomic<int>& subscribed) {
  auto rx = tx.subscribe();
  ++subscribed;
  auto g = co_await unless_cancelled(rx, engine.lock());
  j.outcome = g ? 1 : 2;
}

void wait_until(const std::function<bool()>& f) {
  ASSERT_TRUE(eventually(f));
}

}  // namespace

TEST(CancelSignal, ReachesLockWaitersButNotLaterSubscribers) {
  Runtime rt(3);
  auto [tx, first_rx] = cancel_channel();
  AsyncMutex engine;
  auto running = engine.try_lock();  // the running job holds the engine
  Job a, b, late;
  std::atomic<int> subscribed{0};
  rt.spawn([&]() { return job(tx, engine, a, subscribed); });
  rt.spawn([&]() { return job(tx, engine, b, subscribed); });
  wait_until([&] { return subscribed == 2 && engine.waiting() == 2; });  // both park on the lock
  tx.send();
  wait_until([&] { return a.outcome != 0 && b.outcome != 0; });
  EXPECT_EQ(a.outcome, 2);
  EXPECT_EQ(b.outcome, 2);

  rt.spawn([&]() { return job(tx, engine, late, subscribed); });
  wait_until([&] { return subscribed == 3 && engine.waiting() == 1; });
  EXPECT_EQ(late.outcome, 0);
  running->unlock();  // the cancelled waiters left the queue: the late job is next
  wait_until([&] { return late.outcome != 0; });
  EXPECT_EQ(late.outcome, 1);
}

TEST(CancelSignal, SendWithNobodyListeningIsLost) {
  Runtime rt(2);
  auto [tx, rx0] = cancel_channel();
  tx.send();
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(run_task(rt, within(10ms, rx.changed())));
  // A send after subscribing that nobody was waiting for is still seen later.
  tx.send();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(run_task(rt, within(larkostra::testing::hang_guard, rx.changed())));
  EXPECT_FALSE(rx.has_changed());
}

TEST(CancelSignal, LoserOfASimultaneousRaceIsUndone) {
  Runtime rt(2);
  auto [tx, rx0] = cancel_channel();
  AsyncMutex m;
  for (int i = 0; i < 50; ++i) {
    auto rx = tx.subscribe();
    tx.send();  // both the signal and the free lock are ready at once
    auto won = run_task(rt, unless_cancelled(rx, m.lock()));
    won.reset();
    ASSERT_TRUE(m.try_lock()) << "a lock won by the losing side stayed taken";
  }
}

TEST(CancelSignal, ASendAsTheRacedWaitWinsIsStillSeenByTheNextWait) {
  Runtime rt(2);
  auto [tx, rx] = cancel_channel();
  // The wait resumes once, then the signal is sent and the wait ends at once:
  // the wait finishes first, and the signal's wake-up is already on its way.
  auto sends_then_ends = [&tx]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    tx.send();
    co_return 1;
  };
  auto got = run_task(rt, unless_cancelled(rx, sends_then_ends()));
  ASSERT_EQ(got, std::optional<int>(1));
  ASSERT_TRUE(rx.has_changed()) << "the send was used up by the wait that lost";
  auto next = run_task(rt, unless_cancelled(rx, sleep_for(larkostra::testing::hang_guard)));
  EXPECT_FALSE(next) << "the next wait ran on as if nothing was sent";
}

TEST(CancelSignal, FailureOfTheRacedWaitPropagates) {
  Runtime rt(2);
  auto [tx, rx] = cancel_channel();
  auto failing = []() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(run_task(rt, unless_cancelled(rx, failing())), std::runtime_error);
}
