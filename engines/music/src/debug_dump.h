// Optional tensor dumps of the synthesis stages, for inspection. Written only
// when the synthesis parameters name a dump folder.
#pragma once

#include <cstdint>

struct DebugDumper {
    char dir[512] = {0};
    bool enabled = false;
};

// Sets the folder (at most 511 characters kept); null or empty disables.
void debug_dumper_init(DebugDumper* d, const char* dir);

// File "<dir>/<name>.bin": int32 ndims, ndims int32 dimensions, then the
// float32 values (their count is the product of the dimensions), little-endian.
void debug_dump(const DebugDumper* dumper, const char* name, const float* data, const int32_t* dims, int32_t ndims);
