// What the active-download table keeps of a running download task: the
// sending side of its pause signal and its join handle.
#pragma once

#include "runtime/wait_queue.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace larkostra {

namespace detail {
struct PauseState : runtime::detail::WaitQueue {
  bool paused = false;
  bool sender_alive = true;
  bool receiver_alive = true;
};
struct JoinState : runtime::detail::WaitQueue {
  bool finished = false;
};
}  // namespace detail

// The task's side of the pause signal.
class PauseReceiver {
 public:
  PauseReceiver() = default;
  PauseReceiver(PauseReceiver&&) noexcept = default;
  PauseReceiver& operator=(PauseReceiver&& o) noexcept;
  ~PauseReceiver() { release(); }

  // The flag now; a vanished sender counts as a pause.
  bool paused() const;
  // Completes once the flag is true or the sender is gone (at once if so already).
  // Throws operation_canceled when the wait itself is cancelled.
  asio::awaitable<void> wait_for_pause();

 private:
  friend std::pair<class PauseSender, PauseReceiver> pause_channel();
  explicit PauseReceiver(std::shared_ptr<detail::PauseState> s) : state_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::PauseState> state_;
};

// The table's side: setting the flag asks the task to stop at its next wait.
// Dropping the sender wakes the task as well.
class PauseSender {
 public:
  PauseSender() = default;
  PauseSender(PauseSender&&) noexcept = default;
  PauseSender& operator=(PauseSender&& o) noexcept;
  ~PauseSender() { release(); }

  void pause() const;
  // Whether the task still holds its receiver (it drops it when it ends).
  bool receiver_held() const;

 private:
  friend std::pair<PauseSender, PauseReceiver> pause_channel();
  explicit PauseSender(std::shared_ptr<detail::PauseState> s) : state_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::PauseState> state_;
};

// A flag starting false, with its two sides.
std::pair<PauseSender, PauseReceiver> pause_channel();

// Held by the task for its whole life: marks the task finished when dropped,
// however the task ends.
class TaskCompletion {
 public:
  TaskCompletion() = default;
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&& o) noexcept;
  ~TaskCompletion() { finish(); }

 private:
  friend std::pair<class JoinHandle, TaskCompletion> join_channel();
  explicit TaskCompletion(std::shared_ptr<detail::JoinState> s) : state_(std::move(s)) {}
  void finish();
  std::shared_ptr<detail::JoinState> state_;
};

class JoinHandle {
 public:
  JoinHandle() = default;

  // An empty handle counts as finished.
  bool finished() const;
  // Completes once the task has ended.
  asio::awaitable<void> wait() const;

 private:
  friend std::pair<JoinHandle, TaskCompletion> join_channel();
  explicit JoinHandle(std::shared_ptr<detail::JoinState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::JoinState> state_;
};

std::pair<JoinHandle, TaskCompletion> join_channel();

struct DownloadHandle {
  PauseSender pause;
  JoinHandle task;

  // An entry whose task has ended counts as absent.
  bool running() const { return !task.finished(); }
};

}  // namespace larkostra
