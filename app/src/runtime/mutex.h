#pragma once
// A fair asynchronous mutex: waiters get the lock in arrival order, and a waiter
// whose wait is cancelled leaves the queue without taking it.
#include "runtime/wait_queue.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace larkostra::runtime {

class AsyncMutex {
  struct State : detail::WaitQueue {
    bool locked = false;
  };

 public:
  // Ownership of the lock; releases it when dropped. An empty guard holds nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    explicit operator bool() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}

  // Waits for the lock. Throws system_error(operation_canceled) when cancelled.
  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  // How many wait for the lock at this moment.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

// A value behind an AsyncMutex: the lock grants access to the value.
template <class T>
class AsyncLocked {
 public:
  class Access {
   public:
    Access() = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    explicit operator bool() const { return static_cast<bool>(guard_); }

   private:
    friend class AsyncLocked;
    Access(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncMutex::Guard guard_;
    T* value_ = nullptr;
  };

  template <class... A>
  explicit AsyncLocked(A&&... a) : value_(std::forward<A>(a)...) {}

  asio::awaitable<Access> lock() {
    auto g = co_await mutex_.lock();
    co_return Access(std::move(g), &value_);
  }
  std::optional<Access> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Access(std::move(*g), &value_);
  }
  std::size_t waiting() const { return mutex_.waiting(); }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace larkostra::runtime
