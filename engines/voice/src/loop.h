// The engine's main loop: one final event per request line until input ends.
#pragma once

#include <string_view>

// Serves request lines from standard input; returns at end of input, on a
// failed read or on a line that is not UTF-8.
void run_voice_requests();

// Same loop over any readable descriptor (the tests feed a pipe).
void run_voice_requests_from(int fd);

bool is_valid_utf8(std::string_view bytes);
