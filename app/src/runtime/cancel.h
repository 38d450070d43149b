#pragma once
// The engine cancel signal: a watch of a value-less event. Sending wakes every
// receiver subscribed at that moment; a receiver made later counts the current
// version as seen, so a send while nobody listens is lost.
#include "runtime/wait_queue.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace larkostra::runtime {

namespace detail {
struct CancelState : WaitQueue {
  std::uint64_t version = 0;
};
}  // namespace detail

class CancelReceiver {
 public:
  CancelReceiver() = default;

  // Completes once the signal has been sent after this receiver last saw it (at
  // once when that already happened). Throws operation_canceled when the wait
  // itself is cancelled.
  asio::awaitable<void> changed();
  // Whether a send happened that this receiver has not seen yet.
  bool has_changed() const;

 private:
  friend class CancelSender;
  CancelReceiver(std::shared_ptr<detail::CancelState> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t seen_ = 0;
};

class CancelSender {
 public:
  CancelSender() : state_(std::make_shared<detail::CancelState>()) {}
  // Always succeeds, whether or not anyone listens.
  void send() const;
  // A fresh receiver that has seen everything sent so far.
  CancelReceiver subscribe() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// A sender with its first receiver.
std::pair<CancelSender, CancelReceiver> cancel_channel();

}  // namespace larkostra::runtime
