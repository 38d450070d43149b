// A value or an error: an area's code from its fixed set, or, where an area has
// no such set, the text that says what went wrong.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

template <class E>
struct Err {
  E code;
};
template <class E>
Err<E> err(E code) {
  return Err<E>{std::move(code)};
}

struct Unit {};
// What a Result<Unit, E> holds on success: `return ok();`.
constexpr Unit ok() {
  return {};
}

template <class T, class E>
class Result {
 public:
  Result() = default;  // holds a default value; for frameworks that need one
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // An error of a type E is made from (err("text") for a text error).
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Err<G> e)
      : v_(std::in_place_index<1>, std::move(e.code)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const& { return std::get<1>(v_); }
  E error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};
