#include "event_channel.h"

#include <fcntl.h>
#include <unistd.h>

FILE* take_stdout_for_events() {
    // What still goes to standard output arrives with the diagnostics, line by line.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    const int channel = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0 && null != STDOUT_FILENO) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    if (channel < 0) return nullptr;
    FILE* events = fdopen(channel, "w");
    if (!events) {
        // No stream can be made: the channel goes back where it was.
        dup2(channel, STDOUT_FILENO);
        close(channel);
        return stdout;
    }
    return events;
}
