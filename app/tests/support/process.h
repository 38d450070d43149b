#pragma once
// Waiting for a child process of a test to die.
#include "eventually.h"

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace larkostra::testing {

// Waits for a process to be dead or only waiting to be reaped.
inline bool process_gone(pid_t pid) {
  return eventually([pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return !stat || close == std::string::npos || text.substr(close + 2, 1) == "Z";
  });
}

}  // namespace larkostra::testing
