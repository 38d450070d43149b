#pragma once
// Waits from a test's own thread until a condition holds. The limit only
// guards against a hang: it is far beyond what a loaded machine needs, so the
// condition decides the test, never the time it took.
#include <chrono>
#include <thread>

namespace larkostra::testing {

inline constexpr std::chrono::seconds hang_guard{120};

template <class F>
bool eventually(F&& condition, std::chrono::steady_clock::duration limit = hang_guard) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace larkostra::testing
