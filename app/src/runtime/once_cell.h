#pragma once
// A cell filled once by the first caller; callers arriving meanwhile wait for that
// value. When the filling fails (throws or is cancelled) the cell stays empty and
// the next caller fills it.
#include "runtime/blocking.h"
#include "runtime/wait_queue.h"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>

namespace larkostra::runtime {

template <class T>
class OnceCell {
  struct State : detail::WaitQueue {
    enum class Phase { empty, filling, full } phase = Phase::empty;
    std::optional<T> value;
  };
  using Phase = typename State::Phase;

 public:
  OnceCell() : state_(std::make_shared<State>()) {}

  std::optional<T> get() const {
    std::lock_guard lk(state_->mu);
    return state_->value;
  }

  // `fill` is a callable returning asio::awaitable<T>.
  template <class Fill>
  asio::awaitable<T> get_or_init(Fill&& fill) {
    static_assert(detail::safe_in_co_await<Fill>,
                  "name a lambda with non-trivial captures before co_await (g++ 12 destroys such "
                  "temporaries twice)");
    return fill_once(std::decay_t<Fill>(std::forward<Fill>(fill)));
  }

 private:
  template <class Fill>
  asio::awaitable<T> fill_once(Fill fill) {
    auto s = state_;
    for (;;) {
      bool mine = false;
      co_await detail::async_park(
          s,
          [&] {
            if (s->phase == Phase::full) return true;
            if (s->phase == Phase::empty) {
              s->phase = Phase::filling;
              mine = true;
              return true;
            }
            return false;
          },
          asio::use_awaitable);
      if (!mine) {
        std::lock_guard lk(s->mu);
        if (s->phase == Phase::full) co_return *s->value;
        continue;  // the filler failed: try again
      }
      std::exception_ptr failed;
      std::optional<T> v;
      try {
        v.emplace(co_await fill());
      } catch (...) {
        failed = std::current_exception();
      }
      std::list<std::shared_ptr<detail::Waiter>> woken;
      {
        std::lock_guard lk(s->mu);
        if (failed) {
          s->phase = Phase::empty;
        } else {
          s->value = *v;
          s->phase = Phase::full;
        }
        woken = s->take_all_locked();
      }
      detail::wake_all(std::move(woken));
      if (failed) std::rethrow_exception(failed);
      co_return std::move(*v);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace larkostra::runtime
