#pragma once
// Waiting for a child process of a test to die.
#include "eventually.h"

#include <sys/types.h>

#include <fstream>
#include <string>

namespace larkostra::testing {

// Waits for a process to be dead or only waiting to be reaped.
inline bool process_gone(pid_t pid) {
  return eventually([pid] {
    // A process that ends between the open and the read fails the read with
    // ESRCH; getline turns that into a failed stream instead of a throw.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    return !stat || close == std::string::npos || text.substr(close + 2, 1) == "Z";
  });
}

}  // namespace larkostra::testing
