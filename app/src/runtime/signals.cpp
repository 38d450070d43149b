/*
 * Makes writes to a broken pipe return an error, and registers the exit-time killing of children
 * just once.
 */
#include "runtime/signals.h"

#include "runtime/child.h"

#include <csignal>
#include <cstdlib>

namespace larkostra::runtime {

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(kill_children_for_exit);
  }
}

}  // namespace larkostra::runtime
