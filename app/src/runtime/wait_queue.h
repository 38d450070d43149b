#pragma once
// The suspension machinery shared by the asynchronous primitives (mutex, cancel
// signal, once cell): a locked list of parked operations, each resumed exactly once,
// either by its primitive or by per-operation cancellation.
//
// Tasks must run on a strand (Runtime::spawn does this): cancellation is emitted on
// the task's executor, and completions are posted there, so the two never overlap.
// <cstddef> before asio: asio's config reads libstdc++'s macros, and a file that
// saw asio first would pick another aligned_new/aligned_delete pair than the rest.
#include <cstddef>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace larkostra::runtime::detail {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the parked operation with `ec` (posted to its executor). Called once,
  // by whoever took the waiter out of its queue.
  virtual void complete(std::error_code ec) = 0;

 private:
  friend class WaitQueue;
  std::list<std::shared_ptr<Waiter>>::iterator pos_;
  bool queued_ = false;
};

class WaitQueue {
 public:
  virtual ~WaitQueue() = default;

  // Guards the queue and whatever state the owning primitive keeps beside it.
  std::mutex mu;

  // All *_locked members require `mu` held.
  void push_locked(std::shared_ptr<Waiter> w) {
    w->pos_ = waiters_.insert(waiters_.end(), w);
    w->queued_ = true;
  }
  std::shared_ptr<Waiter> pop_front_locked() {
    if (waiters_.empty()) return nullptr;
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->queued_ = false;
    return w;
  }
  std::size_t size_locked() const { return waiters_.size(); }
  std::list<std::shared_ptr<Waiter>> take_all_locked() {
    for (auto& w : waiters_) w->queued_ = false;
    return std::exchange(waiters_, {});
  }
  // Takes `w` out when it is still parked; false when someone already resumed it.
  bool remove_locked(Waiter& w) {
    if (!w.queued_) return false;
    auto keep = std::move(*w.pos_);
    waiters_.erase(w.pos_);
    w.queued_ = false;
    return true;
  }

 private:
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// Wakes every waiter of `list` with success; call with the queue's lock released.
inline void wake_all(std::list<std::shared_ptr<Waiter>> list) {
  for (auto& w : list) w->complete({});
}

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  HandlerWaiter(Handler h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(std::error_code ec) override {
    auto ex = std::move(work_);
    asio::post(ex, [h = std::move(handler_), ec]() mutable {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }

  Handler& handler() { return handler_; }

 private:
  Handler handler_;
  decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                        asio::execution::outstanding_work.tracked)) work_;
};

struct CancelParked {
  std::weak_ptr<WaitQueue> queue;
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type_t type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    auto q = queue.lock();
    auto w = waiter.lock();
    if (!q || !w) return;
    bool removed;
    {
      std::lock_guard lk(q->mu);
      removed = q->remove_locked(*w);
    }
    if (removed) w->complete(std::make_error_code(std::errc::operation_canceled));
  }
};

// Parks the calling operation on `q` unless `ready()` (run under q->mu) says it may go
// on at once. Completes with success when the primitive wakes it, or with
// operation_canceled when the operation is cancelled first.
template <class Ready, class Token>
auto async_park(std::shared_ptr<WaitQueue> q, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, std::shared_ptr<WaitQueue> q, Ready ready) {
        using H = std::decay_t<decltype(handler)>;
        auto w = std::make_shared<HandlerWaiter<H>>(std::move(handler));
        std::unique_lock lk(q->mu);
        if (ready()) {
          lk.unlock();
          w->complete({});
          return;
        }
        q->push_locked(w);
        auto slot = asio::get_associated_cancellation_slot(w->handler());
        if (slot.is_connected()) slot.template emplace<CancelParked>(CancelParked{q, w});
      },
      token, std::move(q), std::move(ready));
}

}  // namespace larkostra::runtime::detail
