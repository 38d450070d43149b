/*
 * Two one-way signals between a running task and whoever tracks it: a pause request going in and a
 * completion mark coming out. The two ends of a channel share one state, whose flags are guarded
 * by its mutex and never turn back once changed. Waiters park on that state, and dropping or
 * overwriting the signalling end wakes them just as an explicit signal does.
 */
#include "models/download_handle.h"

#include <asio/use_awaitable.hpp>

namespace larkostra {

namespace {
template <class State, class Change>
void change_and_wake(const std::shared_ptr<State>& s, Change change) {
  std::list<std::shared_ptr<runtime::detail::Waiter>> woken;
  {
    std::lock_guard lk(s->mu);
    change(*s);
    woken = s->take_all_locked();
  }
  // Runs after the lock's scope has ended, so code resumed by it can lock s->mu again.
  runtime::detail::wake_all(std::move(woken));
}
}  // namespace

std::pair<PauseSender, PauseReceiver> pause_channel() {
  auto s = std::make_shared<detail::PauseState>();
  return {PauseSender(s), PauseReceiver(s)};
}

PauseReceiver& PauseReceiver::operator=(PauseReceiver&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void PauseReceiver::release() {
  // Moving state_ out leaves it null, so a repeated release does nothing. Nobody is woken, as
  // neither wait condition reads receiver_alive.
  if (auto s = std::move(state_)) {
    std::lock_guard lk(s->mu);
    s->receiver_alive = false;
  }
}

bool PauseReceiver::paused() const {
  if (!state_) return true;
  std::lock_guard lk(state_->mu);
  return state_->paused || !state_->sender_alive;
}

asio::awaitable<void> PauseReceiver::wait_for_pause() {
  // An empty receiver gets a private state with its sender already gone, so the wait ends at once,
  // in line with paused().
  auto s = state_ ? state_ : std::make_shared<detail::PauseState>();
  if (!state_) s->sender_alive = false;
  co_await runtime::detail::async_park(
      s, [&s] { return s->paused || !s->sender_alive; }, asio::use_awaitable);
}

PauseSender& PauseSender::operator=(PauseSender&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void PauseSender::release() {
  if (auto s = std::move(state_))
    change_and_wake(s, [](detail::PauseState& st) { st.sender_alive = false; });
}

void PauseSender::pause() const {
  if (state_) change_and_wake(state_, [](detail::PauseState& st) { st.paused = true; });
}

bool PauseSender::receiver_held() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->receiver_alive;
}

std::pair<JoinHandle, TaskCompletion> join_channel() {
  auto s = std::make_shared<detail::JoinState>();
  return {JoinHandle(s), TaskCompletion(s)};
}

TaskCompletion& TaskCompletion::operator=(TaskCompletion&& o) noexcept {
  if (this != &o) {
    finish();
    state_ = std::move(o.state_);
  }
  return *this;
}

void TaskCompletion::finish() {
  if (auto s = std::move(state_))
    change_and_wake(s, [](detail::JoinState& st) { st.finished = true; });
}

bool JoinHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lk(state_->mu);
  return state_->finished;
}

asio::awaitable<void> JoinHandle::wait() const {
  if (!state_) co_return;
  // This copy keeps the state alive while suspended, even if the handle is destroyed meanwhile.
  auto s = state_;
  co_await runtime::detail::async_park(
      s, [&s] { return s->finished; }, asio::use_awaitable);
}

}  // namespace larkostra
