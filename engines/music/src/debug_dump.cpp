/*
 * Writes named float arrays with their dimensions to files in a chosen folder and logs the shape
 * and first values. A failed write is only logged, so the caller goes on.
 */
#include "debug_dump.h"

#include <cstdio>
#include <cstring>

void debug_dumper_init(DebugDumper* d, const char* dir) {
    // Clears the whole field, so disabling leaves an empty folder name.
    std::memset(d->dir, 0, sizeof d->dir);
    d->enabled = dir != nullptr && dir[0] != '\0';
    if (d->enabled) std::snprintf(d->dir, sizeof d->dir, "%s", dir);
}

void debug_dump(const DebugDumper* dumper, const char* name, const float* data, const int32_t* dims, int32_t ndims) {
    if (!dumper || !dumper->enabled) return;
    char path[1024];
    std::snprintf(path, sizeof path, "%s/%s.bin", dumper->dir, name);
    FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::fprintf(stderr, "[Debug] Cannot write %s\n", path);
        return;
    }
    // The engine only runs on little-endian hosts, so values are written as they lie in memory.
    int64_t count = 1;
    // The count starts at 1, so ndims = 0 writes one value; a dimension of 0 leaves only the
    // header.
    for (int32_t i = 0; i < ndims; i++) count *= dims[i];
    bool ok = std::fwrite(&ndims, sizeof ndims, 1, f) == 1;
    if (ndims > 0) ok = ok && std::fwrite(dims, sizeof *dims, (size_t)ndims, f) == (size_t)ndims;
    if (count > 0) ok = ok && std::fwrite(data, sizeof *data, (size_t)count, f) == (size_t)count;
    // fclose comes first in the condition so that it runs even after a failed write, and it
    // reports errors of the buffered data.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "[Debug] Cannot write %s\n", path);
        return;
    }
    std::fprintf(stderr, "[Debug] %s: [", name);
    for (int32_t i = 0; i < ndims; i++) std::fprintf(stderr, "%s%d", i == 0 ? "" : ", ", dims[i]);
    std::fprintf(stderr, "] first4:");
    for (int64_t i = 0; i < count && i < 4; i++) std::fprintf(stderr, " %.6f", data[i]);
    std::fprintf(stderr, "\n");
}
