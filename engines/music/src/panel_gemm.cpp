#include "panel_gemm.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ggml-backend.h"
#include "q8_quant.h"

#ifdef PANEL_GEMM_EMULATED
// The test build for CPUs without AVX-512: SIMDe's portable forms under the
// instructions' own names, in this file only (everything included above keeps
// the real ones). The kernels need AVX2 for the rest, as the native build.
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
#undef AVX512_VNNI_TARGET
#define AVX512_VNNI_TARGET AVX2_TARGET
#endif

namespace {

// A panel holds 16 rows, one per register lane; per 4 consecutive values of a
// row a lane takes 4 bytes, so one 64-byte register holds 4 values of each of
// the 16 rows.
//
// Q8_0, per 32-value block: the 16 half-precision scales, then 8 groups of 4
// codes of each row. Codes are stored plus 128, as the unsigned operand of the
// VNNI product; the activations' block sums undo the offset.
//
// Q4_K, per 256-value block: the 16 rows' block headers (d, dmin and the 12
// bytes of 6-bit scales and mins, as in the file), then for each pair of
// 32-value sub-blocks 8 groups of 4 code bytes of each row; a code byte holds
// the pair's two 4-bit codes of one position, low nibble first, as the file's
// do. Codes are unsigned already.
constexpr int64_t PANEL = 16;
constexpr size_t Q8_PANEL_BLOCK = 34 * PANEL;  // 32 bytes of scales + 512 of codes
constexpr size_t Q8_SCALES = 2 * PANEL;
constexpr size_t Q4K_ROW_BLOCK = 144;  // ggml's block_q4_K
constexpr size_t Q4K_HEADER = 16;      // d, dmin, 12 bytes of scales
constexpr size_t Q4K_PANEL_BLOCK = Q4K_ROW_BLOCK * PANEL;
constexpr size_t Q4K_HEADERS = Q4K_HEADER * PANEL;
// One pass of a kernel holds two panels against a few columns in registers.
constexpr int PANELS = 2;
constexpr int64_t ROW_STEP = PANELS * PANEL;
constexpr int Q8_TILE = 6;
constexpr int Q4K_TILE = 4;
// Columns per turn of a worker, whole passes of either kernel: their codes stay
// in the core's second-level cache while it runs them against one pair of
// panels.
constexpr int64_t CHUNK_COLUMNS = 72;
static_assert(CHUNK_COLUMNS % Q8_TILE == 0 && CHUNK_COLUMNS % Q4K_TILE == 0, "chunks of whole tiles");

// A quantized column: k codes, then per 32-value block the integer
// -128 · Σ codes (the offset the Q8_0 weights carry), its scale as a float, and
// scale · Σ codes as a float (what the Q4_K mins multiply).
size_t column_bytes(int64_t k) {
    return size_t(k) + 12 * size_t(k / 32);
}

AVX2_TARGET void quantize_column(const float* x, uint8_t* col, int64_t k) {
    const int64_t nb = k / 32;
    int8_t* qs = reinterpret_cast<int8_t*>(col);
    uint8_t* corr = col + k;
    uint8_t* d = col + k + 4 * nb;
    uint8_t* dsum = col + k + 8 * nb;
    const __m256i flip = _mm256_set1_epi8(char(0x80));
    for (int64_t b = 0; b < nb; ++b) {
        const float db = _cvtsh_ss(q8_quantize_block(x + 32 * b, qs + 32 * b));
        // Σ codes = Σ (codes + 128) - 32 · 128, the first from byte sums.
        const __m256i u = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * b)), flip);
        const __m256i s = _mm256_sad_epu8(u, _mm256_setzero_si256());
        const int32_t sum = int32_t(_mm256_extract_epi64(s, 0) + _mm256_extract_epi64(s, 1) +
                                    _mm256_extract_epi64(s, 2) + _mm256_extract_epi64(s, 3)) -
                            32 * 128;
        const int32_t c = -128 * sum;
        const float ds = db * float(sum);
        std::memcpy(corr + 4 * b, &c, 4);
        std::memcpy(d + 4 * b, &db, 4);
        std::memcpy(dsum + 4 * b, &ds, 4);
    }
}

void quantize_run(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t k = x->ne[0], m = ggml_nelements(x) / k;
    const size_t stride = size_t(dst->ne[0]);
    for (int64_t j = ith; j < m; j += nth)
        quantize_column(static_cast<const float*>(x->data) + j * k,
                        static_cast<uint8_t*>(dst->data) + size_t(j) * stride, k);
}

#ifdef PANEL_GEMM_EMULATED
// SIMDe has no 16-lane conversions from integers and half precision: lane by
// lane, with the same (exact) results.
inline __m512 to_float(__m512i v) {
    int32_t in[16];
    float out[16];
    _mm512_storeu_si512(in, v);
    for (int i = 0; i < 16; ++i) out[i] = float(in[i]);
    return _mm512_loadu_ps(out);
}
AVX2_TARGET inline __m512 half16(const uint8_t* p) {
    float out[16];
    for (int i = 0; i < 16; ++i) {
        uint16_t h;
        std::memcpy(&h, p + 2 * i, 2);
        out[i] = _cvtsh_ss(h);
    }
    return _mm512_loadu_ps(out);
}
#else
// The all-lanes forms through their zero-masked spelling: the same
// instructions, without the undefined pass-through that g++ 12 warns about.
AVX512_VNNI_TARGET inline __m512 to_float(__m512i v) {
    return _mm512_maskz_cvtepi32_ps(__mmask16(0xFFFF), v);
}
AVX512_VNNI_TARGET inline __m512 half16(const uint8_t* p) {
    return _mm512_maskz_cvtph_ps(__mmask16(0xFFFF), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
#endif
AVX512_VNNI_TARGET inline __m512i four_codes(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
}
inline float float_at(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// Q8_0: two panels (32 rows) against C columns over all nb blocks; the 32
// results of column j go to out[j · ldo ...].
template <int C>
AVX512_VNNI_TARGET void q8_tile(const uint8_t* w0, size_t panel_bytes, int64_t nb, const uint8_t* const* xc, int64_t k,
                                float* out, size_t ldo) {
    const uint8_t* w1 = w0 + panel_bytes;
    __m512 f0[C], f1[C];
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j) f1[j] = f0[j] = _mm512_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t* p0 = w0 + size_t(b) * Q8_PANEL_BLOCK;
        const uint8_t* p1 = w1 + size_t(b) * Q8_PANEL_BLOCK;
        __m512i a0[C], a1[C];
#pragma GCC unroll 8
        for (int j = 0; j < C; ++j) a1[j] = a0[j] = four_codes(xc[j] + k + 4 * b);
#pragma GCC unroll 8
        for (int s = 0; s < 8; ++s) {
            const __m512i q0 = _mm512_loadu_si512(p0 + Q8_SCALES + 64 * s);
            const __m512i q1 = _mm512_loadu_si512(p1 + Q8_SCALES + 64 * s);
#pragma GCC unroll 8
            for (int j = 0; j < C; ++j) {
                const __m512i xb = four_codes(xc[j] + 32 * b + 4 * s);
                a0[j] = _mm512_dpbusd_epi32(a0[j], q0, xb);
                a1[j] = _mm512_dpbusd_epi32(a1[j], q1, xb);
            }
        }
        const __m512 d0 = half16(p0), d1 = half16(p1);
#pragma GCC unroll 8
        for (int j = 0; j < C; ++j) {
            const __m512 s = _mm512_set1_ps(float_at(xc[j] + k + 4 * nb + 4 * b));
            f0[j] = _mm512_fmadd_ps(to_float(a0[j]), _mm512_mul_ps(d0, s), f0[j]);
            f1[j] = _mm512_fmadd_ps(to_float(a1[j]), _mm512_mul_ps(d1, s), f1[j]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j) {
        _mm512_storeu_ps(out + size_t(j) * ldo, f0[j]);
        _mm512_storeu_ps(out + size_t(j) * ldo + PANEL, f1[j]);
    }
}

// Q4_K: P panels (16 rows each, panel_bytes apart) against C columns over all
// nb256 blocks. sa and sb hold the panels' sub-block scales d·sc and mins
// dmin·m, 16 rows per sub-block, panel after panel.
template <int P, int C>
AVX512_VNNI_TARGET void q4k_tile(const uint8_t* w, size_t panel_bytes, int64_t nb256, const float* sa, const float* sb,
                                 const uint8_t* const* xc, int64_t k, float* out, size_t ldo) {
    const int64_t nb = k / 32, nsub = nb256 * 8;
    const __m512i low = _mm512_set1_epi8(0x0F);
    __m512 f[P][C];
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j)
#pragma GCC unroll 2
        for (int p = 0; p < P; ++p) f[p][j] = _mm512_setzero_ps();
    for (int64_t blk = 0; blk < nb256; ++blk) {
        const uint8_t* codes = w + size_t(blk) * Q4K_PANEL_BLOCK + Q4K_HEADERS;
        for (int pair = 0; pair < 4; ++pair) {
            __m512i lo[P][C], hi[P][C];
#pragma GCC unroll 8
            for (int j = 0; j < C; ++j)
#pragma GCC unroll 2
                for (int p = 0; p < P; ++p) hi[p][j] = lo[p][j] = _mm512_setzero_si512();
            const size_t x0 = size_t(blk) * 256 + 64 * pair;
#pragma GCC unroll 8
            for (int s = 0; s < 8; ++s) {
                __m512i l[P], h[P];
#pragma GCC unroll 2
                for (int p = 0; p < P; ++p) {
                    const __m512i raw = _mm512_loadu_si512(codes + size_t(p) * panel_bytes + 64 * (8 * pair + s));
                    l[p] = _mm512_and_si512(raw, low);
                    h[p] = _mm512_and_si512(_mm512_srli_epi16(raw, 4), low);
                }
#pragma GCC unroll 8
                for (int j = 0; j < C; ++j) {
                    const __m512i xl = four_codes(xc[j] + x0 + 4 * s), xh = four_codes(xc[j] + x0 + 32 + 4 * s);
#pragma GCC unroll 2
                    for (int p = 0; p < P; ++p) {
                        lo[p][j] = _mm512_dpbusd_epi32(lo[p][j], l[p], xl);
                        hi[p][j] = _mm512_dpbusd_epi32(hi[p][j], h[p], xh);
                    }
                }
            }
            const int64_t g = blk * 8 + 2 * pair;  // the pair's first sub-block
#pragma GCC unroll 8
            for (int j = 0; j < C; ++j) {
                const uint8_t* d = xc[j] + k + 4 * nb;
                const uint8_t* ds = xc[j] + k + 8 * nb;
                const __m512 d0 = _mm512_set1_ps(float_at(d + 4 * g)), d1 = _mm512_set1_ps(float_at(d + 4 * g + 4));
                const __m512 s0 = _mm512_set1_ps(float_at(ds + 4 * g)), s1 = _mm512_set1_ps(float_at(ds + 4 * g + 4));
#pragma GCC unroll 2
                for (int p = 0; p < P; ++p) {
                    const float* a = sa + (p * nsub + g) * PANEL;
                    const float* b = sb + (p * nsub + g) * PANEL;
                    __m512 acc = _mm512_fmadd_ps(to_float(lo[p][j]), _mm512_mul_ps(_mm512_loadu_ps(a), d0), f[p][j]);
                    acc = _mm512_fnmadd_ps(_mm512_loadu_ps(b), s0, acc);
                    acc = _mm512_fmadd_ps(to_float(hi[p][j]), _mm512_mul_ps(_mm512_loadu_ps(a + PANEL), d1), acc);
                    f[p][j] = _mm512_fnmadd_ps(_mm512_loadu_ps(b + PANEL), s1, acc);
                }
            }
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j)
#pragma GCC unroll 2
        for (int p = 0; p < P; ++p) _mm512_storeu_ps(out + size_t(j) * ldo + p * PANEL, f[p][j]);
}

// Q8_0 on AVX2 alone (no 512-bit registers, no VNNI), for 8 rows of a panel
// (half 0 or 1: rows 0-7 or 8-15) at a time; each lane takes the same 4
// values of its row as above. ggml's AVX2 product adds every block of a row
// into one sum; here a tile of columns keeps independent sums and each weight
// load serves all of them.
constexpr int Q8_TILE_AVX2 = 3;
constexpr int Q4K_TILE_AVX2 = 3;
constexpr int PREFETCH_BYTES = 4096;  // ahead in a panel's stream
static_assert(CHUNK_COLUMNS % Q8_TILE_AVX2 == 0 && CHUNK_COLUMNS % Q4K_TILE_AVX2 == 0, "chunks of whole tiles");

// Keeps a running sum in its register: without it g++ regroups the integer
// additions of a whole block into a tree, computing (and spilling to the
// stack) every product first.
AVX2_TARGET inline void keep(__m256i& v) {
    __asm__("" : "+x"(v));
}

AVX2_TARGET inline __m256i four_codes_avx2(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
}

// Q8_0: the codes go back to signed (the panels carry +128 for the VNNI
// product), and |w| · sign(x, w) keeps the unsigned-by-signed multiply exact,
// as ggml's AVX2 product does; no offset to undo then.
template <int C>
AVX2_TARGET void q8_half_avx2(const uint8_t* w, int half, int64_t nb, const uint8_t* const* xc, int64_t k, float* out,
                              size_t ldo) {
    const __m256i flip = _mm256_set1_epi8(char(0x80));
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 f[C];
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j) f[j] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t* p = w + size_t(b) * Q8_PANEL_BLOCK;
        __m256i a[C];
#pragma GCC unroll 8
        for (int j = 0; j < C; ++j) a[j] = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (int s = 0; s < 8; ++s) {
            const __m256i q = _mm256_xor_si256(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + Q8_SCALES + 64 * s + 32 * half)), flip);
            const __m256i u = _mm256_sign_epi8(q, q);
#pragma GCC unroll 8
            for (int j = 0; j < C; ++j) {
                const __m256i x = _mm256_sign_epi8(four_codes_avx2(xc[j] + 32 * b + 4 * s), q);
                a[j] = _mm256_add_epi32(a[j], _mm256_madd_epi16(_mm256_maddubs_epi16(u, x), ones));
                keep(a[j]);
            }
        }
        const __m256 d = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * half)));
#pragma GCC unroll 8
        for (int j = 0; j < C; ++j) {
            const __m256 s = _mm256_set1_ps(float_at(xc[j] + k + 4 * nb + 4 * b));
            f[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(a[j]), _mm256_mul_ps(d, s), f[j]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j) _mm256_storeu_ps(out + size_t(j) * ldo + 8 * half, f[j]);
}

// Q8_0 on AVX2, a whole panel (16 rows) against C of at most 2 columns: the
// decode steps' products, bound by reading the weights. Every line of the
// panel is read once, whole, and asked for 4 KB ahead, as q8_rows does.
template <int C>
AVX2_TARGET void q8_panel_avx2(const uint8_t* w, int64_t nb, const uint8_t* const* xc, int64_t k, float* out,
                               size_t ldo) {
    static_assert(C <= 2, "registers for two columns");
    const __m256i flip = _mm256_set1_epi8(char(0x80));
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 f0[C], f1[C];
#pragma GCC unroll 2
    for (int j = 0; j < C; ++j) f1[j] = f0[j] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t* p = w + size_t(b) * Q8_PANEL_BLOCK;
        _mm_prefetch(reinterpret_cast<const char*>(p) + PREFETCH_BYTES, _MM_HINT_T0);
        __m256i a0[C], a1[C];
#pragma GCC unroll 2
        for (int j = 0; j < C; ++j) a1[j] = a0[j] = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (int s = 0; s < 8; ++s) {
            const uint8_t* g = p + Q8_SCALES + 64 * s;
            _mm_prefetch(reinterpret_cast<const char*>(g) + PREFETCH_BYTES, _MM_HINT_T0);
            const __m256i q0 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(g)), flip);
            const __m256i q1 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + 32)), flip);
            const __m256i u0 = _mm256_sign_epi8(q0, q0), u1 = _mm256_sign_epi8(q1, q1);
#pragma GCC unroll 2
            for (int j = 0; j < C; ++j) {
                const __m256i x = four_codes_avx2(xc[j] + 32 * b + 4 * s);
                a0[j] =
                    _mm256_add_epi32(a0[j], _mm256_madd_epi16(_mm256_maddubs_epi16(u0, _mm256_sign_epi8(x, q0)), ones));
                a1[j] =
                    _mm256_add_epi32(a1[j], _mm256_madd_epi16(_mm256_maddubs_epi16(u1, _mm256_sign_epi8(x, q1)), ones));
                keep(a0[j]);
                keep(a1[j]);
            }
        }
        const __m256 d0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        const __m256 d1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
#pragma GCC unroll 2
        for (int j = 0; j < C; ++j) {
            const __m256 s = _mm256_set1_ps(float_at(xc[j] + k + 4 * nb + 4 * b));
            f0[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(a0[j]), _mm256_mul_ps(d0, s), f0[j]);
            f1[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(a1[j]), _mm256_mul_ps(d1, s), f1[j]);
        }
    }
#pragma GCC unroll 2
    for (int j = 0; j < C; ++j) {
        _mm256_storeu_ps(out + size_t(j) * ldo, f0[j]);
        _mm256_storeu_ps(out + size_t(j) * ldo + 8, f1[j]);
    }
}

// Q4_K on AVX2: sa and sb hold this panel's sub-block scales and mins (16
// rows per sub-block). The codes are unsigned nibbles, so the plain
// unsigned-by-signed multiply is exact, and its 16-bit sums stay exact over a
// whole 32-value sub-block (8 steps of at most 2 · 15 · 127): the widening
// multiply by ones then comes once a sub-block, not once a step, which nearly
// halves the integer multiplies, the bound of this kernel on AVX2.
template <int C>
AVX2_TARGET void q4k_half_avx2(const uint8_t* w, int half, int64_t nb256, const float* sa, const float* sb,
                               const uint8_t* const* xc, int64_t k, float* out, size_t ldo) {
    const int64_t nb = k / 32;
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 f[C];
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j) f[j] = _mm256_setzero_ps();
    for (int64_t blk = 0; blk < nb256; ++blk) {
        const uint8_t* codes = w + size_t(blk) * Q4K_PANEL_BLOCK + Q4K_HEADERS + 32 * half;
        for (int pair = 0; pair < 4; ++pair) {
            __m256i lo[C], hi[C];
#pragma GCC unroll 8
            for (int j = 0; j < C; ++j) hi[j] = lo[j] = _mm256_setzero_si256();
            const size_t x0 = size_t(blk) * 256 + 64 * pair;
#pragma GCC unroll 8
            for (int s = 0; s < 8; ++s) {
                const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 64 * (8 * pair + s)));
                const __m256i l = _mm256_and_si256(raw, low);
                const __m256i h = _mm256_and_si256(_mm256_srli_epi16(raw, 4), low);
#pragma GCC unroll 8
                for (int j = 0; j < C; ++j) {
                    lo[j] = _mm256_add_epi16(lo[j], _mm256_maddubs_epi16(l, four_codes_avx2(xc[j] + x0 + 4 * s)));
                    hi[j] = _mm256_add_epi16(hi[j], _mm256_maddubs_epi16(h, four_codes_avx2(xc[j] + x0 + 32 + 4 * s)));
                    keep(lo[j]);
                    keep(hi[j]);
                }
            }
            const int64_t g = blk * 8 + 2 * pair;  // the pair's first sub-block
            const float* a = sa + g * PANEL + 8 * half;
            const float* bm = sb + g * PANEL + 8 * half;
#pragma GCC unroll 8
            for (int j = 0; j < C; ++j) {
                const uint8_t* d = xc[j] + k + 4 * nb;
                const uint8_t* ds = xc[j] + k + 8 * nb;
                const __m256 d0 = _mm256_set1_ps(float_at(d + 4 * g)), d1 = _mm256_set1_ps(float_at(d + 4 * g + 4));
                const __m256 s0 = _mm256_set1_ps(float_at(ds + 4 * g)), s1 = _mm256_set1_ps(float_at(ds + 4 * g + 4));
                const __m256 il = _mm256_cvtepi32_ps(_mm256_madd_epi16(lo[j], ones));
                const __m256 ih = _mm256_cvtepi32_ps(_mm256_madd_epi16(hi[j], ones));
                __m256 acc = _mm256_fmadd_ps(il, _mm256_mul_ps(_mm256_loadu_ps(a), d0), f[j]);
                acc = _mm256_fnmadd_ps(_mm256_loadu_ps(bm), s0, acc);
                acc = _mm256_fmadd_ps(ih, _mm256_mul_ps(_mm256_loadu_ps(a + PANEL), d1), acc);
                f[j] = _mm256_fnmadd_ps(_mm256_loadu_ps(bm + PANEL), s1, acc);
            }
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j) _mm256_storeu_ps(out + size_t(j) * ldo + 8 * half, f[j]);
}

// The sub-block scales d·sc and mins dmin·m of one Q4_K panel, as the file's
// rows give them (ggml's 6-bit packing), 16 rows per sub-block.
void q4k_scales(const uint8_t* w, int64_t nb256, float* sa, float* sb) {
    for (int64_t blk = 0; blk < nb256; ++blk) {
        const uint8_t* headers = w + size_t(blk) * Q4K_PANEL_BLOCK;
        for (int64_t r = 0; r < PANEL; ++r) {
            const uint8_t* h = headers + size_t(r) * Q4K_HEADER;
            ggml_fp16_t dh, mh;
            std::memcpy(&dh, h, 2);
            std::memcpy(&mh, h + 2, 2);
            const float d = ggml_fp16_to_fp32(dh), dmin = ggml_fp16_to_fp32(mh);
            const uint8_t* q = h + 4;
            for (int j = 0; j < 8; ++j) {
                const int sc = j < 4 ? q[j] & 63 : (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
                const int m = j < 4 ? q[j + 4] & 63 : (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
                sa[(blk * 8 + j) * PANEL + r] = d * float(sc);
                sb[(blk * 8 + j) * PANEL + r] = dmin * float(m);
            }
        }
    }
}

// Rows [r0, r0 + rows) (whole passes) against columns [j0, j1), in tiles of
// the kernel's width.
template <int W, typename Tile>
void tiles(int64_t j0, int64_t j1, const uint8_t* xq, size_t stride, const Tile& tile) {
    const uint8_t* xc[W];
    for (int64_t j = j0; j < j1; j += W) {
        const int c = int(std::min<int64_t>(W, j1 - j));
        for (int i = 0; i < c; ++i) xc[i] = xq + size_t(j + i) * stride;
        tile(c, xc, j);
    }
}

// Calls f with std::integral_constant<int, c> for a tile of c (1 to W)
// columns, so that each width gets its own unrolled kernel.
template <int W, typename F>
void with_columns(int c, const F& f) {
    if constexpr (W > 1) {
        if (c < W) return with_columns<W - 1>(c, f);
    }
    f(std::integral_constant<int, W>{});
}

// One product as its kernels read it: the first panel of its rows and where
// the results go; for Q4_K also the sub-block scales (sa) and mins (sb) from
// its first panel on, `panel_scales` floats a panel.
struct Product {
    const uint8_t* w;
    size_t panel_bytes;
    const float* sa;
    const float* sb;
    int64_t k, panel_scales;
    float* out;
    size_t ldo;
};

// The kernels of one form and weight type: TILE columns at most per call of
// pass<C>, which takes the two panels of pass p against C columns.
struct Q8Vnni {
    static constexpr int TILE = Q8_TILE;
    template <int C>
    static void pass(const Product& q, int64_t p, const uint8_t* const* xc, float* out) {
        q8_tile<C>(q.w + size_t(p * PANELS) * q.panel_bytes, q.panel_bytes, q.k / 32, xc, q.k, out, q.ldo);
    }
};

struct Q8Avx2 {
    static constexpr int TILE = Q8_TILE_AVX2;
    template <int C>
    static void pass(const Product& q, int64_t p, const uint8_t* const* xc, float* out) {
        const uint8_t* wp = q.w + size_t(p * PANELS) * q.panel_bytes;
        const int64_t nb = q.k / 32;
        if constexpr (C <= 2) {
            for (int i = 0; i < PANELS; ++i)
                q8_panel_avx2<C>(wp + size_t(i) * q.panel_bytes, nb, xc, q.k, out + PANEL * i, q.ldo);
        } else {
            for (int h = 0; h < 2 * PANELS; ++h)
                q8_half_avx2<C>(wp + size_t(h / 2) * q.panel_bytes, h % 2, nb, xc, q.k, out + PANEL * (h / 2), q.ldo);
        }
    }
};

struct Q4KVnni {
    static constexpr int TILE = Q4K_TILE;
    template <int C>
    static void pass(const Product& q, int64_t p, const uint8_t* const* xc, float* out) {
        const size_t s = size_t(p * PANELS * q.panel_scales);
        q4k_tile<PANELS, C>(q.w + size_t(p * PANELS) * q.panel_bytes, q.panel_bytes, q.k / 256, q.sa + s, q.sb + s, xc,
                            q.k, out, q.ldo);
    }
};

struct Q4KAvx2 {
    static constexpr int TILE = Q4K_TILE_AVX2;
    template <int C>
    static void pass(const Product& q, int64_t p, const uint8_t* const* xc, float* out) {
        for (int h = 0; h < 2 * PANELS; ++h) {
            const int64_t i = p * PANELS + h / 2;
            const size_t s = size_t(i * q.panel_scales);
            q4k_half_avx2<C>(q.w + size_t(i) * q.panel_bytes, h % 2, q.k / 256, q.sa + s, q.sb + s, xc, q.k,
                             out + PANEL * (h / 2), q.ldo);
        }
    }
};

template <PanelForm F>
struct FormKernels;
template <>
struct FormKernels<PanelForm::vnni> {
    using Q8 = Q8Vnni;
    using Q4K = Q4KVnni;
};
template <>
struct FormKernels<PanelForm::avx2> {
    using Q8 = Q8Avx2;
    using Q4K = Q4KAvx2;
};

// The work is a grid of (pass of rows, chunk of columns); each worker takes
// one contiguous run of it, so that consecutive turns mostly share the rows.
template <typename K>
void run_units(const Product& q, const uint8_t* xd, size_t stride, int64_t n, int64_t m, int ith, int nth) {
    const int64_t chunk = CHUNK_COLUMNS, passes = n / ROW_STEP, chunks = (m + chunk - 1) / chunk;
    const int64_t units = passes * chunks, u0 = units * ith / nth, u1 = units * (ith + 1) / nth;
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t p = u / chunks, c = u % chunks;
        const int64_t j0 = c * chunk, j1 = std::min(m, j0 + chunk);
        float* o = q.out + size_t(p * ROW_STEP);
        tiles<K::TILE>(j0, j1, xd, stride, [&](int cols, const uint8_t* const* xc, int64_t j) {
            with_columns<K::TILE>(
                cols, [&](auto w) { K::template pass<decltype(w)::value>(q, p, xc, o + size_t(j) * q.ldo); });
        });
    }
}

// The product of one rearranged matrix (or row view) in form F; userdata is
// the matrix's PanelMatrix.
template <PanelForm F>
void gemm_run(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* xq = dst->src[1];
    const PanelMatrix* matrix = static_cast<const PanelMatrix*>(userdata);
    const int64_t k = w->ne[0], n = w->ne[1], m = xq->ne[1];
    Product q{};
    q.w = static_cast<const uint8_t*>(w->data);
    q.panel_bytes = size_t(PANEL) * w->nb[1];
    q.k = k;
    q.out = static_cast<float*>(dst->data);
    q.ldo = size_t(n);
    const uint8_t* xd = static_cast<const uint8_t*>(xq->data);
    const size_t stride = size_t(xq->ne[0]);
    switch (w->type) {
        case GGML_TYPE_Q8_0:
            run_units<typename FormKernels<F>::Q8>(q, xd, stride, n, m, ith, nth);
            return;
        case GGML_TYPE_Q4_K: {
            // The matrix's scales, then its mins, from the view's first panel on.
            const int64_t panels = w->view_src ? w->view_src->ne[1] / PANEL : n / PANEL;
            const int64_t first = w->view_src ? int64_t(w->view_offs / q.panel_bytes) : 0;
            q.panel_scales = (k / 256) * 8 * PANEL;
            GGML_ASSERT(matrix->scales.size() == size_t(2 * panels * q.panel_scales));
            q.sa = matrix->scales.data() + size_t(first * q.panel_scales);
            q.sb = q.sa + size_t(panels * q.panel_scales);
            run_units<typename FormKernels<F>::Q4K>(q, xd, stride, n, m, ith, nth);
            return;
        }
        default:
            GGML_ABORT("panel_gemm: no kernel for %s weights", ggml_type_name(w->type));
    }
}

// Moves the bytes of one panel between the file's rows and the panel layout
// (to_panel) or back. `rows` holds the 16 rows as the file has them.
void move_panel(ggml_type type, uint8_t* rows, uint8_t* panel, int64_t k, bool to_panel) {
    if (type == GGML_TYPE_Q8_0) {
        const int64_t nb = k / 32;
        const size_t row_bytes = size_t(nb) * sizeof(Q8Block);
        for (int64_t b = 0; b < nb; ++b) {
            uint8_t* o = panel + size_t(b) * Q8_PANEL_BLOCK;
            for (int64_t i = 0; i < PANEL; ++i) {
                uint8_t* blk = rows + size_t(i) * row_bytes + size_t(b) * sizeof(Q8Block);
                uint8_t* d = o + 2 * i;
                if (to_panel)
                    std::memcpy(d, blk, 2);
                else
                    std::memcpy(blk, d, 2);
                for (int s = 0; s < 8; ++s)
                    for (int e = 0; e < 4; ++e) {
                        uint8_t& code = o[Q8_SCALES + 64 * s + 4 * i + e];
                        uint8_t& file = blk[2 + 4 * s + e];
                        if (to_panel)
                            code = file ^ 0x80;
                        else
                            file = code ^ 0x80;
                    }
            }
        }
        return;
    }
    GGML_ASSERT(type == GGML_TYPE_Q4_K);
    const int64_t nb256 = k / 256;
    const size_t row_bytes = size_t(nb256) * Q4K_ROW_BLOCK;
    for (int64_t b = 0; b < nb256; ++b) {
        uint8_t* o = panel + size_t(b) * Q4K_PANEL_BLOCK;
        for (int64_t i = 0; i < PANEL; ++i) {
            uint8_t* blk = rows + size_t(i) * row_bytes + size_t(b) * Q4K_ROW_BLOCK;
            uint8_t* h = o + size_t(i) * Q4K_HEADER;
            if (to_panel)
                std::memcpy(h, blk, Q4K_HEADER);
            else
                std::memcpy(blk, h, Q4K_HEADER);
            for (int g = 0; g < 32; ++g) {  // 4 code bytes at a time: pair g / 8, step g % 8
                uint8_t* code = o + Q4K_HEADERS + 64 * size_t(g) + 4 * size_t(i);
                uint8_t* file = blk + Q4K_HEADER + 4 * size_t(g);
                if (to_panel)
                    std::memcpy(code, file, 4);
                else
                    std::memcpy(file, code, 4);
            }
        }
    }
}

void rearrange(ggml_type type, const void* src, void* dst, int64_t k, int64_t n, bool to_panel) {
    const size_t panel_bytes = ggml_row_size(type, k) * PANEL;
    std::vector<uint8_t> copy(panel_bytes), moved(panel_bytes);  // so that dst may be src
    for (int64_t p = 0; p < n / PANEL; ++p) {
        std::memcpy(copy.data(), static_cast<const uint8_t*>(src) + size_t(p) * panel_bytes, panel_bytes);
        if (to_panel) {
            move_panel(type, copy.data(), moved.data(), k, true);
        } else {
            move_panel(type, moved.data(), copy.data(), k, false);
        }
        std::memcpy(static_cast<uint8_t*>(dst) + size_t(p) * panel_bytes, moved.data(), panel_bytes);
    }
}

// The scales and mins of every panel of a rearranged Q4_K matrix of k values
// a row and n rows, as PanelMatrix holds them.
std::vector<float> q4k_matrix_scales(const uint8_t* panels, int64_t k, int64_t n) {
    const int64_t nb256 = k / 256, panel_scales = nb256 * 8 * PANEL, count = n / PANEL;
    const size_t panel_bytes = ggml_row_size(GGML_TYPE_Q4_K, k) * PANEL;
    std::vector<float> scales(size_t(2 * count * panel_scales));
    for (int64_t p = 0; p < count; ++p)
        q4k_scales(panels + size_t(p) * panel_bytes, nb256, scales.data() + size_t(p * panel_scales),
                   scales.data() + size_t((count + p) * panel_scales));
    return scales;
}

// The form in use: the CPU's until a test or benchmark chooses another.
std::atomic<PanelForm>& chosen_form() {
    static std::atomic<PanelForm> form{panel_gemm_cpu_form()};
    return form;
}

// The form of the products built now: with the kernels off, matrices
// rearranged before keep running the CPU's form.
PanelForm product_form() {
    const PanelForm form = panel_gemm_form();
    return form == PanelForm::none ? panel_gemm_cpu_form() : form;
}

}  // namespace

PanelForm panel_gemm_cpu_form() {
    static const PanelForm form = [] {
        if (!avx2_kernels_supported()) return PanelForm::none;
#ifdef PANEL_GEMM_EMULATED
        return PanelForm::vnni;
#else
        return avx512_vnni_kernels_supported() ? PanelForm::vnni : PanelForm::avx2;
#endif
    }();
    return form;
}

PanelForm panel_gemm_form() {
    return chosen_form().load();
}

bool panel_gemm_use_form(PanelForm form) {
    if (form > panel_gemm_cpu_form()) return false;
    chosen_form().store(form);
    return true;
}

const char* panel_gemm_form_name(PanelForm form) {
    switch (form) {
        case PanelForm::vnni:
            return "AVX-512 VNNI";
        case PanelForm::avx2:
            return "AVX2";
        case PanelForm::none:
            break;
    }
    return "no";
}

const char* panel_gemm_kernels_name() {
    return panel_gemm_form_name(panel_gemm_form());
}

bool panel_gemm_packable(const ggml_tensor* w) {
    return (w->type == GGML_TYPE_Q8_0 || w->type == GGML_TYPE_Q4_K) && ggml_is_contiguous(w) && w->ne[2] == 1 &&
           w->ne[3] == 1 && w->ne[1] % ROW_STEP == 0;
}

void panel_gemm_pack_rows(ggml_type type, const void* src, void* dst, int64_t k, int64_t n) {
    rearrange(type, src, dst, k, n, true);
}

void panel_gemm_unpack_rows(ggml_type type, const void* src, void* dst, int64_t k, int64_t n) {
    rearrange(type, src, dst, k, n, false);
}

void panel_gemm_pack_into(PanelPacked* packed, ggml_tensor* w) {
    if (!w || !panel_gemm_packable(w) || packed->count(w)) return;
    PanelMatrix matrix;
    const int64_t k = w->ne[0], n = w->ne[1];
    if (w->buffer && ggml_backend_buffer_is_host(w->buffer)) {  // in place, a panel at a time
        uint8_t* data = static_cast<uint8_t*>(w->data);
        panel_gemm_pack_rows(w->type, data, data, k, n);
        if (w->type == GGML_TYPE_Q4_K) matrix.scales = q4k_matrix_scales(data, k, n);
    } else {
        std::vector<uint8_t> bytes(ggml_nbytes(w));
        ggml_backend_tensor_get(w, bytes.data(), 0, bytes.size());
        panel_gemm_pack_rows(w->type, bytes.data(), bytes.data(), k, n);
        if (w->type == GGML_TYPE_Q4_K) matrix.scales = q4k_matrix_scales(bytes.data(), k, n);
        ggml_backend_tensor_set(w, bytes.data(), 0, bytes.size());
    }
    packed->emplace(w, std::move(matrix));
}

bool panel_gemm_is_packed(const PanelPacked* packed, const ggml_tensor* w) {
    return packed && w && packed->count(w->view_src ? w->view_src : w);
}

ggml_tensor* panel_gemm_quantize(ggml_context* ctx, ggml_tensor* x) {
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    const int64_t k = x->ne[0], m = ggml_nelements(x) / k;
    ggml_tensor* args[1] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_I8, int64_t(column_bytes(k)), m, 1, 1, args, 1, quantize_run, GGML_N_TASKS_MAX,
                          nullptr);
}

ggml_tensor* panel_gemm(ggml_context* ctx, const PanelPacked& packed, ggml_tensor* w, ggml_tensor* xq) {
    const auto it = packed.find(w->view_src ? w->view_src : w);
    GGML_ASSERT(it != packed.end());
    void* matrix = const_cast<PanelMatrix*>(&it->second);
    ggml_tensor* args[2] = {w, xq};
    const ggml_custom_op_t run =
        product_form() == PanelForm::vnni ? gemm_run<PanelForm::vnni> : gemm_run<PanelForm::avx2>;
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], xq->ne[1], 1, 1, args, 2, run, GGML_N_TASKS_MAX, matrix);
}

bool panel_gemm_fits(const ggml_tensor* w, const ggml_tensor* x) {
    if (!(w->type == GGML_TYPE_Q8_0 || w->type == GGML_TYPE_Q4_K)) return false;
    const size_t row_bytes = ggml_row_size(w->type, w->ne[0]);
    const bool rows =
        w->view_src ? w->view_offs % (row_bytes * PANEL) == 0 && w->nb[1] == row_bytes : ggml_is_contiguous(w);
    return panel_gemm_cpu_form() != PanelForm::none && w->ne[2] == 1 && w->ne[3] == 1 && rows &&
           w->ne[1] % ROW_STEP == 0 && x->type == GGML_TYPE_F32 && x->ne[0] == w->ne[0];
}

ggml_tensor* panel_gemm_product(ggml_context* ctx, const PanelPacked* packed, ggml_tensor* w, ggml_tensor* x,
                                ggml_tensor* xq) {
    if (!panel_gemm_is_packed(packed, w)) return ggml_mul_mat(ctx, w, x);
    GGML_ASSERT(panel_gemm_fits(w, x));
    ggml_tensor* y = panel_gemm(ctx, *packed, w, xq ? xq : panel_gemm_quantize(ctx, x));
    return ggml_reshape_4d(ctx, y, w->ne[1], x->ne[1], x->ne[2], x->ne[3]);
}

ggml_tensor* panel_gemm_quantize_for(ggml_context* ctx, const PanelPacked* packed, ggml_tensor* x,
                                     std::initializer_list<const ggml_tensor*> ws) {
    for (const ggml_tensor* w : ws)
        if (panel_gemm_is_packed(packed, w)) return panel_gemm_quantize(ctx, x);
    return nullptr;
}
