// Attention of one query per head over a half-precision cache, on the CPU, for
// decode steps: the plain path's numbers (queries and attention weights
// rounded to half precision as ggml's products round them, single-precision
// sums) without its costs: positions the mask removes are not read, and the
// query heads that share a key/value head read it once.
#pragma once

#include "ggml.h"

// True when step_attention can stand in: q F32 [d, 1, heads, rows] contiguous;
// k F16 [d, P, kv heads, rows] and vt F16 [P, d, kv heads, rows] with
// contiguous rows; mask F16 [P, 1, 1, rows]; 1, 2, 4 or 8 query heads per kv head;
// d a multiple of 8 up to 256; a CPU with AVX2, FMA and F16C.
bool step_attention_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* vt, const ggml_tensor* mask);

// softmax(k · q · scale + mask) weighted sum of V, as [d, 1, heads, rows] F32.
ggml_tensor* step_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* vt, ggml_tensor* mask,
                            float scale);
