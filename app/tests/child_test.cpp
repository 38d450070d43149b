#include "runtime/child.h"

#include "runtime/blocking.h"
#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "runtime/timer.h"
#include "support/process.h"
#include "support/run.h"

#include <gtest/gtest.h>
#include <asio/this_coro.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

using namespace larkostra::runtime;
using larkostra::testing::eventually;
using larkostra::testing::process_gone;
using larkostra::testing::run_task;
using namespace std::chrono_literals;

namespace {

asio::awaitable<Child> start(SpawnOptions o) {
  auto c = spawn_child(co_await asio::this_coro::executor, o);
  if (!c) throw std::system_error(c.error());
  co_return std::move(*c);
}

bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

TEST(Child, TalksOverPipesInItsWorkingFolder) {
  Runtime rt(2);
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  run_task(rt, [&]() -> asio::awaitable<void> {
    SpawnOptions o{
        "/bin/sh", {"-c", "pwd; echo noise >&2; read x; echo \"got $x\"; printf tail"}, dir};
    auto c = co_await start(o);
    std::vector<std::optional<std::string>> lines;
    lines.push_back(co_await c.read_line());
    auto written = co_await c.write_all("hello\n");
    EXPECT_TRUE(written);
    for (int i = 0; i < 3; ++i) lines.push_back(co_await c.read_line());
    EXPECT_EQ(lines, (std::vector<std::optional<std::string>>{dir.string(), "got hello", "tail",
                                                              std::nullopt}));
  }());
}

TEST(Child, MissingProgramIsAnError) {
  Runtime rt(1);
  auto c = spawn_child(rt.io().get_executor(), {"/nonexistent/engine", {}, {}});
  EXPECT_FALSE(c);
  EXPECT_TRUE(c.error());
}

TEST(Child, SeesEndOfInputWhileAnotherChildLives) {
  // The pipes are close-on-exec: the second child holds no copy of the first one's input.
  Runtime rt(2);
  run_task(rt, [&]() -> asio::awaitable<void> {
    SpawnOptions cat{"/bin/cat", {}, {}};
    auto a = co_await start(cat);
    auto b = co_await start(cat);
    co_await a.write_all("x\n");
    auto echoed = co_await a.read_line();
    EXPECT_EQ(echoed, std::optional<std::string>("x"));
    a.close_input();
    auto end = co_await within(larkostra::testing::hang_guard, a.read_line());
    EXPECT_TRUE(end) << "first child never saw the end of its input";
    if (end) {
      EXPECT_EQ(*end, std::nullopt);
    }
    EXPECT_FALSE(b.exited());
  }());
}

TEST(Child, CancelBeatsOutputAndTheChildIsKilledAndReaped) {
  Runtime rt(2);
  auto [tx, rx0] = cancel_channel();
  std::atomic<pid_t> pid{-1};
  // The cancel comes once the child runs and the task listens for it.
  std::thread canceller([&] {
    eventually([&] { return pid.load() != -1; });
    tx.send();
  });
  run_task(rt, [&]() -> asio::awaitable<void> {
    auto rx = tx.subscribe();
    SpawnOptions sleeper{"/bin/sleep", {"30"}, {}};
    auto c = co_await start(sleeper);
    pid = c.pid();
    // Empty only when the cancel ended the read: the child's own end would
    // give the end of its output.
    auto line = co_await unless_cancelled(rx, c.read_line());
    EXPECT_FALSE(line);
    co_await c.kill_and_wait();
  }());
  canceller.join();
  EXPECT_TRUE(gone(pid));
}

TEST(Child, DroppedHandleKillsAndReaps) {
  Runtime rt(1);
  pid_t pid = -1;
  {
    auto c = spawn_child(rt.io().get_executor(), {"/bin/sleep", {"30"}, {}});
    ASSERT_TRUE(c);
    pid = c->pid();
    EXPECT_FALSE(c->exited());
  }
  EXPECT_TRUE(gone(pid));
}

TEST(BlockingPool, RunsElsewhereAndCarriesResultsAndExceptions) {
  Runtime rt(1);
  auto caller = std::this_thread::get_id();
  auto id = run_task(rt, run_blocking([] { return std::this_thread::get_id(); }));
  EXPECT_NE(id, caller);
  EXPECT_THROW(run_task(rt, run_blocking([]() -> int { throw std::runtime_error("x"); })),
               std::runtime_error);
}

TEST(Child, EveryLiveChildIsKilledOnTheWayOut) {
  Runtime rt(1);
  SpawnOptions sleeper{"/bin/sleep", {"30"}, {}};
  auto a = spawn_child(rt.io().get_executor(), sleeper);
  auto b = spawn_child(rt.io().get_executor(), sleeper);
  ASSERT_TRUE(a && b);
  kill_all_children();
  eventually([&] { return a->exited() && b->exited(); });
  EXPECT_TRUE(a->exited());
  EXPECT_TRUE(b->exited());
}

TEST(Child, DiesWhenItsParentIsKilled) {
  // The parent starts a child that never touches its pipes, so only the
  // parent's death can end it.
  Runtime rt(1);
  pid_t orphan = -1;
  run_task(rt, [&]() -> asio::awaitable<void> {
    SpawnOptions o{std::string(LARKOSTRA_BIN_DIR) + "/../tests/app_spawning_parent",
                   {"/bin/sleep", "1000"},
                   {}};
    auto parent = co_await start(o);
    auto line = co_await parent.read_line();
    if (line) orphan = std::stoi(*line);
    co_await parent.kill_and_wait();
  }());
  ASSERT_GT(orphan, 0);
  bool ended = process_gone(orphan);
  EXPECT_TRUE(ended) << "the child outlived its killed parent";
  if (!ended) ::kill(orphan, SIGKILL);
}

TEST(Child, OutlivesTheThreadThatStartedIt) {
  // The kernel ties the parent-death signal to the thread that started a child:
  // a child started from a thread that then ends must run on.
  Runtime rt(1);
  std::optional<Child> child;
  pid_t thread_id = 0;
  std::thread([&] {
    thread_id = gettid();
    auto c = spawn_child(rt.io().get_executor(), {"/bin/cat", {}, {}});
    if (c) child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child);
  // Once its task is gone the thread has sent whatever it sends when it ends.
  auto task = "/proc/self/task/" + std::to_string(thread_id);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(task); }));
  run_task(rt, [&]() -> asio::awaitable<void> {
    auto written = co_await child->write_all("still here\n");
    EXPECT_TRUE(written);
    auto echoed = co_await child->read_line();
    EXPECT_EQ(echoed, std::optional<std::string>("still here"));
  }());
}
