/*
 * Loads a diffusion transformer from a GGUF file and builds the ggml graph that predicts a
 * velocity for a batch of latents. Loading reads the configuration, queues the tensors, optionally
 * merges an adapter into them, then uploads them and, where the backend wants it, rearranges
 * matrices for the CPU kernels. Projections of a block may be fused into one matrix, and the graph
 * builder chooses its path by which of the block's slots are set. Smaller builders read just the
 * configuration, the silence latent and the unconditional row. A failed load leaves partly filled
 * state behind, which dit_ggml_free releases.
 */
#include "dit.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adapter.h"
#include "fatal.h"
#include "ggml-alloc.h"
#include "graph_helpers.h"
#include "timing.h"
#include "panel_gemm.h"

namespace {

// Marked noreturn so that functions returning a reference or a value can end in it without a
// return of their own.
[[noreturn]] void die() {
    engine_fatal_exit();
}

// Values of an F32, F16 or BF16 file tensor as floats; any other type is fatal.
std::vector<float> tensor_floats(const GGUFModel& file, const GGUFTensor& t, const char* what) {
    std::vector<float> out;
    if (!gf_tensor_floats(file, t, &out)) {
        std::fprintf(stderr, "[GGUF] FATAL: unsupported type %d for '%s' in %s pre-permute\n", (int)t.type,
                     t.name.c_str(), what);
        die();
    }
    return out;
}

// The reference points into the file's own tensor list, so it must not be used once the file is
// closed.
const GGUFTensor& find_for_permute(const GGUFModel& file, const std::string& name) {
    const GGUFTensor* t = gf_tensor(file, name.c_str());
    if (!t) {
        std::fprintf(stderr, "[GGUF] FATAL: tensor '%s' not found\n", name.c_str());
        die();
    }
    if (!t->meta) {
        std::fprintf(stderr, "[GGUF] FATAL: meta tensor '%s' not found\n", name.c_str());
        die();
    }
    return *t;
}

// Queues values computed here rather than read straight from the file. They move into the weight
// context, and the pending entry points at that stored copy, which must stay untouched until
// wctx_alloc has uploaded it.
ggml_tensor* queue_staged(WeightCtx* w, std::vector<float> values, int64_t ne0, int64_t ne1, const std::string& name) {
    ggml_tensor* x = ggml_new_tensor_2d(w->ctx, GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(x, gf_short_name(name).c_str());
    w->staging.push_back(std::move(values));
    w->pending.push_back({x, w->staging.back().data(), (size_t)(ne0 * ne1) * sizeof(float), 0});
    return x;
}

// Refuses a tensor whose shape does not fit the configuration (ggml would
// otherwise abort the process while building the graph); a missing one ends
// the process as the tensor loaders do.
const GFRefuser kRefuser{"[Load]", "DiT", true};

std::string block(int i, const char* suffix) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "decoder.layers.%d", i);
    return std::string(buf) + suffix;
}

// Marking a tensor as output keeps ggml from reusing its memory, so it can be read after the
// compute. Each use therefore adds to the memory the graph needs.
ggml_tensor* name_out(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

// w · x, through the CPU's many-column kernels when w (or the matrix it views)
// was rearranged for them (dit null: never); xq: x already quantized for
// them, or null.
ggml_tensor* product(ggml_context* ctx, const DiTGGML* dit, ggml_tensor* w, ggml_tensor* x, ggml_tensor* xq = nullptr) {
    return panel_gemm_product(ctx, dit ? &dit->cpu_packed : nullptr, w, x, xq);
}

// x quantized once for all its products with the given matrices when any of
// them was rearranged for the many-column kernels (else null).
ggml_tensor* quantized_once(ggml_context* ctx, const DiTGGML* dit, ggml_tensor* x,
                            std::initializer_list<const ggml_tensor*> ws) {
    return panel_gemm_quantize_for(ctx, &dit->cpu_packed, x, ws);
}

// b may be null for a projection without bias. The bias is converted to F32 in the graph, so it
// may be stored in another type.
ggml_tensor* linear(ggml_context* ctx, const DiTGGML* dit, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = product(ctx, dit, w, x);
    return b ? ggml_add(ctx, y, as_f32(ctx, b)) : y;
}

ggml_tensor* rms(ggml_context* ctx, const DiTGGML* dit, ggml_tensor* x, ggml_tensor* weight) {
    return norm_mul(ctx, x, weight, dit->cfg.rms_norm_eps);
}

// Whether the backend runs fused attention at this head size, asked with a
// one-row node of the kind the graph builds.
bool fused_attention_supported(ggml_backend_t backend, int64_t head_dim) {
    // The node is only described, not computed. It has two query heads over one key/value head and
    // half-precision keys, values and mask, the same kind of input that attention() passes. If no
    // context can be made, the answer is false and the plain path is used.
    ggml_init_params ip{8 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    if (!ctx) return false;
    ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, head_dim, 1, 2, 1);
    ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, head_dim, 1, 1, 1);
    ggml_tensor* v = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, head_dim, 1, 1, 1);
    ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 1, 1, 1, 1);
    ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k, v, mask, 1.0f, 0.0f, 0.0f);
    ggml_prec_set_acc(o, GGML_PREC_F32);
    const bool ok = ggml_backend_supports_op(backend, o);
    ggml_free(ctx);
    return ok;
}

// Attention of Q [D, Sq, Nh, Ng] over K, V [D, Sk, Nkv, Ng]; result [Nh·D, Sq, Ng].
ggml_tensor* attention(ggml_context* ctx, const DiTGGML* dit, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                       ggml_tensor* mask, int32_t Sq, int32_t Ng) {
    // Both paths end in the same layout, [D, Nh, Sq, Ng], before the heads are joined. Nh must be
    // a multiple of Nkv, as neighbouring query heads share one key/value head; dit_ggml_load
    // refuses other shapes.
    const int32_t D = dit->cfg.head_dim, Nh = dit->cfg.n_heads;
    const float scale = 1.0f / std::sqrt((float)D);
    ggml_tensor* o;
    if (dit->use_flash_attn) {
        if (k->type == GGML_TYPE_F32) k = ggml_cast(ctx, k, GGML_TYPE_F16);
        if (v->type == GGML_TYPE_F32) v = ggml_cast(ctx, v, GGML_TYPE_F16);
        o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(o, GGML_PREC_F32);
    } else {
        // The scores are [Sk, Sq, Nh, Ng], one for each pair of key and query, which is what makes
        // this path costly for long inputs.
        ggml_tensor* s = ggml_mul_mat(ctx, k, q);
        ggml_tensor* p = ggml_soft_max_ext(ctx, s, mask, scale, 0.0f);
        // ggml_mul_mat sums over the first dimension, so the values are transposed to have the key
        // index there. The copy makes the transposed view contiguous.
        ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));
        o = ggml_mul_mat(ctx, vt, p);
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
    }
    return ggml_reshape_3d(ctx, o, (int64_t)Nh * D, Sq, Ng);
}

// Rows [row0, row0 + rows) of a weight matrix, as a view usable in a product.
ggml_tensor* weight_rows(ggml_context* ctx, ggml_tensor* w, int64_t row0, int64_t rows) {
    return ggml_view_2d(ctx, w, w->ne[0], rows, w->nb[1], (size_t)row0 * w->nb[1]);
}

// Items [first, first + count) of a batch [ne0, ne1, items], as a view.
ggml_tensor* items(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t count) {
    return ggml_view_3d(ctx, t, t->ne[0], t->ne[1], count, t->nb[1], t->nb[2], (size_t)first * t->nb[2]);
}

// The block's cross-attention keys and values of the embedded encoder rows c
// [H, rows, items] (cq: c quantized for the many-column kernel, or null); each
// [Nkv·D, rows, items].
void cross_keys_values(ggml_context* ctx, const DiTGGML* dit, const DiTGGMLLayer* ly, ggml_tensor* c, ggml_tensor* cq,
                       ggml_tensor** k, ggml_tensor** v) {
    // A fused matrix holds its rows in the order Q, K, V. The view skips the qr query rows and
    // keeps 2 · kr rows, so its product has the keys in the first kr outputs and the values in the
    // rest, just as with a fused K+V matrix.
    const int64_t qr = (int64_t)dit->cfg.n_heads * dit->cfg.head_dim,
                  kr = (int64_t)dit->cfg.n_kv_heads * dit->cfg.head_dim;
    if (ly->ca_qkv || ly->ca_kv) {
        ggml_tensor* w = ly->ca_qkv ? weight_rows(ctx, ly->ca_qkv, qr, 2 * kr) : ly->ca_kv;
        ggml_tensor* z = product(ctx, dit, w, c, cq);
        *k = rows_of(ctx, z, 0, kr);
        *v = rows_of(ctx, z, kr, kr);
    } else {
        *k = product(ctx, dit, ly->ca_k, c, cq);
        *v = product(ctx, dit, ly->ca_v, c, cq);
    }
}

// Cross-attention of queries over encoder rows that all hold one row c_row
// [H, 1]: every score is the same, so every query head gets the value
// projection of that row (its key/value head's), whatever the mask lets
// through. The fused path rounds values to half precision, as it would have.
ggml_tensor* uniform_cross_attention(ggml_context* ctx, const DiTGGML* dit, const DiTGGMLLayer* ly,
                                     ggml_tensor* c_row) {
    // Softmax over equal scores gives equal weights that sum to 1, so the weighted mean of
    // identical value rows is that row itself. The keys are built along with the values but
    // nothing reads them, so a separate key product does not enter the graph.
    const DiTConfig& c = dit->cfg;
    ggml_tensor *k, *v;
    cross_keys_values(ctx, dit, ly, c_row, nullptr, &k, &v);
    if (dit->use_flash_attn) v = ggml_cast(ctx, ggml_cast(ctx, v, GGML_TYPE_F16), GGML_TYPE_F32);
    v = ggml_reshape_3d(ctx, v, c.head_dim, 1, c.n_kv_heads);
    // Repeating along the middle dimension gives neighbouring query heads the same value head, as
    // attention() does. With 4 query heads and 2 value heads, heads 0 and 1 take the first and
    // heads 2 and 3 the second.
    ggml_tensor* heads = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.head_dim, c.n_heads / c.n_kv_heads, c.n_kv_heads);
    ggml_tensor* o = ggml_reshape_2d(ctx, ggml_repeat(ctx, v, heads), (int64_t)c.n_heads * c.head_dim, 1);
    return product(ctx, dit, ly->ca_o, o);  // [H, 1], added to every query
}

}  // namespace

// Null means either that the tensor is absent or that its size is wrong; callers that must tell
// the two apart look the name up again.
const GGUFTensor* dit_null_condition(const GGUFModel& file) {
    const GGUFTensor* t = gf_tensor(file, DIT_NULL_CONDITION);
    return t && gf_tensor_elements(*t) == DIT_ENCODER_WIDTH ? t : nullptr;
}

// Fills *c from the file's metadata and returns whether it is usable. After a false result *c may
// be partly filled and must not be relied on.
bool dit_read_config(const gguf_context* g, DiTConfig* c) {
    *c = DiTConfig{};
    // Each field from its unsigned key; a value beyond the field's range makes
    // the configuration invalid, as a zero does.
    const struct {
        int32_t DiTConfig::*field;
        const char* key;
    } keys[] = {
        {&DiTConfig::n_layers, "acestep-dit.block_count"},
        {&DiTConfig::hidden_size, "acestep-dit.embedding_length"},
        {&DiTConfig::intermediate_size, "acestep-dit.feed_forward_length"},
        {&DiTConfig::n_heads, "acestep-dit.attention.head_count"},
        {&DiTConfig::n_kv_heads, "acestep-dit.attention.head_count_kv"},
        {&DiTConfig::head_dim, "acestep-dit.attention.key_length"},
        {&DiTConfig::in_channels, "acestep.in_channels"},
        {&DiTConfig::audio_acoustic_hidden_dim, "acestep.audio_acoustic_hidden_dim"},
        {&DiTConfig::patch_size, "acestep.patch_size"},
        {&DiTConfig::sliding_window, "acestep.sliding_window"},
    };
    bool in_range = true;
    for (const auto& k : keys) {
        const uint32_t v = gf_key_u32(g, k.key);
        // The key is unsigned and the field is signed, so 2147483648 is refused here instead of
        // turning negative in the conversion.
        const bool fits = v != 0 && v <= uint32_t(INT32_MAX);
        in_range = in_range && fits;
        c->*k.field = fits ? int32_t(v) : 0;
    }
    c->rope_theta = gf_key_f32(g, "acestep-dit.rope.freq_base");
    c->rms_norm_eps = gf_key_f32(g, "acestep-dit.attention.layer_norm_rms_epsilon");
    // The width arithmetic below assumes positive values, so a zeroed field has to end the check
    // first.
    if (!in_range) return false;
    // The widths the tensors and graphs are built with must fit their int32
    // extents too: the fused Q+K+V rows, the six modulation rows, the fused
    // gate+up rows and the two patch projections' widths.
    const int64_t H = c->hidden_size, F = c->intermediate_size, D = c->head_dim, P = c->patch_size;
    const int64_t q_rows = c->n_heads * D, kv_rows = c->n_kv_heads * D;  // each below 2^62
    // Checked before the sum below: two products near 2^62 would overflow int64 in q_rows + 2 ·
    // kv_rows, while values within int32 cannot.
    if (q_rows > INT32_MAX || kv_rows > INT32_MAX) return false;
    const int64_t widths[] = {q_rows + 2 * kv_rows, 6 * H, 2 * F, c->in_channels * P, c->audio_acoustic_hidden_dim * P};
    for (int64_t w : widths)
        if (w > INT32_MAX) return false;
    // Written as "greater than zero" so that a NaN is refused as well. The layer limit matters
    // because the loader indexes dit->layers by layer number.
    return c->rope_theta > 0.0f && c->rms_norm_eps > 0.0f && c->n_layers <= DIT_MAX_LAYERS;
}

namespace {

// Copies the silence latent, refusing a tensor that is not F32 or too short
// to hold it (it would be read past its end).
bool read_silence(const GGUFModel& gf, const char* path, std::vector<float>* out) {
    const GGUFTensor* t = gf_tensor(gf, "silence_latent");
    if (!t) {
        std::fprintf(stderr, "[Store] FATAL: silence_latent not found in %s\n", path);
        return false;
    }
    const int64_t n = gf_tensor_elements(*t);
    if (t->type != GGML_TYPE_F32 || n < static_cast<int64_t>(DIT_SILENCE_FLOATS)) {
        std::fprintf(stderr, "[Store] FATAL: silence_latent in %s is %s with %lld elements, expected f32 with %zu\n",
                     path, ggml_type_name(t->type), static_cast<long long>(n), DIT_SILENCE_FLOATS);
        return false;
    }
    // A longer tensor is accepted, and only its first DIT_SILENCE_FLOATS values are kept.
    out->resize(DIT_SILENCE_FLOATS);
    std::memcpy(out->data(), gf_tensor_data(gf, *t), DIT_SILENCE_FLOATS * sizeof(float));
    return true;
}

// The row is optional: when it is absent or has the wrong size the result is still true and *out
// is left as it was. Only an unexpected type fails, and that is tested first, so it also fails for
// a row of the wrong size.
bool read_null_condition(const GGUFModel& gf, std::vector<float>* out) {
    const GGUFTensor* t = gf_tensor(gf, DIT_NULL_CONDITION);
    if (!t) return true;
    if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_BF16) {
        std::fprintf(stderr, "[Store] FATAL: null_condition_emb unexpected type %d\n", static_cast<int>(t->type));
        return false;
    }
    // Guidance reads exactly one encoder row; any other size leaves it unavailable.
    if (!dit_null_condition(gf)) {
        std::fprintf(stderr, "[Store] WARNING: null_condition_emb holds %lld values, expected %d: no guidance\n",
                     static_cast<long long>(gf_tensor_elements(*t)), DIT_ENCODER_WIDTH);
        return true;
    }
    gf_tensor_floats(gf, *t, out);
    return true;
}

}  // namespace

// Reads what can be known about a model without loading its weights or starting a backend. The
// caller owns the result; null means that a message has been logged.
DiTMeta* dit_meta_build(const char* path) {
    GGUFModel gf;
    if (!gf_load(&gf, path)) {
        std::fprintf(stderr, "[Load] FATAL: cannot load %s\n", path);
        std::fprintf(stderr, "[Store] FATAL: DiT config cannot open %s\n", path);
        return nullptr;
    }
    DiTConfig c;
    if (!dit_read_config(gf.gguf, &c)) {
        gf_close(&gf);
        std::fprintf(stderr, "[Load] FATAL: invalid DiT config in %s\n", path);
        std::fprintf(stderr, "[Store] FATAL: DiT config cannot open %s\n", path);
        return nullptr;
    }
    auto* meta = new DiTMeta();
    meta->cfg = c;
    meta->is_turbo = gf_key_bool(gf.gguf, "acestep.is_turbo");
    // The silence latent is required while the unconditional row may be missing, in which case
    // null_condition_emb stays empty.
    bool ok = read_silence(gf, path, &meta->silence_latent) && read_null_condition(gf, &meta->null_condition_emb);
    gf_close(&gf);
    if (!ok) {
        delete meta;
        return nullptr;
    }
    return meta;
}

// Needs only the silence latent, so unlike dit_meta_build it accepts a file whose configuration is
// invalid. The caller owns the returned vector.
std::vector<float>* dit_silence_build(const char* path) {
    GGUFModel gf;
    if (!gf_load(&gf, path)) {
        std::fprintf(stderr, "[Store] FATAL: silence cannot open %s\n", path);
        return nullptr;
    }
    auto* latent = new std::vector<float>();
    const bool ok = read_silence(gf, path, latent);
    gf_close(&gf);
    if (!ok) {
        delete latent;
        return nullptr;
    }
    return latent;
}

namespace {

// The six tensors of a timestep embedder of width H (0: unchecked).
std::vector<GFNeed> temb_needs(DiTGGMLTembWeights* w, const std::string& prefix, int64_t H) {
    // The 256 inputs are the width of the sinusoidal embedding in dit_ggml_build_temb. The 6 · H
    // outputs hold a shift, a scale and a gate for self-attention and the same three for the MLP.
    return {gf_matrix(&w->linear_1_w, prefix + ".linear_1.weight", 256, H, GFUse::product),
            gf_vector(&w->linear_1_b, prefix + ".linear_1.bias", H, GFUse::f32_cast),
            gf_matrix(&w->linear_2_w, prefix + ".linear_2.weight", H, H, GFUse::product),
            gf_vector(&w->linear_2_b, prefix + ".linear_2.bias", H, GFUse::f32_cast),
            gf_matrix(&w->time_proj_w, prefix + ".time_proj.weight", H, 6 * H, GFUse::product),
            gf_vector(&w->time_proj_b, prefix + ".time_proj.bias", 6 * H, GFUse::f32_cast)};
}

}  // namespace

// Passes width 0, so shapes are not checked here; dit_ggml_load builds its own lists with the real
// width.
void dit_ggml_load_temb(DiTGGMLTembWeights* w, WeightCtx* ctx, const GGUFModel& file, const std::string& prefix) {
    gf_load_needs(ctx, file, temb_needs(w, prefix, 0));
}

namespace {

// The patch convolutions as one matrix product: the file holds H rows of
// channels × P taps (tap fastest), file[i][c][k]. The input projection becomes
// H rows of P·C_in columns, [i][k·C_in + c]; the output projection A·P rows of
// H columns, [k·A + c][i].
ggml_tensor* load_patch_projection(WeightCtx* ctx, const GGUFModel& file, const std::string& name, int32_t hidden,
                                   int32_t channels, int32_t patch, bool input) {
    const char* what = input ? "proj_in" : "proj_out";
    const GGUFTensor& t = find_for_permute(file, name);
    const int64_t want = (int64_t)hidden * channels * patch;
    // The loops below index by the configured sizes, so a tensor with another number of values
    // would be read outside its data.
    if (ggml_nelements(t.meta) != want) {
        std::fprintf(stderr, "[GGUF] FATAL: tensor '%s' holds %lld values, expected %lld for %s\n", name.c_str(),
                     (long long)ggml_nelements(t.meta), (long long)want, what);
        die();
    }
    const std::vector<float> src = tensor_floats(file, t, what);
    std::vector<float> out((size_t)want);
    // With 2 channels and a patch of 2, the value at i = 1, c = 0, k = 1 lies at (1 · 2 + 0) · 2 +
    // 1 = 5 in the file. With 3 hidden units it moves to 1 · 4 + 1 · 2 + 0 = 6 for the input
    // projection and to (1 · 2 + 0) · 3 + 1 = 7 for the output one. Channels then lie next to each
    // other within a frame, as they do in the latents.
    for (int64_t i = 0; i < hidden; i++)
        for (int64_t c = 0; c < channels; c++)
            for (int64_t k = 0; k < patch; k++) {
                const int64_t to = input ? i * channels * patch + k * channels + c : (k * channels + c) * hidden + i;
                out[(size_t)to] = src[(size_t)((i * channels + c) * patch + k)];
            }
    // ggml takes the row length first, so the two directions swap the order of their extents.
    return input ? queue_staged(ctx, std::move(out), (int64_t)channels * patch, hidden, name)
                 : queue_staged(ctx, std::move(out), hidden, (int64_t)channels * patch, name);
}

// Rearranges the block matrices and the condition embedder that are Q8_0 or
// Q4_K for the CPU's many-column kernels (in place: the same bytes). A fused
// cross Q+K+V matrix is taken in two row views, which must fall on its panels.
void pack_for_cpu_kernel(DiTGGML* dit) {
    const int64_t qr = (int64_t)dit->cfg.n_heads * dit->cfg.head_dim,
                  kr = (int64_t)dit->cfg.n_kv_heads * dit->cfg.head_dim;
    auto pack = [&](ggml_tensor* w) { panel_gemm_pack_into(&dit->cpu_packed, w); };
    pack(dit->cond_emb_w);
    for (int32_t i = 0; i < dit->cfg.n_layers; i++) {
        DiTGGMLLayer& ly = dit->layers[i];
        // A block uses only some of these slots, depending on how its projections were fused, so
        // the list also hands over the unset ones.
        for (ggml_tensor* w : {ly.sa_qkv, ly.sa_qk, ly.sa_q, ly.sa_k, ly.sa_v, ly.sa_o, ly.ca_q, ly.ca_kv, ly.ca_k,
                               ly.ca_v, ly.ca_o, ly.gate_up, ly.gate, ly.up, ly.down})
            pack(w);
        // The graph uses this matrix as rows 0 .. qr and qr .. qr + 2 · kr. When kr is a multiple
        // of 16, 2 · kr is a multiple of 32, so both views begin and end on multiples of 32 rows.
        // Otherwise the matrix keeps its stored layout. The self-attention matrix is multiplied
        // whole and needs no such test.
        if (qr % 32 == 0 && kr % 16 == 0) pack(ly.ca_qkv);
    }
    if (!dit->cpu_packed.empty())
        std::fprintf(stderr, "[DiT] %zu matrices rearranged for the %s kernels\n", dit->cpu_packed.size(),
                     panel_gemm_kernels_name());
}

}  // namespace

ggml_tensor* dit_load_proj_in_w(WeightCtx* ctx, const GGUFModel& file, const std::string& name, int32_t hidden,
                                int32_t in_channels, int32_t patch) {
    return load_patch_projection(ctx, file, name, hidden, in_channels, patch, true);
}

ggml_tensor* dit_load_proj_out_w(WeightCtx* ctx, const GGUFModel& file, const std::string& name, int32_t hidden,
                                 int32_t out_channels, int32_t patch) {
    return load_patch_projection(ctx, file, name, hidden, out_channels, patch, false);
}

// Also serves a load that stopped halfway. The scheduler and the weights are released before the
// backends they were created on. The struct itself stays allocated and belongs to the caller.
void dit_ggml_free(DiTGGML* dit) {
    if (!dit) return;
    if (dit->sched) ggml_backend_sched_free(dit->sched);
    dit->sched = nullptr;
    wctx_free(&dit->wctx);
    dit->cpu_packed.clear();
    backend_release(&dit->pair);
    // These two are copies of the handles in pair, so they are cleared once pair has been
    // released.
    dit->backend = dit->cpu_backend = nullptr;
}

namespace {

// The widths a block's tensors are checked against.
struct BlockWidths {
    int64_t H, F, D, q_rows, kv_rows;
};

// Every tensor block i can hold, in loading order, each projection apart.
enum {
    // The order must match the list in block_needs, and Q, K and V must stay next to each other:
    // load_attention receives a pointer to Q and reads the two entries after it. The loader also
    // uses these names as range ends.
    SA_NORM,
    SA_Q,
    SA_K,
    SA_V,
    SA_Q_NORM,
    SA_K_NORM,
    SA_O,
    CA_NORM,
    CA_Q,
    CA_K,
    CA_V,
    CA_Q_NORM,
    CA_K_NORM,
    CA_O,
    MLP_NORM,
    GATE,
    UP,
    DOWN,
    TABLE,
    BLOCK_TENSORS
};
// Describes each projection as a separate tensor, even if it ends up inside a fused matrix. In
// that case the entry's slot is not filled, and its name and shape serve to find and check the
// part.
std::vector<GFNeed> block_needs(DiTGGMLLayer* ly, int i, const BlockWidths& b) {
    auto matrix = [&](ggml_tensor** slot, const char* suffix, int64_t cols, int64_t rows) {
        return gf_matrix(slot, block(i, suffix), cols, rows, GFUse::product);
    };
    auto vector = [&](ggml_tensor** slot, const char* suffix, int64_t n) {
        return gf_vector(slot, block(i, suffix), n, GFUse::f32_cast);
    };
    std::vector<GFNeed> n = {
        vector(&ly->self_attn_norm, ".self_attn_norm.weight", b.H),
        matrix(&ly->sa_q, ".self_attn.q_proj.weight", b.H, b.q_rows),
        matrix(&ly->sa_k, ".self_attn.k_proj.weight", b.H, b.kv_rows),
        matrix(&ly->sa_v, ".self_attn.v_proj.weight", b.H, b.kv_rows),
        vector(&ly->sa_q_norm, ".self_attn.q_norm.weight", b.D),
        vector(&ly->sa_k_norm, ".self_attn.k_norm.weight", b.D),
        matrix(&ly->sa_o, ".self_attn.o_proj.weight", b.q_rows, b.H),
        vector(&ly->cross_attn_norm, ".cross_attn_norm.weight", b.H),
        matrix(&ly->ca_q, ".cross_attn.q_proj.weight", b.H, b.q_rows),
        matrix(&ly->ca_k, ".cross_attn.k_proj.weight", b.H, b.kv_rows),
        matrix(&ly->ca_v, ".cross_attn.v_proj.weight", b.H, b.kv_rows),
        vector(&ly->ca_q_norm, ".cross_attn.q_norm.weight", b.D),
        vector(&ly->ca_k_norm, ".cross_attn.k_norm.weight", b.D),
        matrix(&ly->ca_o, ".cross_attn.o_proj.weight", b.q_rows, b.H),
        vector(&ly->mlp_norm, ".mlp_norm.weight", b.H),
        matrix(&ly->gate, ".mlp.gate_proj.weight", b.H, b.F),
        matrix(&ly->up, ".mlp.up_proj.weight", b.H, b.F),
        matrix(&ly->down, ".mlp.down_proj.weight", b.F, b.H),
        vector(&ly->scale_shift_table, ".scale_shift_table", 6 * b.H),
    };
    GGML_ASSERT(n.size() == BLOCK_TENSORS);
    return n;
}

// Needs [from, to) of a list, each checked and loaded.
bool take_range(WeightCtx* w, const GGUFModel& file, const std::vector<GFNeed>& needs, int from, int to) {
    for (int i = from; i < to; ++i)
        if (!gf_take(w, file, kRefuser, needs[size_t(i)])) return false;
    return true;
}

// Checks without loading, for parts whose data a fused matrix already holds.
bool fits(const GGUFModel& file, std::initializer_list<const GFNeed*> parts) {
    for (const GFNeed* n : parts)
        if (!gf_need(file, kRefuser, *n)) return false;
    return true;
}

// One attention's projections of block i, as fused as their types allow: Q, K
// and V in one matrix; else the pair the graph shares (Q+K for self-attention,
// K+V for cross-attention, where the keys and values read the encoder rows)
// and the third apart; else all three apart. False when a shape is wrong.
bool load_attention(WeightCtx* w, const GGUFModel& file, int i, bool cross, const GFNeed* qkv_needs, ggml_tensor** qkv,
                    ggml_tensor** pair) {
    const char* label = cross ? "Cross-attn" : "Self-attn";
    const GFNeed &qn = qkv_needs[0], &kn = qkv_needs[1], &vn = qkv_needs[2];
    const bool first = i == 0;
    // A null result means that the three could not be fused, and the next grouping is tried. Each
    // block decides for itself, but only block 0 logs its choice.
    if ((*qkv = gf_load_qkv_fused(w, file, qn.name.c_str(), kn.name.c_str(), vn.name.c_str()))) {
        if (first) std::fprintf(stderr, "[DiT] %s: Q+K+V fused\n", label);
        return fits(file, {&qn, &kn, &vn});
    }
    if (!cross && (*pair = gf_load_pair_fused(w, file, qn.name.c_str(), kn.name.c_str()))) {
        if (first) std::fprintf(stderr, "[DiT] %s: Q+K fused, V separate\n", label);
        return fits(file, {&qn, &kn}) && gf_take(w, file, kRefuser, vn);
    }
    // For cross-attention K and V are the useful pair, since both multiply the encoder rows while
    // Q multiplies the latents. One product then gives both.
    if (cross && (*pair = gf_load_pair_fused(w, file, kn.name.c_str(), vn.name.c_str()))) {
        if (first) std::fprintf(stderr, "[DiT] %s: Q separate, K+V fused\n", label);
        return gf_take(w, file, kRefuser, qn) && fits(file, {&kn, &vn});
    }
    const bool ok = gf_take(w, file, kRefuser, qn) && gf_take(w, file, kRefuser, kn) && gf_take(w, file, kRefuser, vn);
    if (first) std::fprintf(stderr, "[DiT] %s: all separate%s\n", label, cross ? "" : " (3 types differ)");
    return ok;
}

}  // namespace

// Returns false after logging and leaves the backends, the scheduler and any queued tensors in
// *dit, so the caller must pass it to dit_ggml_free in that case too. The file is closed on each
// path that opened it.
bool dit_ggml_load(DiTGGML* dit, const char* path, const char* adapter_path, float adapter_scale) {
    dit->pair = backend_init("DiT");
    dit->backend = dit->pair.backend;
    dit->cpu_backend = dit->pair.cpu;
    dit->sched = backend_sched_new(dit->pair, DIT_GRAPH_SIZE);

    GGUFModel file;
    if (!gf_load(&file, path)) {
        std::fprintf(stderr, "[Load] FATAL: cannot load %s\n", path);
        return false;
    }
    DiTConfig& c = dit->cfg;
    if (!dit_read_config(file.gguf, &c)) {
        std::fprintf(stderr, "[Load] FATAL: invalid DiT config in GGUF\n");
        gf_close(&file);
        return false;
    }
    // Fused attention wherever the backend has it, the CPU included: the plain
    // path's scores grow with the square of the length (about 14 GB per layer
    // for 600 s with batched guidance), the fused one's stay in a few rows.
    dit->use_flash_attn = fused_attention_supported(dit->backend, c.head_dim);
    // The rest of the pipeline is built for fixed widths and whole head groups.
    if (c.audio_acoustic_hidden_dim != DIT_LATENT_CHANNELS ||
        c.in_channels - c.audio_acoustic_hidden_dim != DIT_CONTEXT_CHANNELS || c.n_heads % c.n_kv_heads != 0) {
        // The head remainder cannot divide by zero, as dit_read_config has already refused a zero
        // head count.
        std::fprintf(stderr,
                     "[Load] FATAL: DiT shape not supported: latent=%d context=%d heads=%d/%d (need latent 64, "
                     "context 128, query heads a multiple of key heads)\n",
                     c.audio_acoustic_hidden_dim, c.in_channels - c.audio_acoustic_hidden_dim, c.n_heads, c.n_kv_heads);
        gf_close(&file);
        return false;
    }
    const int32_t H = c.hidden_size, F = c.intermediate_size, L = c.n_layers, D = c.head_dim;
    const int64_t q_rows = (int64_t)c.n_heads * D, kv_rows = (int64_t)c.n_kv_heads * D;

    const BlockWidths widths{H, F, D, q_rows, kv_rows};
    // Loaded before any check, as the input projection's rearrangement ends the
    // process on a tensor of the wrong size.
    const std::vector<GFNeed> temb = temb_needs(&dit->time_embed, "decoder.time_embed", H),
                              temb_r = temb_needs(&dit->time_embed_r, "decoder.time_embed_r", H);
    const std::vector<GFNeed> head = {
        gf_vector(&dit->proj_in_b, "decoder.proj_in.1.bias", H, GFUse::f32_cast),
        gf_matrix(&dit->cond_emb_w, "decoder.condition_embedder.weight", DIT_ENCODER_WIDTH, H, GFUse::product),
        gf_vector(&dit->cond_emb_b, "decoder.condition_embedder.bias", H, GFUse::f32_cast)};
    // The order counts: the first two entries are loaded before the output projection matrix and
    // the third after it, by index.
    const std::vector<GFNeed> tail = {
        gf_vector(&dit->norm_out, "decoder.norm_out.weight", H, GFUse::f32_cast),
        gf_vector(&dit->out_scale_shift_table, "decoder.scale_shift_table", 2 * (int64_t)H, GFUse::f32_cast),
        gf_vector(&dit->proj_out_b, "decoder.proj_out.1.bias", c.audio_acoustic_hidden_dim, GFUse::f32_cast)};
    // Besides the lists: the two patch projections, the unconditional row and scalar_one.
    wctx_init(&dit->wctx, int(temb.size() + temb_r.size() + head.size() + tail.size()) + L * BLOCK_TENSORS + 4);
    WeightCtx* w = &dit->wctx;
    gf_load_needs(w, file, temb);
    gf_load_needs(w, file, temb_r);
    dit->proj_in_w = dit_load_proj_in_w(w, file, "decoder.proj_in.1.weight", H, c.in_channels, c.patch_size);
    gf_load_needs(w, file, head);
    // These tensors are only queued so far. Their shapes are checked here, ahead of the upload and
    // of any graph that would use them.
    bool ok = gf_check_needs(file, kRefuser, head) && gf_check_needs(file, kRefuser, temb) &&
              gf_check_needs(file, kRefuser, temb_r);

    for (int i = 0; i < L && ok; i++) {
        DiTGGMLLayer& ly = dit->layers[i];
        const std::vector<GFNeed> n = block_needs(&ly, i, widths);
        // Each step runs only if the one before succeeded, and the ranges leave out the Q, K, V
        // entries that load_attention handles.
        ok = take_range(w, file, n, SA_NORM, SA_Q) &&
             load_attention(w, file, i, false, &n[SA_Q], &ly.sa_qkv, &ly.sa_qk) &&
             take_range(w, file, n, SA_Q_NORM, CA_Q) &&
             load_attention(w, file, i, true, &n[CA_Q], &ly.ca_qkv, &ly.ca_kv) &&
             take_range(w, file, n, CA_Q_NORM, GATE);
        if (!ok) break;
        // The fused matrix has the gate rows first and the up rows second, the order in which
        // ggml_swiglu splits its input.
        if ((ly.gate_up = gf_load_pair_fused(w, file, n[GATE].name.c_str(), n[UP].name.c_str()))) {
            if (i == 0) std::fprintf(stderr, "[DiT] MLP: gate+up fused\n");
            ok = fits(file, {&n[GATE], &n[UP]});
        } else {
            ok = take_range(w, file, n, GATE, DOWN);
            if (i == 0) std::fprintf(stderr, "[DiT] MLP: gate+up separate (types differ)\n");
        }
        ok = ok && take_range(w, file, n, DOWN, BLOCK_TENSORS);
        // Even blocks get type 0 and are given the self-attention mask by the graph builder; odd
        // blocks run without one.
        ly.layer_type = i & 1;
    }
    ok = ok && take_range(w, file, tail, 0, 2);
    if (ok) {
        dit->proj_out_w =
            dit_load_proj_out_w(w, file, "decoder.proj_out.1.weight", H, c.audio_acoustic_hidden_dim, c.patch_size);
        ok = take_range(w, file, tail, 2, 3);
    }
    if (ok) {
        // Guidance reads exactly one encoder row; a row of another size leaves it unavailable.
        if (const GGUFTensor* nc = dit_null_condition(file)) {
            // Read back as floats for guidance.
            ok = gf_take(w, file, kRefuser,
                         gf_vector(&dit->null_condition_emb, nc->name, DIT_ENCODER_WIDTH, GFUse::floats));
            if (ok) std::fprintf(stderr, "[Load] null_condition_emb found (CFG available)\n");
        } else if (const GGUFTensor* nc = gf_tensor(file, DIT_NULL_CONDITION)) {
            std::fprintf(stderr, "[Load] WARNING: null_condition_emb holds %lld values, expected %d: no CFG\n",
                         (long long)gf_tensor_elements(*nc), DIT_ENCODER_WIDTH);
        }
    }
    if (!ok) {
        gf_close(&file);
        return false;
    }

    // A constant 1 for the graph's (1 + scale) factors. It is stored and uploaded with the
    // weights, so it is not an input to be set for each compute.
    dit->scalar_one = ggml_new_tensor_1d(w->ctx, GGML_TYPE_F32, 1);
    ggml_set_name(dit->scalar_one, "scalar_one");
    w->staging.push_back({1.0f});
    w->pending.push_back({dit->scalar_one, w->staging.back().data(), sizeof(float), 0});

    // Runs after the tensors are queued and before wctx_alloc uploads them, while the file is
    // still open. An adapter that cannot be merged fails the whole load.
    if (adapter_path) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!adapter_merge(w, file, adapter_path, adapter_scale, dit->backend)) {
            std::fprintf(stderr, "[Adapter] FATAL: no tensors merged (model mismatch)\n");
            gf_close(&file);
            return false;
        }
        std::fprintf(stderr, "[Adapter] Merge time: %.1f ms\n", ms_since(t0));
    }
    if (!wctx_alloc(w, dit->backend)) {
        gf_close(&file);
        return false;
    }
    gf_close(&file);
    // Must follow wctx_alloc, because the matrices are rearranged in place, and the adapter merge,
    // which works on the ordinary layout.
    if (backend_packs_matrices(dit->pair)) pack_for_cpu_kernel(dit);
    std::fprintf(stderr, "[Load] DiT: %d layers, H=%d, Nh=%d/%d, D=%d\n", L, H, c.n_heads, c.n_kv_heads, D);
    return true;
}

// Turns one time value into two results: the returned embedding of width H for the final layer,
// and *proj of width 6 · H for the blocks. A time of 0.5 is scaled to 500 before the sinusoids.
// The suffix keeps the tensor names of the two embedders apart.
ggml_tensor* dit_ggml_build_temb(ggml_context* ctx, DiTGGMLTembWeights* w, ggml_tensor* t, ggml_tensor** proj,
                                 const char* suffix) {
    char name[64];
    ggml_tensor* e = ggml_timestep_embedding(ctx, ggml_scale(ctx, t, 1000.0f), 256, 10000);
    std::snprintf(name, sizeof name, "sinusoidal%s", suffix);
    name_out(e, name);
    // The null argument keeps these products away from the rearranged-matrix lookup, which suits
    // matrices that pack_for_cpu_kernel leaves alone.
    ggml_tensor* h1 = linear(ctx, nullptr, w->linear_1_w, w->linear_1_b, e);
    std::snprintf(name, sizeof name, "temb_lin1%s", suffix);
    name_out(h1, name);
    ggml_tensor* temb = linear(ctx, nullptr, w->linear_2_w, w->linear_2_b, ggml_silu(ctx, h1));
    *proj = linear(ctx, nullptr, w->time_proj_w, w->time_proj_b, ggml_silu(ctx, temb));
    return temb;
}

// Works on x of shape [H, S, Ng] and returns the same shape. A null mask lets each token attend to
// all tokens of its own item.
ggml_tensor* dit_ggml_build_self_attn(ggml_context* ctx, DiTGGML* dit, DiTGGMLLayer* ly, ggml_tensor* x,
                                      ggml_tensor* positions, ggml_tensor* mask, int32_t S, int32_t Ng,
                                      int32_t layer_index) {
    const DiTConfig& c = dit->cfg;
    const int32_t D = c.head_dim, Nh = c.n_heads, Nkv = c.n_kv_heads;
    const int64_t qr = (int64_t)Nh * D, kr = (int64_t)Nkv * D;
    ggml_tensor *q, *k, *v;
    if (ly->sa_qkv) {
        ggml_tensor* z = product(ctx, dit, ly->sa_qkv, x);
        q = rows_of(ctx, z, 0, qr);
        k = rows_of(ctx, z, qr, kr);
        v = rows_of(ctx, z, qr + kr, kr);
    } else if (ly->sa_qk) {
        // Both products read the same x, so it is quantized once and shared; the result is null if
        // neither matrix was rearranged.
        ggml_tensor* xq = quantized_once(ctx, dit, x, {ly->sa_qk, ly->sa_v});
        ggml_tensor* z = product(ctx, dit, ly->sa_qk, x, xq);
        q = rows_of(ctx, z, 0, qr);
        k = rows_of(ctx, z, qr, kr);
        v = product(ctx, dit, ly->sa_v, x, xq);
    } else {
        ggml_tensor* xq = quantized_once(ctx, dit, x, {ly->sa_q, ly->sa_k, ly->sa_v});
        q = product(ctx, dit, ly->sa_q, x, xq);
        k = product(ctx, dit, ly->sa_k, x, xq);
        v = product(ctx, dit, ly->sa_v, x, xq);
    }
    // The reshape comes before the norm so that each head's D values are normalized on their own
    // rather than the joined row.
    q = rms(ctx, dit, ggml_reshape_4d(ctx, q, D, Nh, S, Ng), ly->sa_q_norm);
    k = rms(ctx, dit, ggml_reshape_4d(ctx, k, D, Nkv, S, Ng), ly->sa_k_norm);
    v = ggml_reshape_4d(ctx, v, D, Nkv, S, Ng);
    auto rope = [&](ggml_tensor* a, int32_t heads) {
        // ggml_rope_ext wants one position for each index of the third dimension. Tokens and items
        // are therefore merged into S · Ng, the length of the positions input, and separated again
        // afterwards.
        ggml_tensor* r = ggml_rope_ext(ctx, ggml_reshape_3d(ctx, a, D, heads, (int64_t)S * Ng), positions, nullptr, D,
                                       GGML_ROPE_TYPE_NEOX, 0, c.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        return ggml_reshape_4d(ctx, r, D, heads, S, Ng);
    };
    q = rope(q, Nh);
    k = rope(k, Nkv);
    if (layer_index == 0) {
        name_out(q, "layer0_q_after_rope");
        name_out(k, "layer0_k_after_rope");
    }
    // Moves the heads behind the tokens, to [D, S, heads, Ng], the layout attention() expects.
    q = ggml_permute(ctx, q, 0, 2, 1, 3);
    k = ggml_permute(ctx, k, 0, 2, 1, 3);
    v = ggml_permute(ctx, v, 0, 2, 1, 3);
    ggml_tensor* o = attention(ctx, dit, q, k, v, mask, S, Ng);
    if (layer_index == 0) name_out(o, "layer0_attn_out");
    return product(ctx, dit, ly->sa_o, o);
}

// Describes the whole forward pass for Ng items of T frames and enc_S encoder rows; nothing is
// computed here. T must be a multiple of the patch size, since S = T / P truncates and the
// reshapes need the exact number of values. The last n_uniform items are those whose encoder rows
// are all equal.
ggml_cgraph* dit_ggml_build_graph(ggml_context* ctx, DiTGGML* dit, int32_t T, int32_t enc_S, int32_t Ng,
                                  int32_t n_uniform) {
    const DiTConfig& c = dit->cfg;
    const int32_t H = c.hidden_size, P = c.patch_size, S = T / P, A = c.audio_acoustic_hidden_dim;
    const int32_t D = c.head_dim, Nh = c.n_heads, Nkv = c.n_kv_heads, L = c.n_layers;
    const int64_t qr = (int64_t)Nh * D;
    // With Ng = 4 and n_uniform = 2, items 0 and 1 take the full cross-attention and items 2 and 3
    // the shortcut. A count of zero or less, or one covering the whole batch, turns the shortcut
    // off, so Nc is at least 1 for a batch that is not empty.
    const int32_t Nu = n_uniform > 0 && n_uniform < Ng ? n_uniform : 0, Nc = Ng - Nu;
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, DIT_GRAPH_SIZE, false);

    // The caller finds these tensors by name and has to fill them before the compute.
    auto input = [&](ggml_tensor* t, const char* name) {
        ggml_set_name(t, name);
        ggml_set_input(t);
        return t;
    };
    ggml_tensor* latents = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.in_channels, T, Ng), "input_latents");
    ggml_tensor* enc = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, DIT_ENCODER_WIDTH, enc_S, Ng), "enc_hidden");
    ggml_tensor* t = input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1), "t");
    ggml_tensor* t_r = input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1), "t_r");
    ggml_tensor* positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t)S * Ng), "positions");
    ggml_tensor* sa_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, S, S, 1, Ng), "sa_mask_sw");
    ggml_tensor* ca_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, enc_S, S, 1, Ng), "ca_mask");

    ggml_tensor *proj_t, *proj_r;
    ggml_tensor* temb_t = name_out(dit_ggml_build_temb(ctx, &dit->time_embed, t, &proj_t, "_t"), "temb_t");
    // The second embedder sees the difference t - t_r, not t_r itself. When both times are equal
    // its input is 0, but its output is still added.
    ggml_tensor* temb_r =
        name_out(dit_ggml_build_temb(ctx, &dit->time_embed_r, ggml_sub(ctx, t, t_r), &proj_r, "_r"), "temb_r");
    ggml_tensor* temb = name_out(ggml_add(ctx, temb_t, temb_r), "temb");
    ggml_tensor* tproj = name_out(ggml_add(ctx, proj_t, proj_r), "tproj");

    // This replaces the name "input_latents" given above, so from here on the tensor is found as
    // "proj_in_input".
    name_out(latents, "proj_in_input");
    // P frames in a row become one token of in_channels · P values, in the order
    // load_patch_projection gave the matrix columns.
    ggml_tensor* h = linear(ctx, dit, dit->proj_in_w, dit->proj_in_b,
                            ggml_reshape_3d(ctx, latents, (int64_t)c.in_channels * P, S, Ng));
    name_out(h, "hidden_after_proj_in");
    // The items with encoder rows of their own, and the one row of the uniform ones.
    ggml_tensor* cond = name_out(linear(ctx, dit, dit->cond_emb_w, dit->cond_emb_b, Nu ? items(ctx, enc, 0, Nc) : enc),
                                 "enc_after_cond_emb");
    // Reads only the first encoder row of item Nc and uses it for all Nu uniform items, so these
    // must share the same row among themselves as well.
    ggml_tensor* cond_row =
        Nu ? linear(ctx, dit, dit->cond_emb_w, dit->cond_emb_b,
                    ggml_view_2d(ctx, enc, DIT_ENCODER_WIDTH, 1, enc->nb[1], (size_t)Nc * enc->nb[2]))
           : nullptr;
    ggml_tensor* ca_mask_c =
        Nu ? ggml_view_4d(ctx, ca_mask, enc_S, S, 1, Nc, ca_mask->nb[1], ca_mask->nb[2], ca_mask->nb[3], 0) : ca_mask;
    ggml_tensor* cond_q = nullptr;  // cond quantized once for every block's keys and values
    ggml_tensor* one = dit->scalar_one;

    for (int32_t i = 0; i < L; i++) {
        DiTGGMLLayer* ly = &dit->layers[i];
        // One vector of 6 · H values modulates the block. The batch has a single t, so the same
        // shifts, scales and gates apply to each token and item by broadcasting.
        ggml_tensor* m = ggml_add(ctx, ggml_reshape_1d(ctx, as_f32(ctx, ly->scale_shift_table), 6 * (int64_t)H),
                                  ggml_reshape_1d(ctx, tproj, 6 * (int64_t)H));
        auto slice = [&](int j) { return ggml_view_1d(ctx, m, H, (size_t)j * H * sizeof(float)); };
        ggml_tensor *shift1 = slice(0), *scale1 = slice(1), *gate1 = slice(2);
        ggml_tensor *shift2 = slice(3), *scale2 = slice(4), *gate2 = slice(5);

        // Computes norm(h) · (1 + scale) + shift, so a scale and shift of 0 leave the normalized
        // input as it is.
        ggml_tensor* x =
            ggml_add(ctx, ggml_mul(ctx, rms(ctx, dit, h, ly->self_attn_norm), ggml_add(ctx, scale1, one)), shift1);
        if (i == 0) name_out(x, "layer0_sa_input");
        ggml_tensor* a =
            dit_ggml_build_self_attn(ctx, dit, ly, x, positions, ly->layer_type == 0 ? sa_mask : nullptr, S, Ng, i);
        if (i == 0) name_out(a, "layer0_sa_output");
        // The gate scales what the block adds to h; at 0 the self-attention would have no effect.
        h = ggml_add(ctx, h, ggml_mul(ctx, a, gate1));
        if (i == 0) name_out(h, "layer0_after_self_attn");

        // Cross-attention: queries from the latents, keys and values from the conditioning.
        ggml_tensor* hc = Nu ? items(ctx, h, 0, Nc) : h;
        // Cross-attention takes no part in the modulation: it has a plain norm and an ungated
        // residual.
        x = rms(ctx, dit, hc, ly->cross_attn_norm);
        ggml_tensor *q, *k, *v;
        // Made in the first block and reused, as cond does not change between blocks. While it is
        // null, the next block asks again for its own matrices.
        if (!cond_q) cond_q = quantized_once(ctx, dit, cond, {ly->ca_qkv, ly->ca_kv, ly->ca_k, ly->ca_v});
        // In a fused matrix the first qr rows are the query projection; cross_keys_values takes
        // the rows after them.
        q = product(ctx, dit, ly->ca_qkv ? weight_rows(ctx, ly->ca_qkv, 0, qr) : ly->ca_q, x);
        cross_keys_values(ctx, dit, ly, cond, cond_q, &k, &v);
        q = ggml_permute(ctx, rms(ctx, dit, ggml_reshape_4d(ctx, q, D, Nh, S, Nc), ly->ca_q_norm), 0, 2, 1, 3);
        k = ggml_permute(ctx, rms(ctx, dit, ggml_reshape_4d(ctx, k, D, Nkv, enc_S, Nc), ly->ca_k_norm), 0, 2, 1, 3);
        v = ggml_permute(ctx, ggml_reshape_4d(ctx, v, D, Nkv, enc_S, Nc), 0, 2, 1, 3);
        ggml_tensor* o = attention(ctx, dit, q, k, v, ca_mask_c, S, Nc);
        hc = ggml_add(ctx, hc, product(ctx, dit, ly->ca_o, o));
        // The uniform items skipped the attention: their shared [H, 1] result is broadcast over
        // the S tokens. Joining along dimension 2 restores the item order, which the next block's
        // masks and positions depend on.
        h = Nu ? ggml_concat(ctx, hc,
                             ggml_add(ctx, items(ctx, h, Nc, Nu), uniform_cross_attention(ctx, dit, ly, cond_row)), 2)
               : hc;
        if (i == 0) name_out(h, "layer0_after_cross_attn");

        x = ggml_add(ctx, ggml_mul(ctx, rms(ctx, dit, h, ly->mlp_norm), ggml_add(ctx, scale2, one)), shift2);
        ggml_tensor* y;
        if (ly->gate_up) {
            // ggml_swiglu passes the first half of each row through SiLU and multiplies it by the
            // second. The split form in the other branch does the same with two tensors.
            y = ggml_swiglu(ctx, product(ctx, dit, ly->gate_up, x));
        } else {
            ggml_tensor* xq = quantized_once(ctx, dit, x, {ly->gate, ly->up});
            y = ggml_swiglu_split(ctx, product(ctx, dit, ly->gate, x, xq), product(ctx, dit, ly->up, x, xq));
        }
        h = ggml_add(ctx, h, ggml_mul(ctx, product(ctx, dit, ly->down, y), gate2));
        // Intermediate states kept for reading back. In a model with fewer layers the fixed
        // numbers simply do not occur, and the last layer is named whatever its number.
        if (i == 0 || i == 6 || i == 12 || i == 18 || i == L - 1) {
            char name[32];
            std::snprintf(name, sizeof name, "hidden_after_layer%d", i);
            name_out(h, name);
        }
    }

    ggml_tensor* table = as_f32(ctx, dit->out_scale_shift_table);
    // The final layer has no gate: its table holds one shift and one scale row, and both are
    // offset by the same temb of width H, not by the 6 · H projection.
    ggml_tensor* shift = ggml_add(ctx, ggml_view_1d(ctx, table, H, 0), ggml_reshape_1d(ctx, temb, H));
    ggml_tensor* scale =
        ggml_add(ctx, ggml_view_1d(ctx, table, H, (size_t)H * sizeof(float)), ggml_reshape_1d(ctx, temb, H));
    ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, rms(ctx, dit, h, dit->norm_out), ggml_add(ctx, scale, one)), shift);
    // A plain product, because proj_out_w is not among the matrices that pack_for_cpu_kernel
    // rearranges.
    ggml_tensor* v = ggml_mul_mat(ctx, dit->proj_out_w, x);  // [A·P, S, Ng]
    // Each token's A · P outputs are P frames of A channels, so the reshape alone restores T
    // frames. The bias has one value per channel and can only be added after it.
    v = ggml_add(ctx, ggml_reshape_3d(ctx, v, A, T, Ng), as_f32(ctx, dit->proj_out_b));
    name_out(v, "velocity");
    ggml_build_forward_expand(gf, v);
    return gf;
}

// Passes null when the key names no adapter, which skips the merge. On failure the partly loaded
// state is released here, so the caller gets either a complete module or null.
void* dit_store_load(const ModelKey& key, uint64_t* weight_bytes) {
    DiTGGML* dit = new DiTGGML{};
    if (!dit_ggml_load(dit, key.path.c_str(), key.adapter.empty() ? nullptr : key.adapter.c_str(), key.adapter_scale)) {
        dit_ggml_free(dit);
        delete dit;
        return nullptr;
    }
    *weight_bytes = dit->wctx.buffer ? ggml_backend_buffer_get_size(dit->wctx.buffer) : 0;
    return dit;
}

// The counterpart of dit_store_load for the same pointer; null is accepted, as both calls below
// ignore it.
void dit_store_free(void* module) {
    DiTGGML* dit = static_cast<DiTGGML*>(module);
    dit_ggml_free(dit);
    delete dit;
}
