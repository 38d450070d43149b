#include "ggml_log.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "fatal.h"

namespace {
char g_last[256];  // first 255 bytes of the last printed text
int g_count = 0;   // times that text has appeared in a row
}  // namespace

void acestep_ggml_log(enum ggml_log_level, const char* text, void*) {
    if (!text) return;
    // A text longer than 255 bytes never equals its shortened copy.
    if (g_count >= 1 && std::strcmp(text, g_last) == 0) {
        if (g_count < INT_MAX) g_count++;
        return;
    }
    if (g_count > 1) std::fprintf(stderr, "[Dedup] Previous line repeated %d times total\n", g_count);
    std::fputs(text, stderr);
    std::strncpy(g_last, text, sizeof g_last - 1);
    g_last[sizeof g_last - 1] = '\0';
    g_count = 1;
    std::fflush(stderr);
}

void acestep_ggml_log_install() {
    g_last[0] = '\0';
    g_count = 0;
    ggml_log_set(acestep_ggml_log, nullptr);
}

void engine_ggml_abort(const char* message) {
    std::fprintf(stderr, "%s\n", message ? message : "");
    engine_fatal_exit();
}
