// Repeatable pseudo-random test values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// n values in [-1, 1) from a linear congruential generator started at seed.
inline std::vector<float> lcg_floats(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (float& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f;
    }
    return v;
}
