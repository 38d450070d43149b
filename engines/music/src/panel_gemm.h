// An integer panel product for the CPU: Q8_0 and Q4_K weights times many
// activation columns, for products of hundreds of columns (the DiT's). ggml's
// own products take one block of one row against one or a few columns at a
// time; these keep sixteen (AVX2: eight) weight rows in the lanes of a
// register, so that one broadcast of four activation codes feeds all of them
// at once. Two forms run the same panels: one on AVX-512 VNNI, one on AVX2.
//
// The weights are rearranged once, in place, into panels of 16 rows that take
// exactly the bytes of the rows they replace; after that only panel_gemm reads
// them. The activations are quantized as ggml quantizes them for its Q8_0
// product (8-bit codes with one half-precision scale per 32 values), for both
// weight types:
// - Q8_0: every block's integer dot product and both its scales equal ggml's;
//   only the order of the float additions differs.
// - Q4_K: each 32-value sub-block's integer dot product is scaled by its own
//   activation scale, where ggml's Q4_K product quantizes the activations with
//   one scale per 256 values; the weights' values are exactly the file's.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <vector>

#include "ggml.h"

// The forms of the kernels, each running on the CPUs the next one runs on.
enum class PanelForm { none, avx2, vnni };

// The form this CPU runs, decided once per process: VNNI with AVX-512 F, BW,
// VL and VNNI, else AVX2 with AVX2, FMA and F16C, else none. (The tests' build
// of the VNNI form on SIMDe needs AVX2 only.)
PanelForm panel_gemm_cpu_form();
// The form in use: the CPU's, unless panel_gemm_use_form chose another.
PanelForm panel_gemm_form();
// For tests and benchmarks. none turns the kernels off for matrices loaded
// afterwards (matrices already rearranged keep running the CPU's form); avx2
// or vnni runs that form in the products built afterwards, so that both forms
// run on one machine. False, changing nothing, when this CPU lacks the form.
bool panel_gemm_use_form(PanelForm form);
// A form's name, for log lines and skip reasons: "AVX-512 VNNI", "AVX2" or "no".
const char* panel_gemm_form_name(PanelForm form);
// The name of the form the products run now.
const char* panel_gemm_kernels_name();

// Whether a weight matrix can be rearranged: a contiguous 2-D Q8_0 or Q4_K
// tensor of a multiple of 32 rows (two panels, which one pass takes).
bool panel_gemm_packable(const ggml_tensor* w);

// Rearranges n rows of k values of `type` (Q8_0 or Q4_K) at src into panels
// at dst (the same byte count; dst may equal src), and back.
void panel_gemm_pack_rows(ggml_type type, const void* src, void* dst, int64_t k, int64_t n);
void panel_gemm_unpack_rows(ggml_type type, const void* src, void* dst, int64_t k, int64_t n);

// A rearranged matrix as its products read it: for Q4_K, every panel's
// sub-block scales d·sc, then every panel's mins dmin·m, 16 rows per
// sub-block, derived from the panels once (two floats per 32 values of a
// row, 64 bytes beside each 144-byte block); empty for Q8_0.
struct PanelMatrix {
    std::vector<float> scales;
};
// The matrices of one module rearranged for the kernels: only panel_gemm
// reads them after that.
using PanelPacked = std::unordered_map<const ggml_tensor*, PanelMatrix>;

// Rearranges w and records it in `packed` when it is packable and not
// recorded yet (null w: nothing).
void panel_gemm_pack_into(PanelPacked* packed, ggml_tensor* w);
// Whether w, or the matrix it views, was rearranged (packed null: none was).
bool panel_gemm_is_packed(const PanelPacked* packed, const ggml_tensor* w);

// The activations x (F32, contiguous, ne[0] = the weights' k, a multiple of
// 32) quantized for panel_gemm: one tensor of every column's codes, block sums
// and scales, which several products of the same x can share.
ggml_tensor* panel_gemm_quantize(ggml_context* ctx, ggml_tensor* x);
// w (a matrix recorded in `packed`, or a view of one that starts on a panel
// and holds a multiple of 32 rows) times the columns of xq: F32
// [w->ne[1], columns], in the form in use.
ggml_tensor* panel_gemm(ggml_context* ctx, const PanelPacked& packed, ggml_tensor* w, ggml_tensor* xq);
// Whether panel_gemm takes w and x on this CPU: a matrix or row view as above,
// x F32 with ne[0] = w->ne[0].
bool panel_gemm_fits(const ggml_tensor* w, const ggml_tensor* x);

// w · x with ggml_mul_mat's shapes: through the kernels when w (or the matrix
// it views) was rearranged, else ggml_mul_mat. xq: x already quantized by
// panel_gemm_quantize, or null.
ggml_tensor* panel_gemm_product(ggml_context* ctx, const PanelPacked* packed, ggml_tensor* w, ggml_tensor* x,
                                ggml_tensor* xq = nullptr);
// x quantized once for all its products with the given matrices when any of
// them was rearranged (else null): panel_gemm_product takes it for those and
// leaves it for the others.
ggml_tensor* panel_gemm_quantize_for(ggml_context* ctx, const PanelPacked* packed, ggml_tensor* x,
                                     std::initializer_list<const ggml_tensor*> ws);
