// The snake the VAE's CPU path runs on its activations, x + inv_beta *
// sin^2(alpha * x) per channel, in one form per instruction set: rows
// [r0, r1) of dense [rows][C] activations, alpha and inv_beta of C values.
// The caller picks the form the CPU runs (vae_cpu.cpp); every form gives the
// same single-precision values, the BF16 form rounds them to bfloat16.
#pragma once

#include <cstdint>

#include "simd_util.h"

#define AVX512_BF16_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16,fma")))

void vae_snake_rows_scalar(const float* x, float* y, const float* a, const float* ib, int64_t r0, int64_t r1,
                           int64_t C);
AVX2_TARGET void vae_snake_rows_avx2(const float* x, float* y, const float* a, const float* ib, int64_t r0, int64_t r1,
                                     int64_t C);
AVX512_TARGET void vae_snake_rows_avx512(const float* x, float* y, const float* a, const float* ib, int64_t r0,
                                         int64_t r1, int64_t C);
AVX512_BF16_TARGET void vae_snake_rows_bf16(const float* x, uint16_t* y, const float* a, const float* ib, int64_t r0,
                                            int64_t r1, int64_t C);
