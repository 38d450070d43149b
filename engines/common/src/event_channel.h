// Standard output of an engine program carries its event lines and nothing
// else. The libraries an engine links can write there too (a warning printed
// with printf or std::cout, ggml's backtrace from the debugger it starts on a
// crash); this keeps them off the channel the application reads.
#pragma once

#include <cstdio>

// Moves the channel that standard output is open on to a descriptor of its
// own (closed on exec) and returns a stream on it for the event lines; from
// then on descriptor 1, and so everything else written to standard output,
// goes to standard error (or to nothing when standard error is not open).
// Null when standard output was not open: there is no channel, and
// descriptor 1 is taken all the same, so that no file opened later gets it.
// Call it once, first thing, before anything uses standard output.
FILE* take_stdout_for_events();
