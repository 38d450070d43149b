#include "models/download_handle.h"

#include "runtime/runtime.h"
#include "runtime/timer.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <optional>

namespace larkostra {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

TEST(PauseSignal, WakesTheTaskOnPauseOrWhenTheSenderGoes) {
  runtime::Runtime rt(2);
  {
    auto [tx, rx] = pause_channel();
    EXPECT_FALSE(rx.paused());
    EXPECT_TRUE(tx.receiver_held());
    // Not paused: the wait is still pending when the deadline passes.
    EXPECT_FALSE(run_task(rt, runtime::within(20ms, rx.wait_for_pause())));
    rt.spawn([&tx]() -> asio::awaitable<void> {
      co_await runtime::sleep_for(10ms);
      tx.pause();
    });
    EXPECT_TRUE(run_task(rt, runtime::within(testing::hang_guard, rx.wait_for_pause())));
    EXPECT_TRUE(rx.paused());
    // Already paused: at once.
    EXPECT_TRUE(run_task(rt, runtime::within(testing::hang_guard, rx.wait_for_pause())));
  }
  {
    auto [tx, rx] = pause_channel();
    std::optional<PauseSender> held(std::move(tx));
    rt.spawn([&held]() -> asio::awaitable<void> {
      co_await runtime::sleep_for(10ms);
      held.reset();
    });
    EXPECT_TRUE(run_task(rt, runtime::within(testing::hang_guard, rx.wait_for_pause())));
    EXPECT_TRUE(rx.paused());
  }
  {
    auto [tx, rx] = pause_channel();
    { PauseReceiver gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_held());
  }
}

TEST(JoinHandle, FinishedWhenTheTaskDropsItsCompletion) {
  runtime::Runtime rt(2);
  auto [join, done] = join_channel();
  EXPECT_FALSE(join.finished());
  DownloadHandle h{pause_channel().first, join};
  EXPECT_TRUE(h.running());
  rt.spawn([done = std::move(done)]() mutable -> asio::awaitable<void> {
    co_await runtime::sleep_for(10ms);
    throw std::runtime_error("an abnormal end still finishes the task");
  });
  EXPECT_TRUE(run_task(rt, runtime::within(testing::hang_guard, join.wait())));
  EXPECT_TRUE(join.finished());
  EXPECT_FALSE(h.running());
  EXPECT_TRUE(JoinHandle().finished());
}

}  // namespace
}  // namespace larkostra
