// ggml's log lines go to standard error, with runs of one repeated text
// folded into a single count line.
#pragma once

#include "ggml.h"

void acestep_ggml_log(enum ggml_log_level level, const char* text, void* user);

// Installs acestep_ggml_log as ggml's log callback; its repeat memory starts
// empty again (a pending count is dropped, not printed).
void acestep_ggml_log_install();
