#pragma once
// The assistant server: reads requests from standard input, answers them on
// standard output and runs each tool call as a task of its own.
#include "app.h"
#include "mcp/jobs.h"
#include "mcp/progress.h"
#include "mcp/protocol.h"

#include <memory>

namespace larkostra::mcp {

// Serves requests read from `in_fd` until the input ends, then stops writing and
// asks the application to exit with status 0. Calls still running are
// abandoned and write nothing. `timing` paces the progress notifications of
// calls that ask for them.
void serve(App& app, int in_fd, std::shared_ptr<ReplyWriter> out, std::shared_ptr<const Jobs> jobs,
           ProgressTiming timing = {});

// `serve` over standard input and output with this build's jobs. From here on
// only replies reach standard output: the process's descriptor 1 is pointed at
// standard error, so a stray write elsewhere cannot break the protocol.
void serve_stdio(App& app);

// The body of the server thread.
void mcp_thread_main(App& app);

}  // namespace larkostra::mcp
