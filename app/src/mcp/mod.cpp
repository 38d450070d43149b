#include "mcp/mod.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace larkostra::mcp {

void serve_stdio(App& app) {
  std::fprintf(stderr, "larkostra: the assistant server is not part of this build yet\n");
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  app.shell().request_exit(0);
}

}  // namespace larkostra::mcp
