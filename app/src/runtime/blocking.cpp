#include "runtime/blocking.h"

#include <algorithm>
#include <thread>

namespace larkostra::runtime {

asio::thread_pool& blocking_pool() {
  static auto* pool =
      new asio::thread_pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return *pool;
}

void BlockingWork::begin() {
  std::lock_guard lock(mutex_);
  ++active_;
}

void BlockingWork::end() {
  // Notified under the lock: once the waiter sees zero it may destroy this.
  std::lock_guard lock(mutex_);
  if (--active_ == 0) idle_.notify_all();
}

void BlockingWork::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return active_ == 0; });
}

}  // namespace larkostra::runtime
