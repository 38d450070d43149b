/*
 * Turns groups of five latent frames into single integer codes and codes back into frames, each
 * way through a small two-layer transformer run with ggml. One shared template loads both
 * networks, taking the hidden width from one of the file's tensors and checking the rest against
 * it. Encoding goes from frames through the network to six numbers, which fsq_quantize packs into
 * a code; decoding starts with fsq_code_values and runs the other network over a group of codes.
 * Each call builds its own graph but shares the scheduler kept in the module, so one module must
 * not serve two calls at once.
 */
#include "context.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dit.h"
#include "graph_helpers.h"
#include "qwen3.h"

namespace {

// Digit k of a code runs from 0 to kLevels[k] - 1.
constexpr int32_t kLevels[FSQ_DIGITS] = {8, 8, 8, 5, 5, 5};
// Each place is the product of the levels before it: 8 · 8 · 8 = 512, then 512 · 5 = 2560 and 2560
// · 5 = 12800. With the last level of 5 that makes 64000 distinct codes, so a change to kLevels
// needs new places as well.
constexpr int32_t kPlaces[FSQ_DIGITS] = {1, 8, 64, 512, 2560, 12800};

// Both FSQ modules hold the same parts and are freed alike.
template <class M>
void fsq_module_free(void* p) {
    auto* m = static_cast<M*>(p);
    if (!m) return;
    // The resources are fields of *m, so they are released before the struct is deleted.
    release_module_resources(nullptr, &m->wctx, &m->sched, &m->pair);
    delete m;
}

// The pooled stacks of both FSQ modules: full attention over one code's frames.
void fsq_stack_config(Qwen3Config* c) {
    // These three values are set here in code; fsq_load then passes the same struct to
    // qwen3_config_from_file.
    c->rope_theta = 1000000.0f;
    c->rms_norm_eps = 1e-6f;
    c->causal = false;
}

// The tensors of an FSQ module of width H around its two-layer stack, in
// loading order; H < 0 leaves every width open. All are loaded as stored: the
// graphs multiply the matrices and cast the vectors and tables to F32.
struct FsqParts {
    std::vector<GFNeed> head;  // head[width_from] gives H as its row count
    // A printf format with one %d for the layer number; fsq_load expands it for layers 0 and 1.
    const char* layers_fmt;
    std::vector<GFNeed> tail;
};

// Loads both FSQ modules alike: checks every tensor against the width the
// file gives, then loads the head tensors, the two layers and the tail
// tensors. Null (with the refusal's line) when the file does not fit.
template <class M>
M* fsq_load(const ModelKey& key, uint64_t* weight_bytes, const char* open_tag, const char* what, size_t width_from,
            FsqParts (*parts)(M* m, int64_t H)) {
    const char* path = key.path.c_str();
    GGUFModel gf;
    if (!gf_load(&gf, path)) {
        std::fprintf(stderr, "%s FATAL: cannot load %s\n", open_tag, path);
        return nullptr;
    }
    auto* m = new M();
    Qwen3Config& c = m->config;
    fsq_stack_config(&c);
    const GFRefuser by{"[Load]", what};
    // The first call of parts has no width yet, so only the one tensor that reveals it is looked
    // up. The list is then built again with the real H for the checks and the loading. Both lists
    // point at the tensor slots inside m, which is why m is created first.
    const GGUFTensor* width = gf_need(gf, by, parts(m, -1).head[width_from]);
    // Without the width tensor H is 0, but ok then stops at its first operand and the second list
    // goes unused.
    const int64_t H = width ? width->ne[1] : 0;
    const FsqParts p = parts(m, H);
    bool ok = width && gf_check_needs(gf, by, p.head) && qwen3_config_from_file(gf, p.layers_fmt, H, 2, &c, what) &&
              gf_check_needs(gf, by, p.tail);
    // The modules hold exactly two layers and the loading loop below fills both, so another count
    // cannot be accepted.
    if (ok && c.n_layers != 2) {
        std::fprintf(stderr, "[Load] FATAL: %s: %d layers, expected 2\n", what, c.n_layers);
        ok = false;
    }
    // No backend or weight context exists at this point, so only the file and the struct are given
    // back.
    if (!ok) {
        release_module_resources(&gf, nullptr, nullptr, nullptr);
        delete m;
        return nullptr;
    }
    m->pair = backend_init(what);
    m->use_flash_attn = m->pair.has_gpu;
    WeightCtx* w = &m->wctx;
    // Room for the listed tensors plus those of the two layers; a tensor added to a parts list is
    // counted by itself.
    wctx_init(w, int(p.head.size() + p.tail.size()) + 2 * QWEN3_LAYER_TENSORS);
    gf_load_needs(w, gf, p.head);
    for (int i = 0; i < 2; ++i) {
        char pre[64];
        std::snprintf(pre, sizeof pre, p.layers_fmt, i);
        qwen3_load_layer(w, gf, &m->layers[i], pre, -1);
    }
    gf_load_needs(w, gf, p.tail);
    if (!wctx_alloc(w, m->pair.backend)) {
        release_module_resources(&gf, w, nullptr, &m->pair);
        delete m;
        return nullptr;
    }
    gf_close(&gf);
    // Created last, so the failure paths above have no scheduler to free. The 4096 matches the
    // graph size that encoding and decoding ask for.
    m->sched = backend_sched_new(m->pair, 4096);
    *weight_bytes = w->buffer ? ggml_backend_buffer_get_size(w->buffer) : 0;
    return m;
}

// The position in the head list matters: detok_load passes index 2, which is embed_w, an H by H
// matrix whose row count gives the width. The first entry also has H rows, while the bias between
// them has no row count to offer.
FsqParts detok_parts(DetokGGML* m, int64_t H) {
    return {{gf_matrix(&m->project_out_w, "tokenizer.quantizer.project_out.weight", FSQ_DIGITS, H, GFUse::product),
             gf_vector(&m->project_out_b, "tokenizer.quantizer.project_out.bias", H, GFUse::cast),
             gf_matrix(&m->embed_w, "detokenizer.embed_tokens.weight", H, H, GFUse::product),
             gf_vector(&m->embed_b, "detokenizer.embed_tokens.bias", H, GFUse::cast),
             gf_matrix(&m->special_tokens, "detokenizer.special_tokens", H, DETOK_FRAMES_PER_CODE, GFUse::cast)},
            "detokenizer.layers.%d",
            {gf_vector(&m->norm, "detokenizer.norm.weight", H, GFUse::cast),
             gf_matrix(&m->proj_out_w, "detokenizer.proj_out.weight", H, DIT_LATENT_CHANNELS, GFUse::product),
             gf_vector(&m->proj_out_b, "detokenizer.proj_out.bias", DIT_LATENT_CHANNELS, GFUse::cast)}};
}

// Here tok_load passes index 0, the projection from latent channels to H, so that entry has to
// stay first.
FsqParts tok_parts(TokGGML* m, int64_t H) {
    return {
        {gf_matrix(&m->acoustic_proj_w, "tokenizer.audio_acoustic_proj.weight", DIT_LATENT_CHANNELS, H, GFUse::product),
         gf_vector(&m->acoustic_proj_b, "tokenizer.audio_acoustic_proj.bias", H, GFUse::cast),
         gf_matrix(&m->pooler_embed_w, "tokenizer.attention_pooler.embed_tokens.weight", H, H, GFUse::product),
         gf_vector(&m->pooler_embed_b, "tokenizer.attention_pooler.embed_tokens.bias", H, GFUse::cast),
         gf_vector(&m->pooler_special_token, "tokenizer.attention_pooler.special_token", H, GFUse::cast)},
        "tokenizer.attention_pooler.layers.%d",
        {gf_vector(&m->pooler_norm, "tokenizer.attention_pooler.norm.weight", H, GFUse::cast),
         gf_matrix(&m->project_in_w, "tokenizer.quantizer.project_in.weight", H, FSQ_DIGITS, GFUse::product),
         gf_vector(&m->project_in_b, "tokenizer.quantizer.project_in.bias", FSQ_DIGITS, GFUse::cast)}};
}

void* detok_load(const ModelKey& key, uint64_t* weight_bytes) {
    DetokGGML* m = fsq_load<DetokGGML>(key, weight_bytes, "[Load]", "Detokenizer", 2, detok_parts);
    if (m) std::fprintf(stderr, "[Load] Detokenizer: FSQ(6->2048) + 2L encoder(S=5, 2048->64)\n");
    return m;
}

void* tok_load(const ModelKey& key, uint64_t* weight_bytes) {
    TokGGML* m = fsq_load<TokGGML>(key, weight_bytes, "[Tok]", "Tokenizer", 0, tok_parts);
    if (m) std::fprintf(stderr, "[Tok] Loaded: 2 layers, H=%d, pool_window=5\n", (int)m->config.hidden_size);
    return m;
}

}  // namespace

// Loader and free function travel as a pair over void*, so both must name the same module type.
StoreLoader detok_store_loader() {
    return {detok_load, fsq_module_free<DetokGGML>};
}

StoreLoader tok_store_loader() {
    return {tok_load, fsq_module_free<TokGGML>};
}

// Squashes each value with tanh, stretches it to 0 .. level - 1, rounds half up and adds the digit
// times its place. Six zeros give 3.5 + 0.5 = 4 for the levels of 8 and floor(2.5) = 2 for those
// of 5, so the code is 4 + 32 + 256 + 1024 + 5120 + 25600 = 32036. The largest code is 63999.
int32_t fsq_quantize(const float z[FSQ_DIGITS]) {
    int32_t code = 0;
    for (int k = 0; k < FSQ_DIGITS; ++k) {
        const float v = std::tanh(z[k]);
        float d = std::floor((v + 1.0f) * float(kLevels[k] - 1) / 2.0f + 0.5f);
        if (!(d >= 0.0f)) d = 0.0f;  // NaN too: a float-to-int conversion of it is undefined
        if (d > float(kLevels[k] - 1)) d = float(kLevels[k] - 1);
        code += int32_t(d) * kPlaces[k];
    }
    return code;
}

// Builds the graph for one group of five frames, allocates it once and computes it n times. When a
// compute fails, the codes of the earlier groups are already written although the result is -1.
int tok_ggml_encode(TokGGML* m, const float* latents, int n, int32_t* codes) {
    if (!m || !latents || !codes || n < 1) return -1;
    const Qwen3Config& c = m->config;
    const int64_t H = c.hidden_size;
    const size_t bytes = ggml_tensor_overhead() * 256 + ggml_graph_overhead_custom(4096, false);
    void* mem = std::malloc(bytes);
    if (!mem) {
        std::fprintf(stderr, "[FSQ-Tok] OOM allocating graph context (%zu bytes)\n", bytes);
        return -1;
    }
    // The last field turns data allocation off: this memory holds only tensor and graph
    // descriptions, and the scheduler provides the data buffers.
    ggml_init_params ip = {bytes, mem, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 4096, false);
    ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, DIT_LATENT_CHANNELS, DETOK_FRAMES_PER_CODE);
    ggml_set_name(in, "tok_in");
    ggml_set_input(in);
    ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, DETOK_FRAMES_PER_CODE + 1);
    ggml_set_name(pos, "tok_pos");
    ggml_set_input(pos);
    ggml_tensor* x = ggml_add(ctx, ggml_mul_mat(ctx, m->acoustic_proj_w, in), as_f32(ctx, m->acoustic_proj_b));
    x = ggml_add(ctx, ggml_mul_mat(ctx, m->pooler_embed_w, x), as_f32(ctx, m->pooler_embed_b));  // [H, 5]
    ggml_tensor* special = ggml_reshape_2d(ctx, as_f32(ctx, m->pooler_special_token), H, 1);
    x = ggml_concat(ctx, special, x, 1);  // [H, 6], the special token first
    for (int k = 0; k < c.n_layers; ++k)
        x = qwen3_build_layer(ctx, c, m->layers[k], x, pos, nullptr, DETOK_FRAMES_PER_CODE + 1, m->use_flash_attn);
    x = norm_mul(ctx, x, m->pooler_norm, c.rms_norm_eps);
    // Row 0 is the special token. With no mask it has attended to the five frames, so its output
    // alone stands for the group.
    x = ggml_view_2d(ctx, x, H, 1, x->nb[1], 0);
    x = ggml_add(ctx, ggml_mul_mat(ctx, m->project_in_w, x), as_f32(ctx, m->project_in_b));
    ggml_set_name(x, "tok_out");
    ggml_set_output(x);
    ggml_build_forward_expand(gf, x);
    ggml_backend_sched_reset(m->sched);
    if (!ggml_backend_sched_alloc_graph(m->sched, gf)) {
        std::fprintf(stderr, "[Tok] FATAL: graph alloc failed\n");
        ggml_free(ctx);
        std::free(mem);
        return -1;
    }
    const int32_t p[DETOK_FRAMES_PER_CODE + 1] = {0, 1, 2, 3, 4, 5};
    int rc = 0;
    for (int i = 0; i < n; ++i) {
        // Inputs are set again before each compute, as ggml may reuse an input's memory for later
        // nodes once it has been consumed.
        ggml_backend_tensor_set(pos, p, 0, sizeof p);
        ggml_backend_tensor_set(in, latents + (size_t)i * DETOK_FRAMES_PER_CODE * DIT_LATENT_CHANNELS, 0,
                                (size_t)DETOK_FRAMES_PER_CODE * DIT_LATENT_CHANNELS * sizeof(float));
        if (ggml_backend_sched_graph_compute(m->sched, gf) != GGML_STATUS_SUCCESS) {
            std::fprintf(stderr, "[Tok] FATAL: compute failed at code %d\n", i);
            rc = -1;
            break;
        }
        float z[FSQ_DIGITS];
        ggml_backend_tensor_get(x, z, 0, sizeof z);
        codes[i] = fsq_quantize(z);
    }
    ggml_backend_sched_reset(m->sched);
    ggml_free(ctx);
    std::free(mem);
    return rc;
}

// Takes the digits out of the code and spreads each over -1 to 1. Code 32036 gives digits 4, 4, 4,
// 2, 2, 2 and so about 0.143 three times, then 0 three times. Codes from 64000 up wrap: 65534
// yields the same values as 1534.
void fsq_code_values(int32_t code, float out[FSQ_DIGITS]) {
    for (int k = 0; k < FSQ_DIGITS; ++k) {
        const int32_t digit = (code / kPlaces[k]) % kLevels[k];
        out[k] = (float)digit * 2.0f / (float)(kLevels[k] - 1) - 1.0f;
    }
}

// Codes the detokenizer decodes in one graph: the products then take 160
// tokens at a time rather than 5, so the weights are read once per group
// instead of once per code. Each code's 5 tokens attend only to each other
// (a block-diagonal mask), so a group computes what its codes would alone.
constexpr int kDetokGroup = 32;

// Builds one graph of G codes and runs it group by group. For n = 70 the groups start at 0, 32 and
// 64, and the last has 6 real codes and 26 padded ones; for n = 3 the graph is just 15 tokens
// wide.
int detok_ggml_decode(DetokGGML* m, const int32_t* codes, int n, float* out) {
    if (!m || !codes || !out || n < 1) return -1;
    const Qwen3Config& c = m->config;
    const int64_t H = c.hidden_size, F = DETOK_FRAMES_PER_CODE;
    const int G = std::min(n, kDetokGroup);  // codes per graph; the last group is padded with code 0
    const int S = G * int(F);
    std::vector<uint8_t> mem(ggml_tensor_overhead() * 512 + ggml_graph_overhead_custom(4096, false));
    ggml_init_params ip = {mem.size(), mem.data(), true};
    ggml_context* ctx = ggml_init(ip);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 4096, false);
    ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, FSQ_DIGITS, G);
    ggml_set_name(in, "fsq_in");
    ggml_set_input(in);
    ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, S);
    ggml_set_name(pos, "detok_pos");
    ggml_set_input(pos);
    ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, S, S);
    ggml_set_name(mask, "detok_mask");
    ggml_set_input(mask);
    ggml_tensor* x = ggml_add(ctx, ggml_mul_mat(ctx, m->project_out_w, in), as_f32(ctx, m->project_out_b));
    x = ggml_add(ctx, ggml_mul_mat(ctx, m->embed_w, x), as_f32(ctx, m->embed_b));  // [H, G]
    // Token k of code g: the code's vector plus special token k.
    x = ggml_reshape_3d(ctx, x, H, 1, G);
    // ggml_add broadcasts only its second operand, so the code vectors are first repeated to [H,
    // 5, G]. The new tensor merely gives ggml_repeat its target shape.
    x = ggml_add(ctx, ggml_repeat(ctx, x, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, H, F, G)),
                 ggml_reshape_3d(ctx, as_f32(ctx, m->special_tokens), H, F, 1));
    x = ggml_reshape_2d(ctx, x, H, S);
    for (int k = 0; k < c.n_layers; ++k)
        x = qwen3_build_layer(ctx, c, m->layers[k], x, pos, mask, S, m->use_flash_attn);
    x = norm_mul(ctx, x, m->norm, c.rms_norm_eps);
    x = ggml_add(ctx, ggml_mul_mat(ctx, m->proj_out_w, x), as_f32(ctx, m->proj_out_b));
    ggml_set_name(x, "detok_out");
    ggml_set_output(x);
    ggml_build_forward_expand(gf, x);
    ggml_backend_sched_reset(m->sched);
    if (!ggml_backend_sched_alloc_graph(m->sched, gf)) {
        std::fprintf(stderr, "[Context] FATAL: graph alloc failed\n");
        ggml_free(ctx);
        return -1;
    }
    std::vector<int32_t> p(static_cast<size_t>(S));
    std::vector<ggml_fp16_t> blocks(size_t(S) * size_t(S), ggml_fp32_to_fp16(-INFINITY));
    // Positions restart at 0 for each code, so a code's result does not depend on its place in the
    // group. Token 7 has position 2 and may see tokens 5 to 9.
    for (int i = 0; i < S; ++i) {
        p[size_t(i)] = i % int(F);
        const int first = i / int(F) * int(F);
        for (int j = first; j < first + int(F); ++j)
            blocks[size_t(i) * size_t(S) + size_t(j)] = ggml_fp32_to_fp16(0.0f);
    }
    std::vector<float> v(size_t(G) * FSQ_DIGITS);
    int rc = 5 * n;
    for (int g0 = 0; g0 < n; g0 += G) {
        const int used = std::min(G, n - g0);
        for (int i = 0; i < G; ++i) fsq_code_values(i < used ? codes[g0 + i] : 0, v.data() + size_t(i) * FSQ_DIGITS);
        ggml_backend_tensor_set(pos, p.data(), 0, p.size() * sizeof(int32_t));
        ggml_backend_tensor_set(mask, blocks.data(), 0, blocks.size() * sizeof(ggml_fp16_t));
        ggml_backend_tensor_set(in, v.data(), 0, v.size() * sizeof(float));
        if (ggml_backend_sched_graph_compute(m->sched, gf) != GGML_STATUS_SUCCESS) {
            std::fprintf(stderr, "[Context] FATAL: detokenizer compute failed at code %d\n", g0);
            rc = -1;
            break;
        }
        // Copies the real codes' frames only, so out needs no room for padding. For the group at
        // 64 of 70 codes that is 6 · 320 = 1920 floats at offset 20480.
        ggml_backend_tensor_get(x, out + size_t(g0) * F * DIT_LATENT_CHANNELS, 0,
                                size_t(used) * F * DIT_LATENT_CHANNELS * sizeof(float));
    }
    ggml_backend_sched_reset(m->sched);
    ggml_free(ctx);
    if (rc < 0) return -1;
    std::fprintf(stderr, "[Context] Decoded: %d codes -> %d frames (%.1fs @ 25Hz)\n", n, 5 * n, 5 * n / 25.0f);
    return rc;
}
