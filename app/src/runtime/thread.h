#pragma once
// Threads of a chosen stack size, and the way out when the process cannot go on.
#include <cstddef>
#include <functional>
#include <string>

namespace larkostra::runtime {

// Runs `f` on a new thread with a stack of `stack` bytes; `detach` leaves it
// running, else the caller waits for it. Answers the error of pthread_create.
int run_thread(std::size_t stack, bool detach, std::function<void()> f);

// Prints `line` and stops the process at once: runtime threads may still be
// running, so the static destructors are skipped, as on the normal way out.
[[noreturn]] void fatal(const std::string& line);

}  // namespace larkostra::runtime
