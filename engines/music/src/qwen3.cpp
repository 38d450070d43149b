/*
 * Derives the shape of a stack of transformer layers from a model file, loads their weights and
 * builds the ggml graph of one layer. The table kLayer gives each tensor's name, slot, use and
 * extents to both the shape check and the loader. qwen3_load_layer picks a fused or separate form
 * for the projections, and qwen3_layer_graph follows whichever slots are not null. Attention comes
 * in through a hook, which qwen3_build_layer fills with a cache-free version. The graph functions
 * only record operations; the numbers are computed when the graph runs.
 */
#include "qwen3.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "gguf_weights.h"
#include "graph_helpers.h"

namespace {

// Rotates the whole head width by token position. q and k go through it but v does not, since
// positions act only through the attention scores.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* t, ggml_tensor* positions, const Qwen3Config& cfg) {
    return ggml_rope_ext(ctx, t, positions, nullptr, cfg.head_dim, GGML_ROPE_TYPE_NEOX, 0, cfg.rope_theta, 1.0f, 0.0f,
                         1.0f, 0.0f, 0.0f);
}

}  // namespace

namespace {

// The widths a layer tensor's extents are given in.
enum class Width { none, hidden, q, kv, ffn, head };

// One tensor of a layer: its slot, its name after the layer's prefix, what the
// graph does with it (the norms are widened to F32 at load, the projections
// multiplied as stored), and its inputs and outputs (a vector: `in` values,
// `out` none).
struct LayerTensor {
    // A pointer to member, so that one constant table serves every Qwen3Layer.
    ggml_tensor* Qwen3Layer::*slot;
    const char* suffix;
    GFUse use;
    Width in, out;
};

// These index kLayer, so both lists must keep the same order; the static_assert below compares
// only the count and would not notice a swap.
enum { IN_NORM, POST_NORM, Q, K, V, O, Q_NORM, K_NORM, GATE, UP, DOWN };
constexpr LayerTensor kLayer[] = {
    {&Qwen3Layer::input_layernorm, ".input_layernorm.weight", GFUse::f32_cast, Width::hidden, Width::none},
    {&Qwen3Layer::post_attention_layernorm, ".post_attention_layernorm.weight", GFUse::f32_cast, Width::hidden,
     Width::none},
    {&Qwen3Layer::q_proj, ".self_attn.q_proj.weight", GFUse::product, Width::hidden, Width::q},
    {&Qwen3Layer::k_proj, ".self_attn.k_proj.weight", GFUse::product, Width::hidden, Width::kv},
    {&Qwen3Layer::v_proj, ".self_attn.v_proj.weight", GFUse::product, Width::hidden, Width::kv},
    {&Qwen3Layer::o_proj, ".self_attn.o_proj.weight", GFUse::product, Width::q, Width::hidden},
    {&Qwen3Layer::q_norm, ".self_attn.q_norm.weight", GFUse::f32_cast, Width::head, Width::none},
    {&Qwen3Layer::k_norm, ".self_attn.k_norm.weight", GFUse::f32_cast, Width::head, Width::none},
    {&Qwen3Layer::gate_proj, ".mlp.gate_proj.weight", GFUse::product, Width::hidden, Width::ffn},
    {&Qwen3Layer::up_proj, ".mlp.up_proj.weight", GFUse::product, Width::hidden, Width::ffn},
    {&Qwen3Layer::down_proj, ".mlp.down_proj.weight", GFUse::product, Width::ffn, Width::hidden},
};
static_assert(sizeof kLayer / sizeof kLayer[0] == QWEN3_LAYER_TENSORS);

// q and kv are the widths of all heads together: 16 query heads and 8 kv heads of 128 give 2048
// and 1024. none gives 0, a placeholder that layer_need removes again.
int64_t width(const Qwen3Config& c, Width w) {
    switch (w) {
        case Width::hidden:
            return c.hidden_size;
        case Width::q:
            return int64_t(c.n_heads) * c.head_dim;
        case Width::kv:
            return int64_t(c.n_kv_heads) * c.head_dim;
        case Width::ffn:
            return c.intermediate_size;
        case Width::head:
            return c.head_dim;
        case Width::none:
            break;
    }
    return 0;
}

// What the stack's shape asks of tensor `t` of the layer under `prefix`.
GFNeed layer_need(const Qwen3Config& c, const std::string& prefix, int t, Qwen3Layer* L = nullptr) {
    const LayerTensor& e = kLayer[t];
    ggml_tensor** slot = L ? &(L->*e.slot) : nullptr;
    GFNeed n = gf_matrix(slot, prefix + e.suffix, width(c, e.in), width(c, e.out), e.use);
    if (e.out == Width::none) n.extents.pop_back();  // a norm: one dimension
    return n;
}

// Takes the use from the same table entry as layer_need, so a tensor is loaded for the use it was
// checked for.
ggml_tensor* load(WeightCtx* w, const GGUFModel& gf, const std::string& prefix, int t) {
    return gf_load_for_use(w, gf, (prefix + kLayer[t].suffix).c_str(), kLayer[t].use);
}

}  // namespace

void qwen3_load_layer(WeightCtx* w, const GGUFModel& gf, Qwen3Layer* out, const std::string& prefix, int layer_index) {
    auto name = [&](int t) { return prefix + kLayer[t].suffix; };
    const bool log = layer_index == 0;
    // Filled locally and copied out at the end, so slots not set here are null whatever *out held
    // before; the graph chooses its form by those nulls.
    Qwen3Layer L;
    L.input_layernorm = load(w, gf, prefix, IN_NORM);
    L.post_attention_layernorm = load(w, gf, prefix, POST_NORM);

    const std::string q = name(Q), k = name(K), v = name(V);
    // A null result means the three were not fused. The q and k pair is tried next, and separate
    // loading comes last.
    L.qkv = gf_load_qkv_fused(w, gf, q.c_str(), k.c_str(), v.c_str());
    if (L.qkv) {
        if (log) fprintf(stderr, "[Qwen3] Attn: Q+K+V fused\n");
    } else if ((L.qk = gf_load_pair_fused(w, gf, q.c_str(), k.c_str()))) {
        L.v_proj = load(w, gf, prefix, V);
        if (log) fprintf(stderr, "[Qwen3] Attn: Q+K fused, V separate\n");
    } else {
        L.q_proj = load(w, gf, prefix, Q);
        L.k_proj = load(w, gf, prefix, K);
        L.v_proj = load(w, gf, prefix, V);
        if (log) fprintf(stderr, "[Qwen3] Attn: all separate\n");
    }
    L.o_proj = load(w, gf, prefix, O);
    L.q_norm = load(w, gf, prefix, Q_NORM);
    L.k_norm = load(w, gf, prefix, K_NORM);

    const std::string gate = name(GATE), up = name(UP);
    // gate must come first in the pair, because ggml_swiglu applies the SiLU to the first half of
    // each row and multiplies by the second.
    L.gate_up = gf_load_pair_fused(w, gf, gate.c_str(), up.c_str());
    if (L.gate_up) {
        if (log) fprintf(stderr, "[Qwen3] MLP: gate+up fused\n");
    } else {
        L.gate_proj = load(w, gf, prefix, GATE);
        L.up_proj = load(w, gf, prefix, UP);
        if (log) fprintf(stderr, "[Qwen3] MLP: gate+up separate\n");
    }
    L.down_proj = load(w, gf, prefix, DOWN);
    *out = L;
}

void qwen3_pack_layers(PanelPacked* packed, const Qwen3Layer* layers, int n, const char* what) {
    for (int i = 0; i < n; ++i) {
        const Qwen3Layer& L = layers[i];
        // Slots of the forms that were not loaded are null and are handed on as such.
        for (ggml_tensor* w :
             {L.qkv, L.qk, L.q_proj, L.k_proj, L.v_proj, L.o_proj, L.gate_up, L.gate_proj, L.up_proj, L.down_proj})
            panel_gemm_pack_into(packed, w);
    }
    if (!packed->empty())
        fprintf(stderr, "[%s] %zu matrices rearranged for the %s kernels\n", what, packed->size(),
                panel_gemm_kernels_name());
}

namespace {

// Rows [offset, offset + heads * d) of each column of y as [d, heads, columns],
// in place: the norms and ropes that follow read strided rows.
ggml_tensor* heads_of(ggml_context* ctx, ggml_tensor* y, int64_t d, int64_t heads, int64_t offset) {
    // ggml takes view strides and offsets in bytes, hence the element size. The column stride
    // stays that of y, so with several columns the view has gaps where the other parts lie.
    const size_t es = ggml_element_size(y);
    return ggml_view_3d(ctx, y, d, heads, y->ne[1], d * es, y->nb[1], offset * es);
}

}  // namespace

ggml_tensor* qwen3_layer_graph(ggml_context* ctx, const Qwen3Config& cfg, const Qwen3Layer& L, ggml_tensor* x,
                               ggml_tensor* positions, int n_tokens, const Qwen3LayerHooks& hooks) {
    const PanelPacked* packed = hooks.packed;
    // A stack's own product takes over every weight multiplication of the layer.
    auto mul = [&](ggml_tensor* w, ggml_tensor* in, ggml_tensor* in_q = nullptr) {
        return hooks.product ? hooks.product(w, in, in_q) : panel_gemm_product(ctx, packed, w, in, in_q);
    };
    // 65504 is the largest finite half-precision number; a much larger sum would become infinite
    // once stored in that format.
    auto clamp16 = [&](ggml_tensor* t) { return hooks.clamp_fp16 ? ggml_clamp(ctx, t, -65504.0f, 65504.0f) : t; };
    const int64_t hd = cfg.head_dim;
    const int64_t q_w = hd * cfg.n_heads;
    const int64_t kv_w = hd * cfg.n_kv_heads;
    // The heads of a fused product: viewed in place, or copied out contiguous.
    auto part = [&](ggml_tensor* y, int64_t heads, int64_t offset) {
        return hooks.heads_in_place ? heads_of(ctx, y, hd, heads, offset) : rows_of(ctx, y, offset, hd * heads);
    };

    ggml_tensor* h = norm_mul(ctx, x, L.input_layernorm, cfg.rms_norm_eps);

    ggml_tensor *q, *k, *v;
    if (L.qkv) {
        ggml_tensor* y = mul(L.qkv, h);
        // With heads of 128, 16 for q and 8 each for k and v, a column of y holds 4096 values: q
        // from 0, k from 2048, v from 3072. The offsets rely on the order in which
        // qwen3_load_layer passes the names to the fusion.
        q = part(y, cfg.n_heads, 0);
        k = part(y, cfg.n_kv_heads, q_w);
        v = part(y, cfg.n_kv_heads, q_w + kv_w);
    } else if (L.qk) {
        // h is prepared once here and shared by both products, instead of once per matrix.
        ggml_tensor* hq = panel_gemm_quantize_for(ctx, packed, h, {L.qk, L.v_proj});
        ggml_tensor* y = mul(L.qk, h, hq);
        q = part(y, cfg.n_heads, 0);
        k = part(y, cfg.n_kv_heads, q_w);
        v = mul(L.v_proj, h, hq);
    } else {
        ggml_tensor* hq = panel_gemm_quantize_for(ctx, packed, h, {L.q_proj, L.k_proj, L.v_proj});
        q = mul(L.q_proj, h, hq);
        k = mul(L.k_proj, h, hq);
        v = mul(L.v_proj, h, hq);
    }
    // Flat products and copied parts are [heads * hd, n_tokens] and get their head dimension here.
    // Views from heads_of already have it, and ggml cannot reshape them while they have gaps; a
    // contiguous one, as with a single token, just keeps its shape.
    if (ggml_is_contiguous(q)) q = ggml_reshape_3d(ctx, q, hd, cfg.n_heads, n_tokens);
    if (ggml_is_contiguous(k)) k = ggml_reshape_3d(ctx, k, hd, cfg.n_kv_heads, n_tokens);
    if (ggml_is_contiguous(v)) v = ggml_reshape_3d(ctx, v, hd, cfg.n_kv_heads, n_tokens);

    // The head dimension must be split off by now: q_norm and k_norm hold hd values, one head's
    // width, and apply to each head alike.
    q = norm_mul(ctx, q, L.q_norm, cfg.rms_norm_eps);
    k = norm_mul(ctx, k, L.k_norm, cfg.rms_norm_eps);
    q = rope(ctx, q, positions, cfg);
    k = rope(ctx, k, positions, cfg);

    // ggml reshapes only contiguous tensors, so attend must return one.
    ggml_tensor* attn = ggml_reshape_2d(ctx, hooks.attend(q, k, v), q_w, n_tokens);
    // The residual adds x as it came in, not the normed h; the MLP at the end adds to r in the
    // same way.
    ggml_tensor* r = clamp16(ggml_add(ctx, x, mul(L.o_proj, attn)));
    ggml_tensor* m = norm_mul(ctx, r, L.post_attention_layernorm, cfg.rms_norm_eps);

    ggml_tensor* act;
    if (L.gate_up) {
        act = ggml_swiglu(ctx, mul(L.gate_up, m));
    } else {
        ggml_tensor* mq = panel_gemm_quantize_for(ctx, packed, m, {L.gate_proj, L.up_proj});
        act = ggml_swiglu_split(ctx, mul(L.gate_proj, m, mq), mul(L.up_proj, m, mq));
    }
    return clamp16(ggml_add(ctx, r, mul(L.down_proj, act)));
}

ggml_tensor* qwen3_build_layer(ggml_context* ctx, const Qwen3Config& cfg, const Qwen3Layer& L, ggml_tensor* x,
                               ggml_tensor* positions, ggml_tensor* mask, int n_tokens, bool use_flash_attn,
                               const PanelPacked* packed) {
    Qwen3LayerHooks hooks;
    hooks.packed = packed;
    // Capturing by reference holds because qwen3_layer_graph calls the hook before this function
    // returns.
    hooks.attend = [&](ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
        ggml_set_name(q, "q");
        ggml_set_name(k, "k");
        q = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, n_tokens, heads]
        k = ggml_permute(ctx, k, 0, 2, 1, 3);
        v = ggml_permute(ctx, v, 0, 2, 1, 3);
        const float scale = 1.0f / std::sqrt(static_cast<float>(cfg.head_dim));
        if (use_flash_attn) {
            if (k->type == GGML_TYPE_F32) k = ggml_cast(ctx, k, GGML_TYPE_F16);
            if (v->type == GGML_TYPE_F32) v = ggml_cast(ctx, v, GGML_TYPE_F16);
            ggml_tensor* attn = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
            ggml_prec_set_acc(attn, GGML_PREC_F32);  // result is [hd, heads, n_tokens]
            return attn;
        }
        // Query head h reads kv head h / (n_heads / n_kv_heads) through mul_mat's broadcast.
        ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [n_kv, n_tokens, heads]
        // The scores are multiplied by scale before the mask is added, so mask entries are not
        // scaled; minus infinity gives a weight of 0.
        scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
        // ggml_mul_mat sums over the first dimension of both operands, so v needs its keys there.
        // It refuses a transposed first operand, hence the copy.
        ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // [n_kv, hd, kv heads]
        ggml_tensor* attn = ggml_mul_mat(ctx, vt, scores);         // [hd, n_tokens, heads]
        // The copy makes the permuted result contiguous for the reshape in qwen3_layer_graph.
        return ggml_cont(ctx, ggml_permute(ctx, attn, 0, 2, 1, 3));
    };
    return qwen3_layer_graph(ctx, cfg, L, x, positions, n_tokens, hooks);
}

namespace {

// fmt must hold exactly one int conversion, such as %d. A result longer than 127 characters is
// cut.
std::string layer_prefix(const char* fmt, int i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

}  // namespace

bool qwen3_check_layers(const GGUFModel& gf, const char* prefix_fmt, const Qwen3Config& cfg, const GFRefuser& by) {
    // Stops at the first tensor that fails; with n_layers 0 nothing is checked and the result is
    // true.
    for (int i = 0; i < cfg.n_layers; ++i) {
        const std::string p = layer_prefix(prefix_fmt, i);
        for (int t = 0; t < QWEN3_LAYER_TENSORS; ++t)
            if (!gf_need(gf, by, layer_need(cfg, p, t))) return false;
    }
    return true;
}

bool qwen3_config_from_file(const GGUFModel& gf, const char* prefix_fmt, int64_t hidden, int max_layers,
                            Qwen3Config* cfg, const char* what) {
    const GFRefuser by{"[Load]", what};
    // Counts layers by their input norm, so a gap in the numbering ends the count. It may reach
    // max_layers + 1 and no further, which is enough to tell too many: with a maximum of 2 and 5
    // layers in the file, n stops at 3.
    int n = 0;
    while (n <= max_layers && gf_tensor(gf, (layer_prefix(prefix_fmt, n) + kLayer[IN_NORM].suffix).c_str())) ++n;
    if (n < 1 || n > max_layers || hidden < 1 || hidden > INT32_MAX) {
        fprintf(stderr, "[Load] FATAL: %s: %d layers found (1 to %d expected), width %lld\n", what, n, max_layers,
                (long long)hidden);
        return false;
    }
    const std::string p0 = layer_prefix(prefix_fmt, 0);
    auto layer0 = [&](int t) { return gf_tensor(gf, (p0 + kLayer[t].suffix).c_str()); };
    // These four are enough to derive the shape; the other tensors and the later layers are
    // compared with it in qwen3_check_layers.
    const GGUFTensor *qn = layer0(Q_NORM), *q = layer0(Q), *k = layer0(K), *g = layer0(GATE);
    if (!qn || !q || !k || !g) {
        fprintf(stderr, "[Load] FATAL: %s: layer 0 lacks a projection or the q norm\n", what);
        return false;
    }
    // Rotation works on pairs of values, so an odd head width is refused. The tests are ordered so
    // that hd and k are known to be nonzero before they divide. With hd 128, q 2048 and k 1024
    // there are 16 and 8 heads, and 16 % 8 = 0 lets each kv head serve two query heads.
    const int64_t hd = qn->ne[0];
    // Widths beyond the config's int32 fields are refused with the shape they come from.
    if (hd < 2 || hd % 2 != 0 || q->ne[1] % hd != 0 || k->ne[1] % hd != 0 || k->ne[1] == 0 ||
        (q->ne[1] / hd) % (k->ne[1] / hd) != 0 || hd > INT32_MAX || q->ne[1] > INT32_MAX || k->ne[1] > INT32_MAX) {
        fprintf(stderr, "[Load] FATAL: %s: head width %lld does not divide the projections (q %lld, k %lld)\n", what,
                (long long)hd, (long long)q->ne[1], (long long)k->ne[1]);
        return false;
    }
    // Works on a copy, so fields not set below keep the caller's values and a failed check leaves
    // *cfg as it was.
    Qwen3Config c = *cfg;
    c.hidden_size = (int32_t)hidden;
    c.head_dim = (int32_t)hd;
    c.n_heads = (int32_t)(q->ne[1] / hd);
    c.n_kv_heads = (int32_t)(k->ne[1] / hd);
    c.intermediate_size = (int32_t)std::min<int64_t>(g->ne[1], INT32_MAX);  // larger: refused by the check below
    c.n_layers = n;
    if (!qwen3_check_layers(gf, prefix_fmt, c, by)) return false;
    *cfg = c;
    return true;
}
