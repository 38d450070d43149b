#include "qwen3.h"

#include <cmath>
#include <cstdio>

#include "gguf_weights.h"
#include "graph_helpers.h"

namespace {

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* t, ggml_tensor* positions, const Qwen3Config& cfg) {
    return ggml_rope_ext(ctx, t, positions, nullptr, cfg.head_dim, GGML_ROPE_TYPE_NEOX, 0, cfg.rope_theta, 1.0f, 0.0f,
                         1.0f, 0.0f, 0.0f);
}

}  // namespace

void qwen3_load_layer(WeightCtx* w, const GGUFModel& gf, Qwen3Layer* out, const std::string& prefix, int layer_index) {
    auto name = [&](const char* suffix) { return prefix + suffix; };
    const bool log = layer_index == 0;
    Qwen3Layer L;
    L.input_layernorm = gf_load_tensor_f32(w, gf, name(".input_layernorm.weight").c_str());
    L.post_attention_layernorm = gf_load_tensor_f32(w, gf, name(".post_attention_layernorm.weight").c_str());

    const std::string q = name(".self_attn.q_proj.weight");
    const std::string k = name(".self_attn.k_proj.weight");
    const std::string v = name(".self_attn.v_proj.weight");
    L.qkv = gf_load_qkv_fused(w, gf, q.c_str(), k.c_str(), v.c_str());
    if (L.qkv) {
        if (log) fprintf(stderr, "[Qwen3] Attn: Q+K+V fused\n");
    } else if ((L.qk = gf_load_pair_fused(w, gf, q.c_str(), k.c_str()))) {
        L.v_proj = gf_load_tensor(w, gf, v.c_str());
        if (log) fprintf(stderr, "[Qwen3] Attn: Q+K fused, V separate\n");
    } else {
        L.q_proj = gf_load_tensor(w, gf, q.c_str());
        L.k_proj = gf_load_tensor(w, gf, k.c_str());
        L.v_proj = gf_load_tensor(w, gf, v.c_str());
        if (log) fprintf(stderr, "[Qwen3] Attn: all separate\n");
    }
    L.o_proj = gf_load_tensor(w, gf, name(".self_attn.o_proj.weight").c_str());
    L.q_norm = gf_load_tensor_f32(w, gf, name(".self_attn.q_norm.weight").c_str());
    L.k_norm = gf_load_tensor_f32(w, gf, name(".self_attn.k_norm.weight").c_str());

    const std::string gate = name(".mlp.gate_proj.weight");
    const std::string up = name(".mlp.up_proj.weight");
    L.gate_up = gf_load_pair_fused(w, gf, gate.c_str(), up.c_str());
    if (L.gate_up) {
        if (log) fprintf(stderr, "[Qwen3] MLP: gate+up fused\n");
    } else {
        L.gate_proj = gf_load_tensor(w, gf, gate.c_str());
        L.up_proj = gf_load_tensor(w, gf, up.c_str());
        if (log) fprintf(stderr, "[Qwen3] MLP: gate+up separate\n");
    }
    L.down_proj = gf_load_tensor(w, gf, name(".mlp.down_proj.weight").c_str());
    *out = L;
}

void qwen3_pack_layers(PanelPacked* packed, const Qwen3Layer* layers, int n, const char* what) {
    for (int i = 0; i < n; ++i) {
        const Qwen3Layer& L = layers[i];
        for (ggml_tensor* w :
             {L.qkv, L.qk, L.q_proj, L.k_proj, L.v_proj, L.o_proj, L.gate_up, L.gate_proj, L.up_proj, L.down_proj})
            panel_gemm_pack_into(packed, w);
    }
    if (!packed->empty())
        fprintf(stderr, "[%s] %zu matrices rearranged for the %s kernels\n", what, packed->size(),
                panel_gemm_kernels_name());
}

ggml_tensor* qwen3_build_layer(ggml_context* ctx, const Qwen3Config& cfg, const Qwen3Layer& L, ggml_tensor* x,
                               ggml_tensor* positions, ggml_tensor* mask, int n_tokens, bool use_flash_attn,
                               const PanelPacked* packed) {
    auto mul = [&](ggml_tensor* w, ggml_tensor* in, ggml_tensor* in_q = nullptr) {
        return panel_gemm_product(ctx, packed, w, in, in_q);
    };
    const int64_t hd = cfg.head_dim;
    const int64_t q_w = hd * cfg.n_heads;
    const int64_t kv_w = hd * cfg.n_kv_heads;

    ggml_tensor* h = norm_mul(ctx, x, L.input_layernorm, cfg.rms_norm_eps);

    ggml_tensor *q, *k, *v;
    if (L.qkv) {
        ggml_tensor* y = mul(L.qkv, h);
        q = rows_of(ctx, y, 0, q_w);
        k = rows_of(ctx, y, q_w, kv_w);
        v = rows_of(ctx, y, q_w + kv_w, kv_w);
    } else if (L.qk) {
        ggml_tensor* hq = panel_gemm_quantize_for(ctx, packed, h, {L.qk, L.v_proj});
        ggml_tensor* y = mul(L.qk, h, hq);
        q = rows_of(ctx, y, 0, q_w);
        k = rows_of(ctx, y, q_w, kv_w);
        v = mul(L.v_proj, h, hq);
    } else {
        ggml_tensor* hq = panel_gemm_quantize_for(ctx, packed, h, {L.q_proj, L.k_proj, L.v_proj});
        q = mul(L.q_proj, h, hq);
        k = mul(L.k_proj, h, hq);
        v = mul(L.v_proj, h, hq);
    }
    q = ggml_reshape_3d(ctx, q, hd, cfg.n_heads, n_tokens);
    k = ggml_reshape_3d(ctx, k, hd, cfg.n_kv_heads, n_tokens);
    v = ggml_reshape_3d(ctx, v, hd, cfg.n_kv_heads, n_tokens);

    q = norm_mul(ctx, q, L.q_norm, cfg.rms_norm_eps);
    k = norm_mul(ctx, k, L.k_norm, cfg.rms_norm_eps);
    q = rope(ctx, q, positions, cfg);
    k = rope(ctx, k, positions, cfg);
    ggml_set_name(q, "q");
    ggml_set_name(k, "k");

    q = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, n_tokens, heads]
    k = ggml_permute(ctx, k, 0, 2, 1, 3);
    v = ggml_permute(ctx, v, 0, 2, 1, 3);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

    ggml_tensor* attn;
    if (use_flash_attn) {
        if (k->type == GGML_TYPE_F32) k = ggml_cast(ctx, k, GGML_TYPE_F16);
        if (v->type == GGML_TYPE_F32) v = ggml_cast(ctx, v, GGML_TYPE_F16);
        attn = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(attn, GGML_PREC_F32);  // result is [hd, heads, n_tokens]
    } else {
        // Query head h reads kv head h / (n_heads / n_kv_heads) through mul_mat's broadcast.
        ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [n_kv, n_tokens, heads]
        scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // [n_kv, hd, kv heads]
        attn = ggml_mul_mat(ctx, vt, scores);                      // [hd, n_tokens, heads]
        attn = ggml_cont(ctx, ggml_permute(ctx, attn, 0, 2, 1, 3));
    }
    attn = ggml_reshape_2d(ctx, attn, q_w, n_tokens);

    ggml_tensor* r = ggml_add(ctx, x, mul(L.o_proj, attn));
    ggml_tensor* m = norm_mul(ctx, r, L.post_attention_layernorm, cfg.rms_norm_eps);

    ggml_tensor* act;
    if (L.gate_up) {
        act = ggml_swiglu(ctx, mul(L.gate_up, m));
    } else {
        ggml_tensor* mq = panel_gemm_quantize_for(ctx, packed, m, {L.gate_proj, L.up_proj});
        act = ggml_mul(ctx, ggml_silu(ctx, mul(L.gate_proj, m, mq)), mul(L.up_proj, m, mq));
    }
    return ggml_add(ctx, r, mul(L.down_proj, act));
}

namespace {

std::string layer_prefix(const char* fmt, int i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

}  // namespace

bool qwen3_expect_matrix(const GGUFModel& gf, const char* name, int64_t cols, int64_t rows, const char* what) {
    const GGUFTensor* t = nullptr;
    const GFShape s = gf_check_tensor(gf, name, {cols, rows}, false, &t);
    if (s == GFShape::ok) return true;
    if (s == GFShape::missing)
        fprintf(stderr, "[Load] FATAL: %s: tensor %s not found\n", what, name);
    else
        fprintf(stderr, "[Load] FATAL: %s: %s is [%lld, %lld, %lld, %lld], expected [%lld, %lld]\n", what, name,
                (long long)t->ne[0], (long long)t->ne[1], (long long)t->ne[2], (long long)t->ne[3], (long long)cols,
                (long long)rows);
    return false;
}

bool qwen3_expect_vector(const GGUFModel& gf, const char* name, int64_t n, const char* what) {
    const GGUFTensor* t = nullptr;
    const GFShape s = gf_check_tensor(gf, name, {n}, true, &t);
    if (s == GFShape::ok) return true;
    if (s == GFShape::missing)
        fprintf(stderr, "[Load] FATAL: %s: tensor %s not found\n", what, name);
    else
        fprintf(stderr, "[Load] FATAL: %s: %s holds %lld values, expected %lld\n", what, name,
                (long long)gf_tensor_elements(*t), (long long)n);
    return false;
}

bool qwen3_config_from_file(const GGUFModel& gf, const char* prefix_fmt, int32_t hidden, int max_layers,
                            Qwen3Config* cfg, const char* what) {
    int n = 0;
    while (n <= max_layers && gf_tensor(gf, (layer_prefix(prefix_fmt, n) + ".input_layernorm.weight").c_str())) ++n;
    if (n < 1 || n > max_layers || hidden < 1) {
        fprintf(stderr, "[Load] FATAL: %s: %d layers found (1 to %d expected), width %d\n", what, n, max_layers,
                hidden);
        return false;
    }
    const std::string p0 = layer_prefix(prefix_fmt, 0);
    const GGUFTensor* qn = gf_tensor(gf, (p0 + ".self_attn.q_norm.weight").c_str());
    const GGUFTensor* q = gf_tensor(gf, (p0 + ".self_attn.q_proj.weight").c_str());
    const GGUFTensor* k = gf_tensor(gf, (p0 + ".self_attn.k_proj.weight").c_str());
    const GGUFTensor* g = gf_tensor(gf, (p0 + ".mlp.gate_proj.weight").c_str());
    if (!qn || !q || !k || !g) {
        fprintf(stderr, "[Load] FATAL: %s: layer 0 lacks a projection or the q norm\n", what);
        return false;
    }
    const int64_t hd = qn->ne[0];
    if (hd < 2 || hd % 2 != 0 || q->ne[1] % hd != 0 || k->ne[1] % hd != 0 || k->ne[1] == 0 ||
        (q->ne[1] / hd) % (k->ne[1] / hd) != 0) {
        fprintf(stderr, "[Load] FATAL: %s: head width %lld does not divide the projections (q %lld, k %lld)\n", what,
                (long long)hd, (long long)q->ne[1], (long long)k->ne[1]);
        return false;
    }
    Qwen3Config c = *cfg;
    c.hidden_size = hidden;
    c.head_dim = (int32_t)hd;
    c.n_heads = (int32_t)(q->ne[1] / hd);
    c.n_kv_heads = (int32_t)(k->ne[1] / hd);
    c.intermediate_size = (int32_t)g->ne[1];
    c.n_layers = n;
    const int64_t qw = (int64_t)c.n_heads * hd, kw = (int64_t)c.n_kv_heads * hd, H = hidden, F = c.intermediate_size;
    for (int i = 0; i < n; ++i) {
        const std::string p = layer_prefix(prefix_fmt, i);
        auto nm = [&](const char* s) { return p + s; };
        bool ok = qwen3_expect_vector(gf, nm(".input_layernorm.weight").c_str(), H, what) &&
                  qwen3_expect_vector(gf, nm(".post_attention_layernorm.weight").c_str(), H, what) &&
                  qwen3_expect_matrix(gf, nm(".self_attn.q_proj.weight").c_str(), H, qw, what) &&
                  qwen3_expect_matrix(gf, nm(".self_attn.k_proj.weight").c_str(), H, kw, what) &&
                  qwen3_expect_matrix(gf, nm(".self_attn.v_proj.weight").c_str(), H, kw, what) &&
                  qwen3_expect_matrix(gf, nm(".self_attn.o_proj.weight").c_str(), qw, H, what) &&
                  qwen3_expect_vector(gf, nm(".self_attn.q_norm.weight").c_str(), hd, what) &&
                  qwen3_expect_vector(gf, nm(".self_attn.k_norm.weight").c_str(), hd, what) &&
                  qwen3_expect_matrix(gf, nm(".mlp.gate_proj.weight").c_str(), H, F, what) &&
                  qwen3_expect_matrix(gf, nm(".mlp.up_proj.weight").c_str(), H, F, what) &&
                  qwen3_expect_matrix(gf, nm(".mlp.down_proj.weight").c_str(), F, H, what);
        if (!ok) return false;
    }
    *cfg = c;
    return true;
}
