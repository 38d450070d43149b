#pragma once
// Timed waits, and racing a wait against a cancel signal or a deadline: the first to
// finish decides (a failure counts as finishing); the other is cancelled and its
// result dropped, so a lock won by the loser is released again.
#include "runtime/cancel.h"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace larkostra::runtime {

using Duration = std::chrono::steady_clock::duration;

inline asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
inline asio::awaitable<std::optional<bool>> as_optional(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

// `op` raced against `stop` (a wait that has no result): the result of `op`, or
// nothing when `stop` finished first. Exceptions of the winner propagate.
template <class R>
asio::awaitable<std::optional<R>> race(asio::awaitable<void> stop,
                                       asio::awaitable<std::optional<R>> op) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, e1, r1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(stop), asio::experimental::deferred),
          asio::co_spawn(ex, std::move(op), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return std::nullopt;
  }
  if (e1) std::rethrow_exception(e1);
  co_return std::move(r1);
}

// A send that lands while `op` is winning wakes the signal's side too late to
// count, and that side still marks the send seen as it ends; so the race waits
// on a copy of `rx`, and `rx` takes the copy's view only when the signal won,
// leaving such a send to the caller's next wait.
template <class R>
asio::awaitable<std::optional<R>> race_signal(CancelReceiver& rx,
                                              asio::awaitable<std::optional<R>> op) {
  CancelReceiver probe = rx;
  auto stop = probe.changed();
  auto r = co_await race<R>(std::move(stop), std::move(op));
  if (!r) rx = probe;
  co_return r;
}
}  // namespace detail

// The result of `op`, or nothing when the signal was sent first.
template <class T>
asio::awaitable<std::optional<T>> unless_cancelled(CancelReceiver& rx, asio::awaitable<T> op) {
  co_return co_await detail::race_signal<T>(rx, detail::as_optional(std::move(op)));
}
// True when `op` finished first, false when the signal was sent first.
inline asio::awaitable<bool> unless_cancelled(CancelReceiver& rx, asio::awaitable<void> op) {
  auto r = co_await detail::race_signal<bool>(rx, detail::as_optional(std::move(op)));
  co_return r.has_value();
}

// The result of `op`, or nothing when `limit` passed first.
template <class T>
asio::awaitable<std::optional<T>> within(Duration limit, asio::awaitable<T> op) {
  co_return co_await detail::race<T>(sleep_for(limit), detail::as_optional(std::move(op)));
}
inline asio::awaitable<bool> within(Duration limit, asio::awaitable<void> op) {
  auto r = co_await detail::race<bool>(sleep_for(limit), detail::as_optional(std::move(op)));
  co_return r.has_value();
}

}  // namespace larkostra::runtime
