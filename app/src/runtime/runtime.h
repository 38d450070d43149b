#pragma once
// The application's task runtime: a multi-threaded io_context on which every task
// runs on a strand of its own.
// <cstddef> before asio: asio's config reads libstdc++'s macros, and a file that
// saw asio first would pick another aligned_new/aligned_delete pair than the rest.
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <thread>
#include <vector>

// g++ 12 mishandles temporaries with destructors inside a full expression that
// holds a co_await: a lambda capturing such values is destroyed twice
// (`co_await f([s] {...})`), and braced temporaries beside a co_await are freed
// wrongly (`g(co_await x, Options{...})`). Name them first:
// `auto fn = [s] {...}; co_await f(fn);`.

namespace larkostra::runtime {

using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // threads == 0 picks one per processor, at least two.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  // A fresh strand: the executor a new task runs on.
  Executor task_executor() { return asio::make_strand(io_); }

  // Starts `task` (a callable returning an awaitable) as a detached task. An
  // exception escaping a task is logged to standard error, never rethrown.
  template <class F>
  void spawn(F&& task) {
    asio::co_spawn(task_executor(), std::forward<F>(task), report_escape);
  }

  // Stops the threads (pending tasks are dropped) and joins them.
  void shutdown();

 private:
  static void report_escape(std::exception_ptr e);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_;
  std::vector<std::thread> threads_;
};

}  // namespace larkostra::runtime
