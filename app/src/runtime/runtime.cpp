/*
 * Starts and stops the threads that run the application's io_context, and reports exceptions that
 * escape tasks.
 */
#include "runtime/runtime.h"

#include "runtime/blocking.h"

#include <algorithm>
#include <cstdio>

namespace larkostra::runtime {

// The work guard keeps run() from returning while no task is queued.
Runtime::Runtime(unsigned threads) : keep_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  shutdown();
  // Blocking jobs still running hold the context; it must outlive them.
  asio::use_service<runtime::BlockingWork>(io_).wait_idle();
}

// A second call finds threads_ empty and joins nothing. Must not run on one of these threads,
// which cannot join itself.
void Runtime::shutdown() {
  keep_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void Runtime::report_escape(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "task ended with an exception: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "task ended with an exception\n");
  }
}

}  // namespace larkostra::runtime
