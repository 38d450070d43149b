// A parent for tests to kill: starts the program named by its arguments as the
// application starts an engine, writes the child's process id on a line of its
// own and waits until it is killed.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/child.h"
#include "runtime/runtime.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: spawning_parent PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  larkostra::runtime::Runtime rt(1);
  larkostra::runtime::SpawnOptions opts{
      argv[1], std::vector<std::string>(argv + 2, argv + argc), {}};
  auto child = larkostra::runtime::spawn_child(rt.io().get_executor(), opts);
  if (!child) {
    std::fprintf(stderr, "spawning_parent: %s\n", child.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) pause();
}
