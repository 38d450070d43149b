#pragma once
// The error of an outcome that carries no value, for checks that compare it
// with one expected error or with none.
#include "util/result.h"

#include <optional>

namespace larkostra::testing {

template <class E>
std::optional<E> failure(const Result<Unit, E>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

}  // namespace larkostra::testing
