/*
 * Tests the two channels that tie a download task to its owner: one carries the pause to the task,
 * the other tells the owner that the task has ended. Both also react when one end is destroyed, so
 * a lost sender or an abnormal end cannot leave the other side waiting. `parked_before` runs both
 * sides on one thread, which makes the order of waiting and waking certain without sleeps.
 */
#include "models/download_handle.h"

#include "runtime/runtime.h"
#include "runtime/timer.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>

namespace larkostra {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

// Runs `waiter`, then `next`, on one thread: `next` starts only once `waiter`
// has parked (or ended), and it sees which. The answer: whether `waiter` was
// still waiting when `next` began.
template <class Waiter, class Next>
bool parked_before(Waiter waiter, Next next, std::exception_ptr* failure = nullptr) {
  asio::io_context io;
  bool ended = false, waiting_at_next = false;
  asio::co_spawn(
      io,
      [&, waiter = std::move(waiter)]() mutable -> asio::awaitable<void> {
        co_await waiter();
        ended = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, next = std::move(next)]() mutable -> asio::awaitable<void> {
        // Read before `next` does anything, since what it does may wake the waiter.
        waiting_at_next = !ended;
        co_await next();
      },
      [failure](std::exception_ptr e) {
        // Without a `failure` pointer an exception from `next` is dropped here.
        if (failure) *failure = e;
      });
  // Returns as soon as both tasks are done; the limit matters only if the waiter hangs.
  io.run_for(testing::hang_guard);
  EXPECT_TRUE(ended) << "the waiter never woke";
  return waiting_at_next;
}

TEST(PauseSignal, WakesTheTaskOnPauseOrWhenTheSenderGoes) {
  runtime::Runtime rt(2);
  {
    auto [tx, rx] = pause_channel();
    EXPECT_FALSE(rx.paused());
    EXPECT_TRUE(tx.receiver_held());
    // Not paused: the wait is still pending when the deadline passes.
    EXPECT_FALSE(run_task(rt, runtime::within(20ms, rx.wait_for_pause())));
    EXPECT_TRUE(parked_before([&rx] { return rx.wait_for_pause(); },
                              [&tx]() -> asio::awaitable<void> {
                                tx.pause();
                                co_return;
                              }));
    EXPECT_TRUE(rx.paused());
    // Already paused: at once.
    EXPECT_TRUE(run_task(rt, runtime::within(testing::hang_guard, rx.wait_for_pause())));
  }
  {
    auto [tx, rx] = pause_channel();
    // Holding the sender in an optional lets the second task destroy it at a chosen moment.
    std::optional<PauseSender> held(std::move(tx));
    EXPECT_TRUE(parked_before([&rx] { return rx.wait_for_pause(); },
                              [&held]() -> asio::awaitable<void> {
                                held.reset();
                                co_return;
                              }));
    // A vanished sender counts as a pause, so a task whose handle is gone stops.
    EXPECT_TRUE(rx.paused());
  }
  {
    auto [tx, rx] = pause_channel();
    { PauseReceiver gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_held());
  }
}

TEST(JoinHandle, FinishedWhenTheTaskDropsItsCompletion) {
  auto [join, done] = join_channel();
  EXPECT_FALSE(join.finished());
  // The receiver of this pause channel is destroyed at once, yet the handle is running: that
  // depends on the join side alone.
  DownloadHandle h{pause_channel().first, join};
  EXPECT_TRUE(h.running());
  std::exception_ptr failure;
  EXPECT_TRUE(parked_before([&join] { return join.wait(); },
                            [done = std::move(done)]() mutable -> asio::awaitable<void> {
                              // Moved into the coroutine's own frame, so that the exception
                              // destroys it while unwinding.
                              TaskCompletion mine = std::move(done);
                              throw std::runtime_error("an abnormal end still finishes the task");
                              // Never reached, but without it the lambda would not be a coroutine.
                              co_return;
                            },
                            &failure));
  EXPECT_TRUE(failure);
  EXPECT_TRUE(join.finished());
  EXPECT_FALSE(h.running());
  // A handle that was never tied to a task has nothing to wait for.
  EXPECT_TRUE(JoinHandle().finished());
}

}  // namespace
}  // namespace larkostra
