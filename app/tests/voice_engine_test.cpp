#include "voice/engine.h"

#include "runtime/cancel.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <asio/this_coro.hpp>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

using namespace larkostra;
using larkostra::testing::eventually;
using larkostra::testing::run_task;
using namespace std::chrono_literals;

TEST(VoiceEngine, StopCancelsWaitersKillsTheEngineAndKeepsTheLock) {
  runtime::Runtime rt(3);
  voice::VoiceEngine engine("/nonexistent/larkostra-voice");
  pid_t pid = -1;
  // A warm engine sits in the slot.
  run_task(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    runtime::SpawnOptions cat{"/bin/cat", {}, {}};
    auto child = runtime::spawn_child(ex, cat);
    EXPECT_TRUE(child);
    pid = child->pid();
    auto slot = co_await engine.process()->lock();
    slot->running.emplace(voice::RunningVoice{std::move(*child), "/tmp"});
  }());

  // A job holds the engine, another waits for it.
  auto running = engine.process()->try_lock();
  ASSERT_TRUE(running);
  std::atomic<int> waiter{0};
  rt.spawn([&]() -> asio::awaitable<void> {
    auto rx = engine.subscribe();
    auto got = co_await runtime::unless_cancelled(rx, engine.process()->lock());
    waiter = got ? 1 : 2;
  });
  // The waiter subscribes before it parks on the lock: once parked, it hears the stop.
  ASSERT_TRUE(eventually([&] { return engine.process()->waiting() == 1; }));
  std::atomic<bool> stopped{false};
  auto [release, released] = runtime::cancel_channel();
  rt.spawn([&]() -> asio::awaitable<void> {
    auto held = co_await engine.stop();
    EXPECT_FALSE(held->running);
    stopped = true;
    co_await released.changed();  // keeps the engine stopped until the test has looked
  });
  eventually([&] { return waiter != 0; });
  EXPECT_EQ(waiter, 2);
  EXPECT_FALSE(stopped);  // waits for the running job
  running.reset();
  eventually([&] { return stopped.load(); });
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(engine.process()->try_lock());  // the stop holds the engine
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
  release.send();
}
