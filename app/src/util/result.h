// A value or an error code of an area's fixed set.
#pragma once

#include <utility>
#include <variant>

template <class E>
struct Err {
  E code;
};
template <class E>
Err<E> err(E code) {
  return Err<E>{code};
}

struct Unit {};

template <class T, class E>
class Result {
 public:
  Result() = default;  // holds a default value; for frameworks that need one
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err<E> e) : v_(std::in_place_index<1>, e.code) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};
