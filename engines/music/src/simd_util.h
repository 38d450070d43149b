// Shared by the hand-written CPU kernels: the instruction sets they are built
// for (chosen at run time, the rest of the program stays generic x86-64) and
// the horizontal sum they end with.
#pragma once

#include <cpuid.h>
#include <immintrin.h>

#define AVX2_TARGET __attribute__((target("avx2,fma,f16c")))
#define AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,fma")))
#define AVX512_VNNI_TARGET __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni")))

// Whether this CPU has F16C, from CPUID leaf 1 (not every compiler's
// __builtin_cpu_supports knows the feature's name).
inline bool cpu_has_f16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}

// Whether this CPU runs code built for AVX2_TARGET.
inline bool avx2_kernels_supported() {
    static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpu_has_f16c();
    return ok;
}

// Whether this CPU runs code built for AVX512_TARGET.
inline bool avx512_kernels_supported() {
    static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma");
    return ok;
}

// Whether this CPU runs code built for AVX512_VNNI_TARGET.
inline bool avx512_vnni_kernels_supported() {
    static const bool ok =
        avx2_kernels_supported() && avx512_kernels_supported() && __builtin_cpu_supports("avx512vnni");
    return ok;
}

// The eight lanes added in the order ggml's kernels add them.
AVX2_TARGET inline float hsum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}
