// Q8_0 weights times a few activation columns on the CPU, for decode steps.
// ggml's own product handles each column apart (one column) or in 4 × 2 tiles
// that are bound by arithmetic on AVX2 without VNNI; this one reads every
// weight block once for all columns and keeps the arithmetic below the cost of
// streaming the weights. Same quantization of the activations and the same
// integer block sums as ggml's; only the float summation order differs.
#pragma once

#include "ggml.h"

constexpr int Q8_ROWS_MAX_COLUMNS = 4;

// True when this CPU runs the kernel (AVX2, FMA and F16C).
bool q8_rows_supported();

// True when q8_rows can stand for ggml_mul_mat(w, x): w a contiguous 2-D Q8_0
// matrix, x contiguous F32 with 1..Q8_ROWS_MAX_COLUMNS columns, a supported CPU.
bool q8_rows_fits(const ggml_tensor* w, const ggml_tensor* x);

// w [k, n] × x [k, m] → [n, m] F32, as ggml_mul_mat; a custom operation that
// only the CPU backend runs. Callers check q8_rows_fits first.
ggml_tensor* q8_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);
