// ggml's log lines go to standard error, with runs of one repeated text
// folded into a single count line; so does the message of an abort.
#pragma once

#include "ggml.h"

void acestep_ggml_log(enum ggml_log_level level, const char* text, void* user);

// Installs acestep_ggml_log as ggml's log callback; its repeat memory starts
// empty again (a pending count is dropped, not printed).
void acestep_ggml_log_install();

// ggml's abort callback for the program: the message (file, line and what
// failed) on standard error, then the end of the process with status 1, as
// for every other fatal condition of a stage. ggml's own report would add a
// backtrace from a debugger it starts, and end by a signal.
void engine_ggml_abort(const char* message);
