/*
 * Runs a callable on a pthread of chosen stack size, and ends the process at once after a fatal
 * error.
 */
#include "runtime/thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/child.h"

namespace larkostra::runtime {

int run_thread(std::size_t stack, bool detach, std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  if (detach) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The callable lives on the heap because a detached thread outlasts this call; the thread
  // deletes it, or this function does when no thread was created.
  auto* job = new std::function<void()>(std::move(f));
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* fn = static_cast<std::function<void()>*>(p);
        (*fn)();
        delete fn;
        return nullptr;
      },
      job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete job;
    return rc;
  }
  if (!detach) pthread_join(t, nullptr);
  return 0;
}

[[noreturn]] void fatal(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  kill_children_for_exit();
  // _Exit flushes no stdio buffers.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace larkostra::runtime
