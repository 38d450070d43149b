#pragma once
// A clock the test moves by hand: its waits end once the clock has passed
// their end, so what a task does after a timed wait follows the test's own
// steps rather than the machine's speed.
#include "runtime/cancel.h"
#include "runtime/timer.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace larkostra::testing {

class TestClock {
 public:
  using Wait = std::function<asio::awaitable<void>(runtime::Duration)>;

  // A timed wait on this clock.
  Wait wait() {
    return [this](runtime::Duration d) { return sleep(d); };
  }
  // The time now, as a steady clock reading.
  std::function<std::chrono::steady_clock::time_point()> reading() {
    return [this] { return now(); };
  }
  // A blocking wait on this clock, for code that waits on a thread of its
  // own: it is over at once, moving the clock by its length, unless `paused`
  // answers true first (then false). Each length is kept for `blocking_waits`.
  std::function<bool(std::chrono::milliseconds, const std::function<bool()>&)> blocking_wait() {
    return [this](std::chrono::milliseconds d, const std::function<bool()>& paused) {
      if (paused()) return false;
      {
        std::lock_guard lk(mu_);
        blocking_.push_back(d);
      }
      advance(d);
      return true;
    };
  }
  std::vector<std::chrono::milliseconds> blocking_waits() {
    std::lock_guard lk(mu_);
    return blocking_;
  }
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lk(mu_);
    return std::chrono::steady_clock::time_point{} + now_;
  }
  // Waits not yet over.
  std::size_t waiting() {
    std::lock_guard lk(mu_);
    return waits_.size();
  }
  void advance(runtime::Duration d) {
    std::vector<runtime::CancelSender> over;
    {
      std::lock_guard lk(mu_);
      now_ += d;
      while (!waits_.empty() && waits_.begin()->first <= now_) {
        over.push_back(waits_.begin()->second);
        waits_.erase(waits_.begin());
      }
    }
    for (auto& end : over) end.send();
  }

 private:
  asio::awaitable<void> sleep(runtime::Duration d) {
    auto rx = start(d);
    co_await rx.changed();
  }
  runtime::CancelReceiver start(runtime::Duration d) {
    auto [end, rx] = runtime::cancel_channel();
    std::lock_guard lk(mu_);
    waits_.emplace(now_ + d, end);
    return rx;
  }

  std::mutex mu_;
  runtime::Duration now_{};
  std::multimap<runtime::Duration, runtime::CancelSender> waits_;
  std::vector<std::chrono::milliseconds> blocking_;
};

}  // namespace larkostra::testing
