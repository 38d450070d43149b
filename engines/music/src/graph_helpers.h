// Small graph-building helpers shared by the networks.
#pragma once

#include <cstdint>

#include "ggml.h"

// Every bias, norm and table enters a graph as F32.
inline ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// RMS norm of x times the weight w.
inline ggml_tensor* norm_mul(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), as_f32(ctx, w));
}

// Rows [row0, row0 + rows) of each column of a projection's output z
// [R, S, items], made contiguous.
inline ggml_tensor* rows_of(ggml_context* ctx, ggml_tensor* z, int64_t row0, int64_t rows) {
    return ggml_cont(
        ctx, ggml_view_3d(ctx, z, rows, z->ne[1], z->ne[2], z->nb[1], z->nb[2], (size_t)row0 * ggml_element_size(z)));
}
