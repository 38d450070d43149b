#pragma once
// The blocking-work pool: file and audio work runs there, its caller awaits the
// result without holding up the runtime's threads.
// <cstddef> before asio: asio's config reads libstdc++'s macros, and a file that
// saw asio first would pick another aligned_new/aligned_delete pair than the rest.
#include <cstddef>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace larkostra::runtime {

// The process's pool. It lives until the process ends (never joined, so work still
// running at exit cannot hold the exit up).
asio::thread_pool& blocking_pool();

// Counts, per io_context, the pool jobs that will still post a completion into it
// or drop their hold on its work count. The context must not be destroyed before
// they are done: its owner waits with `wait_idle` after stopping its threads.
class BlockingWork : public asio::execution_context::service {
 public:
  using key_type = BlockingWork;
  static inline asio::execution_context::id id;
  explicit BlockingWork(asio::execution_context& ctx) : service(ctx) {}

  void begin();
  void end();
  void wait_idle();

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t active_ = 0;
};

namespace detail {
template <class R>
struct BlockingResult {
  std::optional<R> value;
  std::exception_ptr error;
  template <class F>
  void run(F& f) {
    try {
      value.emplace(f());
    } catch (...) {
      error = std::current_exception();
    }
  }
  R take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};
template <>
struct BlockingResult<void> {
  std::exception_ptr error;
  template <class F>
  void run(F& f) {
    try {
      f();
    } catch (...) {
      error = std::current_exception();
    }
  }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};
}  // namespace detail

namespace detail {
// Runs `f` where `launch` puts it (given a job to call once) and resumes the
// caller on its own executor with the result.
template <class F, class Launch>
asio::awaitable<std::invoke_result_t<F&>> run_elsewhere(F f, Launch launch) {
  using R = std::invoke_result_t<F&>;
  detail::BlockingResult<R> result;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        auto* flight =
            &asio::use_service<BlockingWork>(asio::query(work, asio::execution::context));
        flight->begin();
        launch([&, handler = std::move(handler), work, flight]() mutable {
          result.run(f);
          {
            // Posting still touches the context after the caller can see the
            // result, and so does dropping the tracked executor.
            auto ex = std::move(work);
            asio::post(ex, std::move(handler));
          }
          flight->end();
        });
      },
      asio::use_awaitable);
  co_return result.take();
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking_in_pool(F f) {
  return run_elsewhere(std::move(f), [](auto job) { asio::post(blocking_pool(), std::move(job)); });
}

// g++ 12 destroys twice a temporary lambda with non-trivial captures inside a
// co_await expression; refuse those at compile time (name the lambda first).
template <class F>
constexpr bool safe_in_co_await =
    std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>;
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller with its result (or its
// exception). The work itself cannot be cancelled; a cancelled caller still waits.
template <class F>
auto run_blocking(F&& f) {
  static_assert(detail::safe_in_co_await<F>,
                "name a lambda with non-trivial captures before co_await (g++ 12 destroys such "
                "temporaries twice)");
  return detail::run_blocking_in_pool(std::decay_t<F>(std::forward<F>(f)));
}

}  // namespace larkostra::runtime
