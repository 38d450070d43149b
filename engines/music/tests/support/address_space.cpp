/*
 * Reads the process's present virtual size from Linux's /proc and moves the soft address-space
 * limit relative to it, leaving the hard limit as found.
 */
#include "address_space.h"

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace fixture {

void cap_address_space(size_t room) {
    rlimit lim{};
    getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = lim.rlim_max;
    if (room) {
        std::ifstream status("/proc/self/status");
        size_t kib = 0;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) kib = std::stoul(line.substr(7));
        lim.rlim_cur = kib * 1024 + room;
    }
    setrlimit(RLIMIT_AS, &lim);
}

}  // namespace fixture
