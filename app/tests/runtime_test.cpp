#include "runtime/runtime.h"

#include "runtime/blocking.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace larkostra;
using namespace std::chrono_literals;

// A pool job still running when its runtime goes posts its completion into that
// runtime afterwards, so the runtime has to wait for it.
TEST(Runtime, OutlivesTheBlockingJobsOfItsTasks) {
  std::atomic<bool> started{false}, finished{false};
  {
    runtime::Runtime rt{2};
    rt.spawn([&]() -> runtime::Task<> {
      // Ends only once the runtime has begun to go.
      auto job = [&] {
        started = true;
        larkostra::testing::eventually([&] { return rt.io().stopped(); });
        finished = true;
      };
      co_await runtime::run_blocking(job);
    });
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(finished);

  // Gone right after the answer arrived: the job may still be posting.
  for (int i = 0; i < 50; ++i) {
    runtime::Runtime rt{2};
    auto job = [i] { return i; };
    auto task = [&]() -> runtime::Task<int> { co_return co_await runtime::run_blocking(job); };
    EXPECT_EQ(larkostra::testing::run_task(rt, task()), i);
  }
}
