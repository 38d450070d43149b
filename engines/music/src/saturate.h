// Conversions of outside numbers to integers that clamp instead of invoking
// undefined behaviour: out-of-range values go to the nearest bound, NaN to 0.
#pragma once

#include <cstdint>
#include <limits>

template <typename Int>
inline Int saturate_from_double(double v) {
    static_assert(std::numeric_limits<Int>::is_signed, "signed integer target");
    // min is -2^(bits-1), exact as a double; max + 1 is its negation.
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double hi_excl = -lo;
    if (v != v) return 0;
    if (v <= lo) return std::numeric_limits<Int>::min();
    if (v >= hi_excl) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);  // truncates toward zero, in range
}

inline int32_t saturate_i32(double v) {
    return saturate_from_double<int32_t>(v);
}
inline int64_t saturate_i64(double v) {
    return saturate_from_double<int64_t>(v);
}

// Clamps a 64-bit value into the int32 range.
inline int32_t clamp_i32(int64_t v) {
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}
