#include <csignal>
#include <cstdio>

#include "loop.h"

int main() {
    // Writing to a closed standard output must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    run_voice_requests();
    std::fflush(stdout);
    return 0;
}
