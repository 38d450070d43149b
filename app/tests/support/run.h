#pragma once
// Runs a task to completion on a runtime from a test's own thread.
#include "eventually.h"
#include "runtime/runtime.h"
#include "runtime/signals.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace larkostra::testing {

// As at start-up: a write to a child that went away fails instead of ending us.
inline const bool process_prepared = (runtime::prepare_process(), true);

template <class T>
T run_task(runtime::Runtime& rt, asio::awaitable<T> task, std::chrono::seconds limit = hang_guard) {
  auto fut = asio::co_spawn(rt.task_executor(), std::move(task), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("task did not finish in time");
  return fut.get();
}

}  // namespace larkostra::testing
