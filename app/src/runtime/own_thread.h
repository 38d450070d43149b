#pragma once
// Long blocking work (a multi-gigabyte transfer or copy) on a thread of its own,
// so it never holds one of the blocking pool's threads for minutes.
#include "runtime/blocking.h"

#include <thread>

namespace larkostra::runtime {

namespace detail {
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on_thread(F f) {
  return run_elsewhere(std::move(f), [](auto job) { std::thread(std::move(job)).detach(); });
}
}  // namespace detail

// Runs `f` on a new thread and resumes the caller with its result (or its
// exception). As with run_blocking, the caller waits for the work to end.
template <class F>
auto run_on_own_thread(F&& f) {
  static_assert(detail::safe_in_co_await<F>,
                "name a lambda with non-trivial captures before co_await (g++ 12 destroys such "
                "temporaries twice)");
  return detail::run_on_thread(std::decay_t<F>(std::forward<F>(f)));
}

}  // namespace larkostra::runtime
