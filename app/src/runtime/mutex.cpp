/*
 * Hands a lock between coroutines: an uncontended lock is taken at once, a contended one parks the
 * caller until a guard's unlock passes ownership to it.
 */
#include "runtime/mutex.h"

#include <asio/use_awaitable.hpp>

namespace larkostra::runtime {

void AsyncMutex::Guard::unlock() {
  auto s = std::move(state_);
  if (!s) return;
  std::shared_ptr<detail::Waiter> next;
  {
    // While a waiter takes over, locked stays true, so try_lock still fails between the pop and
    // the waiter's resumption.
    std::lock_guard lk(s->mu);
    // Hand the lock straight to the first waiter, so nobody can overtake it.
    next = s->pop_front_locked();
    if (!next) s->locked = false;
  }
  if (next) next->complete({});
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto s = state_;
  co_await detail::async_park(
      s,
      [&s] {
        if (s->locked) return false;
        s->locked = true;
        return true;
      },
      asio::use_awaitable);
  co_return Guard(s);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(state_->mu);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lk(state_->mu);
  return state_->size_locked();
}

}  // namespace larkostra::runtime
