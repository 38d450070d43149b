#include <csignal>
#include <cstdio>

#include "event_channel.h"
#include "loop.h"
#include "protocol.h"

int main() {
    // Nothing but the event lines reaches standard output: what the libraries
    // write there (onnxruntime's warnings, say) goes to standard error.
    set_event_output(take_stdout_for_events());
    // Writing to a closed standard output must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The loop reaps the child that holds the engine itself, so its process
    // id stays its own until then (an ignored SIGCHLD would reap it unseen).
    std::signal(SIGCHLD, SIG_DFL);
    run_voice_requests();
    std::fflush(stdout);
    return 0;
}
