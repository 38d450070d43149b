// A store job on the blocking pool whose abnormal end becomes an area's code.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/blocking.h"
#include "util/result.h"

namespace larkostra {

// `f` answers a Result<T, E>; an exception out of it answers `failure`. Jobs
// should capture by reference only: g++ 12 destroys a lambda temporary with
// non-trivial captures twice inside a co_await expression.
template <class F, class E>
asio::awaitable<std::invoke_result_t<F&>> pool_job(F f, E failure) {
  try {
    co_return co_await runtime::run_blocking(std::move(f));
  } catch (...) {
    co_return err(failure);
  }
}

}  // namespace larkostra
