/*
 * Computes one decode step of attention as a custom ggml node. step_attention_fits has to be asked
 * first, because neither step_attention nor the kernels check shapes or CPU features.
 * step_attention builds the node, and ggml's workers later enter through run, each taking a share
 * of the (key/value head, row) pairs. For each pair, attend scores the open positions, turns the
 * scores into weights and sums the values. Workers share only inputs and write disjoint parts of
 * the output, so there is no locking.
 */
#include "step_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fatal.h"
#include "out_of_memory.h"
#include "simd_util.h"

namespace {

// Sizes the stack array of queries in attend; step_attention_fits turns larger widths away.
constexpr int64_t MAX_D = 256;

// To half precision and back, which keeps only what a half can hold: 0.1 becomes about 0.0999756.
AVX2_TARGET inline float half_round(float x) {
    return _cvtsh_ss(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}

AVX2_TARGET inline float half_value(uint16_t h) {
    return _cvtsh_ss(h);
}

AVX2_TARGET inline __m256 load_half8(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// acc[g] = the 8-wide partial sums of halves h[0, n) times f[g][0, n); n a multiple of 8.
template <int G>
AVX2_TARGET inline void dot_halves(const uint16_t* h, const float* const* f, int64_t n, __m256* acc) {
#pragma GCC unroll 8
    for (int64_t g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
    for (int64_t i = 0; i < n; i += 8) {
        const __m256 x = load_half8(h + i);
#pragma GCC unroll 8
        for (int64_t g = 0; g < G; ++g) acc[g] = _mm256_fmadd_ps(x, _mm256_loadu_ps(f[g] + i), acc[g]);
    }
}

// One (key/value head, row) pair: its G query heads against the positions the
// mask leaves open.
template <int G>
AVX2_TARGET void attend(const ggml_tensor* dst, int64_t h, int64_t r, float scale, std::vector<float>& scratch) {
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* vt = dst->src[2];
    const ggml_tensor* mask = dst->src[3];
    const int64_t D = q->ne[0], P = k->ne[1];

    const uint16_t* mrow = reinterpret_cast<const uint16_t*>(static_cast<const char*>(mask->data) + r * mask->nb[3]);
    int64_t end = 0;  // one past the last open position
    // Scanning from the back lets everything after the last open position be skipped: with 8
    // positions and only 0 to 4 open, end is 5.
    for (int64_t p = P; p > 0; --p) {
        const float mv = half_value(mrow[p - 1]);
        if (!(std::isinf(mv) && mv < 0)) {
            end = p;
            break;
        }
    }
    // One row of end scores per query head; the minimum of 1 keeps the buffer non-empty when
    // nothing is open.
    scratch.resize(size_t(G * std::max<int64_t>(end, 1)));

    // Queries in half precision, as the product with the half-precision keys rounds them.
    alignas(32) float qh[G][MAX_D];
    for (int64_t g = 0; g < G; ++g) {
        const float* qs =
            reinterpret_cast<const float*>(static_cast<const char*>(q->data) + (h * G + g) * q->nb[2] + r * q->nb[3]);
        for (int64_t d = 0; d < D; ++d) qh[g][d] = half_round(qs[d]);
    }

    const float* qrows[G];
    for (int64_t g = 0; g < G; ++g) qrows[g] = qh[g];

    // Scores, then the soft-max of each head (a double sum, as ggml's).
    float* sc = scratch.data();
    float mx[G];
    for (int64_t g = 0; g < G; ++g) mx[g] = -INFINITY;
    const char* kbase = static_cast<const char*>(k->data) + h * k->nb[2] + r * k->nb[3];
    for (int64_t p = 0; p < end; ++p) {
        const float mv = half_value(mrow[p]);
        // A closed position before end still needs an entry, because the soft-max below walks the
        // row without looking at the mask.
        if (std::isinf(mv) && mv < 0) {
            for (int64_t g = 0; g < G; ++g) sc[g * end + p] = -INFINITY;
            continue;
        }
        __m256 acc[G];
        dot_halves<G>(reinterpret_cast<const uint16_t*>(kbase + p * k->nb[1]), qrows, D, acc);
        for (int64_t g = 0; g < G; ++g) {
            const float s = hsum8(acc[g]) * scale + mv;
            sc[g * end + p] = s;
            mx[g] = std::max(mx[g], s);
        }
    }
    for (int64_t g = 0; g < G; ++g) {
        float* row = sc + g * end;
        double sum = 0;
        for (int64_t p = 0; p < end; ++p) {
            // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow: scores
            // 100 and 99 give 1 and 0.368, then weights of about 0.731 and 0.269.
            const float e = row[p] == -INFINITY ? 0.0f : std::exp(row[p] - mx[g]);
            row[p] = e;
            sum += e;
        }
        const float inv = sum > 0 ? float(1.0 / sum) : 0.0f;
        for (int64_t p = 0; p < end; ++p) row[p] = half_round(row[p] * inv);  // the weights' product rounds them
    }

    // Weighted sum over positions: rows of the transposed V are positions. With
    // nothing open every sum is empty and the output zeros.
    const char* vbase = static_cast<const char*>(vt->data) + h * vt->nb[2] + r * vt->nb[3];
    // The vector sum takes whole groups of eight, the scalar loop the rest: for end = 13,
    // positions 0 to 7 and then 8 to 12.
    const int64_t end8 = end / 8 * 8;
    const float* weights[G];
    for (int64_t g = 0; g < G; ++g) weights[g] = sc + g * end;
    // Row d of V holds dimension d for all positions, so each output element is one dot product
    // with a head's weights.
    for (int64_t d = 0; d < D; ++d) {
        const uint16_t* vp = reinterpret_cast<const uint16_t*>(vbase + d * vt->nb[1]);
        __m256 acc[G];
        dot_halves<G>(vp, weights, end8, acc);
        for (int64_t g = 0; g < G; ++g) {
            float s = hsum8(acc[g]);
            for (int64_t p = end8; p < end; ++p) s += half_value(vp[p]) * sc[g * end + p];
            float* out =
                reinterpret_cast<float*>(static_cast<char*>(dst->data) + (h * G + g) * dst->nb[2] + r * dst->nb[3]);
            out[d] = s;
        }
    }
}

// Pairs are numbered head first and worker ith takes every nth one: with 4 heads, 2 rows and 3
// workers, worker 1 gets pairs 1, 4 and 7, where 4 is head 0 of row 1. The scratch buffer is local
// to the call and reused between its pairs.
void attend_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
    float scale;
    const uint32_t bits = uint32_t(reinterpret_cast<uintptr_t>(userdata));
    std::memcpy(&scale, &bits, sizeof scale);
    const int64_t NKV = dst->src[1]->ne[2], R = dst->src[0]->ne[3], G = dst->src[0]->ne[2] / NKV;
    std::vector<float> scratch;
    for (int64_t i = ith; i < NKV * R; i += nth) {
        switch (G) {
            case 1:
                attend<1>(dst, i % NKV, i / NKV, scale, scratch);
                break;
            case 2:
                attend<2>(dst, i % NKV, i / NKV, scale, scratch);
                break;
            case 4:
                attend<4>(dst, i % NKV, i / NKV, scale, scratch);
                break;
            default:
                attend<8>(dst, i % NKV, i / NKV, scale, scratch);
                break;
        }
    }
}

// On ggml's worker threads, where neither an exception nor a failure can be
// carried back: memory that runs out for the scores ends the process as a
// graph's fatal conditions do.
void run(ggml_tensor* dst, int ith, int nth, void* userdata) {
    unless_out_of_memory([&] { attend_rows(dst, ith, nth, userdata); },
                         [](const char* what) {
                             std::fprintf(stderr, "[LM-Attention] FATAL: out of memory for the attention scores (%s)\n",
                                          what);
                             engine_fatal_exit();
                         });
}

// Has to match the cases in attend_rows, whose default branch runs whatever is left as a group of
// 8.
bool grouping_ok(int64_t g) {
    return g == 1 || g == 2 || g == 4 || g == 8;
}

}  // namespace

bool step_attention_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* vt, const ggml_tensor* mask) {
    const int64_t D = q->ne[0], P = k->ne[1], R = q->ne[3];
    // dot_halves has no tail loop, hence D % 8 == 0, and loads adjacent halves, hence the element
    // strides of 2. Rows of k and vt may be spaced apart, since attend steps by nb[1]. The null
    // test on mask must come before its fields are read.
    return avx2_kernels_supported() && q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F16 &&
           vt->type == GGML_TYPE_F16 && mask && mask->type == GGML_TYPE_F16 && ggml_is_contiguous(q) && q->ne[1] == 1 &&
           D % 8 == 0 && D <= MAX_D && k->ne[0] == D && k->nb[0] == 2 && vt->nb[0] == 2 && vt->ne[0] == P &&
           vt->ne[1] == D && vt->ne[2] == k->ne[2] && k->ne[3] == R && vt->ne[3] == R && q->ne[2] % k->ne[2] == 0 &&
           grouping_ok(q->ne[2] / k->ne[2]) && mask->ne[0] == P && mask->ne[1] == 1 && mask->ne[2] == 1 &&
           mask->ne[3] == R && mask->nb[0] == 2;
}

// The scale's bits travel inside the user-data pointer, so no storage has to stay alive until the
// graph runs. The order of args fixes the src indices that attend reads.
ggml_tensor* step_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* vt, ggml_tensor* mask,
                            float scale) {
    uint32_t bits;
    std::memcpy(&bits, &scale, sizeof bits);
    ggml_tensor* args[4] = {q, k, vt, mask};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], 1, q->ne[2], q->ne[3], args, 4, run, GGML_N_TASKS_MAX,
                          reinterpret_cast<void*>(uintptr_t(bits)));
}
