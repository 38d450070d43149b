// ggml's Q8_0 block and its quantization of activations, shared by the
// hand-written Q8_0 kernels so that they see the very numbers ggml's own
// product sees.
#pragma once

#include <cstdint>

#include "simd_util.h"

struct Q8Block {
    uint16_t d;  // half-precision scale
    int8_t qs[32];
};
static_assert(sizeof(Q8Block) == 34, "the Q8_0 block layout");

// ggml's own Q8_0 quantization of 32 activations: nearest-even rounding of
// x · 127 / max|x| into qs; returns the scale max|x| / 127 in half precision.
AVX2_TARGET inline uint16_t q8_quantize_block(const float* x, int8_t* qs) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 v[4];
    __m256 mx = _mm256_setzero_ps();
    for (int k = 0; k < 4; ++k) {
        v[k] = _mm256_loadu_ps(x + 8 * k);
        mx = _mm256_max_ps(mx, _mm256_andnot_ps(sign, v[k]));
    }
    __m128 m4 = _mm_max_ps(_mm256_extractf128_ps(mx, 1), _mm256_castps256_ps128(mx));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float amax = _mm_cvtss_f32(m4);
    const __m256 mul = _mm256_set1_ps(amax != 0.0f ? 127.f / amax : 0.0f);
    __m256i q[4];
    for (int k = 0; k < 4; ++k)
        q[k] = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v[k], mul), _MM_FROUND_TO_NEAREST_INT));
    __m256i p = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    p = _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(qs), p);
    return _cvtss_sh(amax / 127.f, _MM_FROUND_TO_NEAREST_INT);
}

// A row of nb blocks in ggml's block layout; d gets the scales back as floats.
AVX2_TARGET inline void q8_quantize_row(const float* x, Q8Block* y, float* d, int64_t nb) {
    for (int64_t i = 0; i < nb; ++i) {
        y[i].d = q8_quantize_block(x + 32 * i, y[i].qs);
        d[i] = _cvtsh_ss(y[i].d);
    }
}
