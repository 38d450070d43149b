/*
 * Checks that a cell shares one successful fill among all its callers and stores nothing when a
 * fill throws. The first test holds the fill open on a cancel channel while sixteen coroutines ask
 * on four threads; the second runs its calls one after another, so its plain counter needs no
 * atomics.
 */
#include "runtime/once_cell.h"

#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using namespace larkostra::runtime;
using larkostra::testing::run_task;
using namespace std::chrono_literals;

TEST(OnceCell, FilledOnceUnderContention) {
  Runtime rt(4);
  OnceCell<std::optional<std::string>> cell;
  std::atomic<int> fills{0}, asked{0}, done{0};
  std::vector<std::optional<std::string>> got(16);
  // The fill ends once every caller has asked.
  auto [everyone_asked, heard] = cancel_channel();
  for (int i = 0; i < 16; ++i) {
    rt.spawn([&, i]() -> asio::awaitable<void> {
      ++asked;
      got[i] = co_await cell.get_or_init([&]() -> asio::awaitable<std::optional<std::string>> {
        ++fills;
        // The receiver is copied so that the wait uses the coroutine's own object, not the
        // captured one.
        CancelReceiver all = heard;
        co_await all.changed();
        co_return std::string("cpu");
      });
      ++done;
    });
  }
  ASSERT_TRUE(larkostra::testing::eventually([&] { return asked == 16; }));
  everyone_asked.send();
  ASSERT_TRUE(larkostra::testing::eventually([&] { return done == 16; }));
  EXPECT_EQ(fills, 1);
  for (auto& g : got) EXPECT_EQ(g, std::optional<std::string>("cpu"));
  // The outer optional tells whether the cell is filled, the inner one is the stored answer.
  EXPECT_EQ(cell.get(), std::optional<std::optional<std::string>>("cpu"));
}

TEST(OnceCell, KeepsAnEmptyAnswerAndFailedFillsAreRetried) {
  Runtime rt(2);
  OnceCell<std::optional<int>> cell;
  int fills = 0;
  auto failing = [&]() -> asio::awaitable<std::optional<int>> {
    ++fills;
    throw std::runtime_error("no");
    // Never reached, but it makes the lambda a coroutine, so the exception surfaces when the task
    // is awaited, not when it is created.
    co_return 1;
  };
  EXPECT_THROW(run_task(rt, cell.get_or_init(failing)), std::runtime_error);
  auto empty = [&]() -> asio::awaitable<std::optional<int>> {
    ++fills;
    co_return std::nullopt;
  };
  EXPECT_EQ(run_task(rt, cell.get_or_init(empty)), std::nullopt);
  EXPECT_EQ(run_task(rt, cell.get_or_init(empty)), std::nullopt);
  // One failed fill plus one empty answer; the third call was served from the cell.
  EXPECT_EQ(fills, 2);
}
