// larkostra-music: reads one JSON request line from standard input, answers
// with JSON event lines on standard output and ends with the exit status.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "event_channel.h"
#include "ggml.h"
#include "ggml_log.h"
#include "host.h"
#include "out_of_memory.h"

int main() {
    // Nothing but the event lines reaches standard output, whatever ends the
    // process: ggml's aborts end it as the stages' fatal conditions do, and
    // whatever a library writes to standard output goes to standard error.
    set_event_stream(take_stdout_for_events());
    ggml_set_abort_callback(engine_ggml_abort);
    std::string line;
    const bool held = unless_out_of_memory(
        [&] {
            for (int c; (c = std::getchar()) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
            return true;
        },
        [](const char*) { return false; });
    int status = 1;
    if (held) {
        status = run(line);
    } else {
        std::fprintf(stderr, "[Host] ERROR: the request line does not fit in memory\n");
        fail("request");
    }
    flush_events();
    // Nothing is torn down: the models and backends go with the process.
    std::_Exit(status);
}
