// One Qwen3-style transformer block: weight loading with projection fusion,
// and the graph of one layer, shared by every stack: the whole-sequence
// (cache-free) pass here, the language model's cached one through its own
// attention.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ggml.h"
#include "panel_gemm.h"

struct WeightCtx;
struct GGUFModel;
struct GFRefuser;

// Tensors of one layer in the file (q, k, v, o, gate, up, down, four norms);
// a weight context holds at most as many for it (fused ones count once).
constexpr int QWEN3_LAYER_TENSORS = 11;

// Shape of one stack of layers.
struct Qwen3Config {
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;  // divides n_heads
    int32_t head_dim = 0;
    int32_t n_layers = 0;
    float rope_theta = 0.0f;
    float rms_norm_eps = 0.0f;
    bool causal = false;
};

// Weights of one layer; null slots are not loaded. After loading exactly one
// attention form is present (qkv; qk + v_proj; or q_proj, k_proj, v_proj) and
// exactly one MLP form (gate_up; or gate_proj + up_proj).
struct Qwen3Layer {
    ggml_tensor* input_layernorm = nullptr;
    ggml_tensor* post_attention_layernorm = nullptr;
    ggml_tensor* qkv = nullptr;
    ggml_tensor* qk = nullptr;
    ggml_tensor* q_proj = nullptr;
    ggml_tensor* k_proj = nullptr;
    ggml_tensor* v_proj = nullptr;
    ggml_tensor* o_proj = nullptr;
    ggml_tensor* q_norm = nullptr;
    ggml_tensor* k_norm = nullptr;
    ggml_tensor* gate_up = nullptr;
    ggml_tensor* gate_proj = nullptr;
    ggml_tensor* up_proj = nullptr;
    ggml_tensor* down_proj = nullptr;
};

// Loads the layer's tensors named prefix + suffix, fusing projections whose
// storage types agree. The chosen forms are logged when layer_index is 0.
void qwen3_load_layer(WeightCtx* w, const GGUFModel& gf, Qwen3Layer* out, const std::string& prefix, int layer_index);

// Rearranges the projection matrices of n layers that the CPU's many-column
// kernels take (panel_gemm), records them in `packed` and logs their count
// under the tag `what`; the norms stay as they are.
void qwen3_pack_layers(PanelPacked* packed, const Qwen3Layer* layers, int n, const char* what);

// What a stack chooses in its layers' graph; the rest (norms, the three
// projection forms, per-head norms, rope, output projection, MLP) is the same
// for every stack.
struct Qwen3LayerHooks {
    const PanelPacked* packed = nullptr;  // matrices the CPU's kernels take (null: none)
    // w x; xq: x quantized for the packed matrices, or null. Empty: panel_gemm_product.
    std::function<ggml_tensor*(ggml_tensor* w, ggml_tensor* x, ggml_tensor* xq)> product;
    // The heads of a fused projection are read as views of its product
    // rather than copied out.
    bool heads_in_place = false;
    // Each residual sum clamped to the half-precision range.
    bool clamp_fp16 = false;
    // Attention of q [head_dim, n_heads, n_tokens] over k, v [head_dim,
    // n_kv_heads, n_tokens] (q and k normed and rotated; v a view when the heads
    // are in place): n_heads * head_dim values per token.
    std::function<ggml_tensor*(ggml_tensor* q, ggml_tensor* k, ggml_tensor* v)> attend;
};

// One layer over x [hidden_size, n_tokens] with positions I32 [n_tokens];
// returns a tensor shaped like x.
ggml_tensor* qwen3_layer_graph(ggml_context* ctx, const Qwen3Config& cfg, const Qwen3Layer& L, ggml_tensor* x,
                               ggml_tensor* positions, int n_tokens, const Qwen3LayerHooks& hooks);

// x: [hidden_size, n_tokens] F32; positions: I32 [n_tokens]; mask: null (full
// attention) or F16 [n_tokens, n_tokens], entry (key j, query i) added to the
// score, minus infinity allowed. Returns a tensor shaped like x. The products
// with matrices in `packed` (null: none) run on the CPU's kernels.
ggml_tensor* qwen3_build_layer(ggml_context* ctx, const Qwen3Config& cfg, const Qwen3Layer& L, ggml_tensor* x,
                               ggml_tensor* positions, ggml_tensor* mask, int n_tokens, bool use_flash_attn,
                               const PanelPacked* packed = nullptr);

// Reads a stack's shape from the tensors of its layers (names prefix_fmt with
// the layer number, e.g. "layers.%d"): the layer count, the head width from
// q_norm, the head counts from the q and k projections and the MLP width from
// the gate projection, for a residual width of `hidden`. Every layer's tensors
// must agree with that shape. False, with a "[Load] FATAL" line naming `what`,
// when a tensor is missing or disagrees, no layer (or more than max_layers)
// is found, or a width (the heads' too) does not fit the config's fields.
// rope_theta, rms_norm_eps and causal are left as they are.
bool qwen3_config_from_file(const GGUFModel& gf, const char* prefix_fmt, int64_t hidden, int max_layers,
                            Qwen3Config* cfg, const char* what);

// Every tensor of the first cfg.n_layers layers (names prefix_fmt with the
// layer number, then the tensor's own suffix) is in the file with the extents
// cfg gives; else false after `by`'s line.
bool qwen3_check_layers(const GGUFModel& gf, const char* prefix_fmt, const Qwen3Config& cfg, const GFRefuser& by);
