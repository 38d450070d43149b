#include "runtime/child.h"
#include "shell/gtk_shell.h"
#include "startup.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  int status = larkostra::start_app(argc, argv, larkostra::shell::make_gtk_shell);
  larkostra::runtime::kill_children_for_exit();
  std::fflush(nullptr);
  // Runtime threads and the assistant thread are still alive: skip the static
  // destructors they could still be using.
  std::_Exit(status);
}
