#include "runtime/blocking.h"

#include <algorithm>
#include <thread>

namespace larkostra::runtime {

asio::thread_pool& blocking_pool() {
  static auto* pool =
      new asio::thread_pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace larkostra::runtime
