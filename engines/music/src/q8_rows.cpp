#include "q8_rows.h"

#include <algorithm>
#include <cstdint>

#include "q8_quant.h"

namespace {

using Block = Q8Block;

constexpr int64_t MAX_K = 8192;  // activations are quantized on the stack
constexpr int PREFETCH = 4096;   // bytes ahead in the weight stream
// Rows per turn: the workers take turns at chunks of this size at most, which
// keeps their reads close together; smaller matrices get one chunk per worker.
constexpr int64_t CHUNK = 256;

// Rows [r0, r1) of the weights against R quantized columns. Per block and
// column: the integer dot product of the 32 pairs (|w| · sign(x, w) keeps the
// unsigned-by-signed multiply exact), then one multiply-add by the two scales,
// in the order ggml's own kernel adds them. One row at a time streams better
// here than interleaving two.
template <int R>
AVX2_TARGET void rows(const char* w, size_t wrow, int64_t r0, int64_t r1, int64_t nb, const Block* xq, const float* xd,
                      float* dst, size_t dcol) {
    const __m256i ones = _mm256_set1_epi16(1);
    for (int64_t r = r0; r < r1; ++r) {
        const Block* wr = reinterpret_cast<const Block*>(w + size_t(r) * wrow);
        __m256 acc[R];
#pragma GCC unroll 4
        for (int j = 0; j < R; ++j) acc[j] = _mm256_setzero_ps();
        for (int64_t b = 0; b < nb; ++b) {
            _mm_prefetch(reinterpret_cast<const char*>(wr + b) + PREFETCH, _MM_HINT_T0);
            const __m256i qw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr[b].qs));
            const __m256i uw = _mm256_sign_epi8(qw, qw);
            const float dw = _cvtsh_ss(wr[b].d);
#pragma GCC unroll 4
            for (int j = 0; j < R; ++j) {
                const __m256i qx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq[j * nb + b].qs));
                const __m256i p = _mm256_madd_epi16(_mm256_maddubs_epi16(uw, _mm256_sign_epi8(qx, qw)), ones);
                acc[j] = _mm256_fmadd_ps(_mm256_set1_ps(dw * xd[j * nb + b]), _mm256_cvtepi32_ps(p), acc[j]);
            }
        }
#pragma GCC unroll 4
        for (int j = 0; j < R; ++j) dst[size_t(j) * dcol + size_t(r)] = hsum8(acc[j]);
    }
}

// Each worker quantizes the few columns itself (a few microseconds) rather than
// wait at a barrier, then takes every nth chunk of rows.
void run(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const int64_t k = w->ne[0], n = w->ne[1], cols = x->ne[1], nb = k / 32;
    const int64_t chunk = std::min(CHUNK, ((n + nth - 1) / nth + 15) / 16 * 16);
    if (n <= chunk * ith) return;
    Block xq[Q8_ROWS_MAX_COLUMNS * (MAX_K / 32)];
    float xd[Q8_ROWS_MAX_COLUMNS * (MAX_K / 32)];
    for (int64_t j = 0; j < cols; ++j)
        q8_quantize_row(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + size_t(j) * x->nb[1]),
                        xq + j * nb, xd + j * nb, nb);
    const char* wd = static_cast<const char*>(w->data);
    float* out = static_cast<float*>(dst->data);
    const size_t dcol = dst->nb[1] / sizeof(float);
    for (int64_t r0 = chunk * ith; r0 < n; r0 += chunk * nth) {
        const int64_t r1 = std::min(n, r0 + chunk);
        switch (cols) {
            case 1:
                rows<1>(wd, w->nb[1], r0, r1, nb, xq, xd, out, dcol);
                break;
            case 2:
                rows<2>(wd, w->nb[1], r0, r1, nb, xq, xd, out, dcol);
                break;
            case 3:
                rows<3>(wd, w->nb[1], r0, r1, nb, xq, xd, out, dcol);
                break;
            default:
                rows<4>(wd, w->nb[1], r0, r1, nb, xq, xd, out, dcol);
                break;
        }
    }
}

}  // namespace

bool q8_rows_supported() {
    return avx2_kernels_supported();
}

bool q8_rows_fits(const ggml_tensor* w, const ggml_tensor* x) {
    return w->type == GGML_TYPE_Q8_0 && x->type == GGML_TYPE_F32 && w->ne[2] == 1 && w->ne[3] == 1 && x->ne[2] == 1 &&
           x->ne[3] == 1 && ggml_is_contiguous(w) && ggml_is_contiguous(x) && x->ne[0] == w->ne[0] &&
           w->ne[0] % 32 == 0 && w->ne[0] <= MAX_K && x->ne[1] >= 1 && x->ne[1] <= Q8_ROWS_MAX_COLUMNS &&
           q8_rows_supported();
}

ggml_tensor* q8_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    ggml_tensor* args[2] = {w, x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], 1, 1, args, 2, run, GGML_N_TASKS_MAX, nullptr);
}
