#pragma once
// How a command answers with an area's result: its value written for the page,
// or a rejection with the area's bare code.
#include <string>
#include <type_traits>
#include <utility>

#include "bridge/command.h"
#include "takes.h"
#include "util/pool_job.h"
#include "util/result.h"

namespace larkostra::bridge {

// The area's `error_name` is found beside its set of codes.
template <class E>
Reply reject(E code) {
  return Reply::reject(std::string(error_name(code)));
}

template <class T, class E, class ToReply>
Reply answer(const Result<T, E>& r, ToReply to_reply) {
  return r ? to_reply(r.value()) : reject(r.error());
}

// The answer of speaking, composing and mixing.
template <class E>
Reply generation_reply(const Result<takes::GenerationResult, E>& r) {
  return answer(r, [](const takes::GenerationResult& g) {
    return Reply::json(takes::generation_result_json(g));
  });
}

inline Reply null_reply(const Unit&) {
  return Reply::null();
}

// Store work runs on the blocking pool, so a held lock file never stalls the
// runtime's threads; a job that ends abnormally answers the area's "storage".
template <class F>
auto store_job(F f) {
  using E = decltype(std::declval<std::invoke_result_t<F&>>().error());
  return pool_job(std::move(f), E::storage);
}

}  // namespace larkostra::bridge
