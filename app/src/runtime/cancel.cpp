/*
 * Sends are counted in a version shared by sender and receivers, and a receiver has news when that
 * version differs from the one it last saw.
 */
#include "runtime/cancel.h"

#include <asio/use_awaitable.hpp>

namespace larkostra::runtime {

void CancelSender::send() const {
  std::list<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lk(state_->mu);
    ++state_->version;
    // Waiters are taken out under the lock but woken after its release, so a resumed one can lock
    // the mutex itself.
    woken = state_->take_all_locked();
  }
  detail::wake_all(std::move(woken));
}

CancelReceiver CancelSender::subscribe() const {
  std::lock_guard lk(state_->mu);
  return CancelReceiver(state_, state_->version);
}

std::pair<CancelSender, CancelReceiver> cancel_channel() {
  CancelSender tx;
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

bool CancelReceiver::has_changed() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->version != seen_;
}

asio::awaitable<void> CancelReceiver::changed() {
  auto s = state_;
  if (!s) {
    // An unconnected receiver never fires: wait until the wait is cancelled.
    s = std::make_shared<detail::CancelState>();
  }
  const auto seen = seen_;
  co_await detail::async_park(
      s, [&] { return s->version != seen; }, asio::use_awaitable);
  std::lock_guard lk(s->mu);
  // Sends made during one wait merge: going from 3 to 5 completes once and stores 5. The temporary
  // state of an unconnected receiver is not recorded.
  if (s == state_) seen_ = s->version;
}

}  // namespace larkostra::runtime
