/*
 * Loads two encoder modules and runs them to turn a song request into conditioning vectors. The
 * text encoder maps token ids to hidden states, or just to their embedding rows; the condition
 * encoder projects text vectors, runs lyric and timbre vectors through their own layer stacks and
 * packs the results into one array. Each run describes a graph, has the module's scheduler
 * allocate it, fills the inputs, computes, reads the outputs and resets the scheduler. As a module
 * has one scheduler, two runs on the same module must not overlap. Loaders check the file before
 * they take a backend reference, and the matching free function gives it back.
 */
#include "cond.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "bpe.h"
#include "dit.h"
#include "graph_helpers.h"
#include "panel_gemm.h"

namespace {

// The format must hold exactly one %d: "layers.%d" with 3 gives "layers.3". Names are cut at 127
// characters.
std::string fmt_layer(const char* fmt, int i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
    // An ne1 of 0 asks for a one-dimensional tensor, as the ids and positions need.
    ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* output(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    // The output mark keeps the allocator from reusing this memory for later nodes, so the values
    // are still there to read after the run.
    ggml_set_output(t);
    return t;
}

std::vector<int32_t> positions(int n) {
    std::vector<int32_t> p((size_t)n);
    for (int i = 0; i < n; ++i) p[(size_t)i] = i;
    return p;
}

// A small graph context with room for `slots` tensors and a graph of `nodes`.
struct GraphCtx {
    // Holds descriptions of tensors and the graph, not their data: the context is made with
    // no_alloc set, and the scheduler supplies the data memory later.
    std::vector<uint8_t> mem;
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf = nullptr;
    GraphCtx(size_t slots, size_t nodes) {
        // Inputs and the result of each operation take a slot, so adding operations or layers to a
        // graph may call for a larger number.
        mem.resize(ggml_tensor_overhead() * slots + ggml_graph_overhead_custom(nodes, false));
        ggml_init_params ip = {mem.size(), mem.data(), true};
        ctx = ggml_init(ip);
        gf = ggml_new_graph_custom(ctx, nodes, false);
    }
    ~GraphCtx() {
        // The context lives inside mem, so it is freed here, before the members are destroyed.
        if (ctx) ggml_free(ctx);
    }
};

template <class T>
void set(ggml_tensor* t, const std::vector<T>& v) {
    // The tensor sets the byte count: v must hold at least as many elements, and the graph must
    // already be allocated.
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// Rows of a file's tokenizer token array, 0 when the file has none.
int64_t tokenizer_ids(const GGUFModel& gf) {
    const int64_t id = gf_key_array(gf.gguf, "tokenizer.ggml.tokens", false);
    return id < 0 ? 0 : (int64_t)gguf_get_arr_n(gf.gguf, id);
}

// ---- text encoder ---------------------------------------------------------------

void text_enc_free(void* p) {
    auto* m = static_cast<Qwen3GGML*>(p);
    if (!m) return;
    release_module_resources(nullptr, &m->wctx, &m->sched, &m->pair);
    delete m;
}

// Returns null on failure with everything taken so far given back. On success the module belongs
// to the caller, who ends it with text_enc_free.
void* text_enc_load(const ModelKey& key, uint64_t* weight_bytes) {
    const char* path = key.path.c_str();
    GGUFModel gf;
    if (!gf_load(&gf, path, false)) {  // only the tokenizer's length is read here
        std::fprintf(stderr, "[Load] FATAL: cannot load %s\n", path);
        return nullptr;
    }
    auto* m = new Qwen3GGML();
    Qwen3Config& c = m->config;
    c.rope_theta = 1000000.0f;
    c.rms_norm_eps = 1e-6f;
    c.causal = true;
    const GFRefuser by{"[Load]", "TextEncoder"};
    // The table's two extents are open (-1), and the norm's 0 stands in until the table's width is
    // known below.
    std::vector<GFNeed> needs = {gf_matrix(&m->embed_tokens, "embed_tokens.weight", -1, -1, GFUse::rows),
                                 gf_vector(&m->norm, "norm.weight", 0, GFUse::f32_cast)};
    const GGUFTensor* emb = gf_need(gf, by, needs[0]);
    bool ok = emb != nullptr;
    if (ok) needs[1].extents = {emb->ne[0]};
    // The order matters: emb is read only once it is known to exist, and the needs are checked
    // after the norm has its width.
    ok = ok && qwen3_config_from_file(gf, "layers.%d", emb->ne[0], COND_MAX_LAYERS, &c, by.what) &&
         gf_check_needs(gf, by, needs);
    if (ok) {
        // Every id the tokenizer can give must name a row of the table.
        m->vocab_rows = (int32_t)std::min<int64_t>(emb->ne[1], INT32_MAX);
        const int64_t ids = tokenizer_ids(gf);
        // Fewer than one id also covers a file without a tokenizer. A table of 151643 rows fails,
        // since its last row is 151642 and the end-of-text id is 151643.
        if (ids < 1 || ids > m->vocab_rows || TOKEN_ENDOFTEXT >= m->vocab_rows) {
            std::fprintf(stderr,
                         "[Load] FATAL: TextEncoder: tokenizer has %lld ids, embedding table %d rows (need every "
                         "id and <|endoftext|> %d inside)\n",
                         (long long)ids, m->vocab_rows, TOKEN_ENDOFTEXT);
            ok = false;
        }
    }
    // No backend reference has been taken yet, so there is just the file to close and the module
    // to delete.
    if (!ok) {
        release_module_resources(&gf, nullptr, nullptr, nullptr);
        delete m;
        return nullptr;
    }
    m->pair = backend_init("TextEncoder");
    m->use_flash_attn = m->pair.has_gpu;
    // The count must cover the layers' tensors and the ones listed in needs; both groups are
    // requested before wctx_alloc runs, and the file stays open until then.
    wctx_init(&m->wctx, c.n_layers * QWEN3_LAYER_TENSORS + int(needs.size()));
    gf_load_needs(&m->wctx, gf, needs);
    std::fprintf(stderr, "[Load] TextEncoder: %dL, H=%d, Nh=%d/%d\n", c.n_layers, c.hidden_size, c.n_heads,
                 c.n_kv_heads);
    for (int i = 0; i < c.n_layers; ++i) qwen3_load_layer(&m->wctx, gf, &m->layers[i], fmt_layer("layers.%d", i), i);
    if (!wctx_alloc(&m->wctx, m->pair.backend)) {
        release_module_resources(&gf, &m->wctx, nullptr, &m->pair);
        delete m;
        return nullptr;
    }
    gf_close(&gf);
    // The embedding table stays in rows: lookups read it.
    if (backend_packs_matrices(m->pair)) qwen3_pack_layers(&m->cpu_packed, m->layers, c.n_layers, "TextEncoder");
    // The same size as the node limit of the graph in qwen3_forward; raise the two together.
    m->sched = backend_sched_new(m->pair, 4096);
    *weight_bytes = m->wctx.buffer ? ggml_backend_buffer_get_size(m->wctx.buffer) : 0;
    return m;
}

// ---- condition encoder ------------------------------------------------------------

void cond_enc_free(void* p) {
    auto* m = static_cast<CondGGML*>(p);
    if (!m) return;
    release_module_resources(nullptr, &m->wctx, &m->sched, &m->pair);
    delete m;
}

// The tensors of one branch (lyric or timbre) around its layers; the input
// width of its embedding is left open.
std::vector<GFNeed> branch_needs(const std::string& pre, ggml_tensor** embed_w, ggml_tensor** embed_b,
                                 ggml_tensor** norm) {
    // The embedding matrix must stay first: cond_enc_load takes the branch's input width from
    // entry 0.
    return {gf_matrix(embed_w, pre + ".embed_tokens.weight", -1, DIT_ENCODER_WIDTH, GFUse::product),
            gf_vector(embed_b, pre + ".embed_tokens.bias", DIT_ENCODER_WIDTH, GFUse::f32),
            gf_vector(norm, pre + ".norm.weight", DIT_ENCODER_WIDTH, GFUse::f32_cast)};
}

// Follows the same course as text_enc_load: check the whole file, take the backend, request the
// tensors, allocate, close the file.
void* cond_enc_load(const ModelKey& key, uint64_t* weight_bytes) {
    const char* path = key.path.c_str();
    GGUFModel gf;
    if (!gf_load(&gf, path)) {
        std::fprintf(stderr, "[Load] FATAL: cannot load %s\n", path);
        return nullptr;
    }
    auto* m = new CondGGML();
    // Neither branch is causal: a lyric line or timbre frame may look at what follows it.
    for (Qwen3Config* c : {&m->lyric_config, &m->timbre_config}) {
        c->rope_theta = 1000000.0f;
        c->rms_norm_eps = 1e-6f;
        c->causal = false;
    }
    const GFRefuser by{"[Load]", "CondEncoder"};
    const char* lyric_layers = "encoder.lyric_encoder.layers.%d";
    const char* timbre_layers = "encoder.timbre_encoder.layers.%d";
    const std::vector<GFNeed> lyric =
        branch_needs("encoder.lyric_encoder", &m->lyric_embed_w, &m->lyric_embed_b, &m->lyric_norm);
    const std::vector<GFNeed> timbre =
        branch_needs("encoder.timbre_encoder", &m->timbre_embed_w, &m->timbre_embed_b, &m->timbre_norm);
    // This flag changes the order of rest below, and in cond_ggml_forward it adds one row to the
    // timbre sequence.
    m->has_special_token = gf_key_u32(gf.gguf, "acestep.encoder_hidden_size") != 0;
    std::vector<GFNeed> rest;
    if (m->has_special_token)
        rest.push_back(
            gf_vector(&m->special_token, "encoder.timbre_encoder.special_token", DIT_ENCODER_WIDTH, GFUse::f32));
    rest.push_back(
        gf_matrix(&m->text_projector, "encoder.text_projector.weight", 0, DIT_ENCODER_WIDTH, GFUse::product));
    // Kept with the module only at the encoder width; the pipeline pads from the metadata's copy.
    if (const GGUFTensor* nc = dit_null_condition(gf))
        rest.push_back(gf_vector(&m->null_condition_emb, nc->name, gf_tensor_elements(*nc), GFUse::floats));
    // Each check runs only if the one before passed. A failure leaves timbre_in null, which makes
    // ok false before its extents are read.
    const GGUFTensor* lyric_in = gf_check_needs(gf, by, lyric) ? gf_need(gf, by, lyric[0]) : nullptr;
    const GGUFTensor* timbre_in = lyric_in && gf_check_needs(gf, by, timbre) ? gf_need(gf, by, timbre[0]) : nullptr;
    const int64_t text_in = lyric_in ? lyric_in->ne[0] : 0;
    // The text projector is entry 1 behind the special token and entry 0 without it. Its input
    // width must equal the lyric embedding's, because cond_ggml_forward builds both inputs with
    // the one text_width.
    rest[m->has_special_token ? 1 : 0].extents[0] = text_in;
    bool ok = timbre_in &&
              qwen3_config_from_file(gf, lyric_layers, DIT_ENCODER_WIDTH, COND_MAX_LAYERS, &m->lyric_config,
                                     "LyricEncoder") &&
              qwen3_config_from_file(gf, timbre_layers, DIT_ENCODER_WIDTH, COND_MAX_LAYERS, &m->timbre_config,
                                     "TimbreEncoder") &&
              gf_check_needs(gf, by, rest);
    // The forward pass builds its timbre input with exactly this many channels, so another width
    // could not be multiplied.
    if (ok && timbre_in->ne[0] != DIT_LATENT_CHANNELS) {
        std::fprintf(stderr, "[Load] FATAL: CondEncoder: timbre embedding takes %lld channels, expected %d\n",
                     (long long)timbre_in->ne[0], DIT_LATENT_CHANNELS);
        ok = false;
    }
    // The width is stored as int32 below, so a larger one is refused before the cast.
    if (ok && text_in > INT32_MAX) {
        std::fprintf(stderr,
                     "[Load] FATAL: CondEncoder: lyric embedding takes %lld channels, more than a width holds\n",
                     (long long)text_in);
        ok = false;
    }
    if (!ok) {
        release_module_resources(&gf, nullptr, nullptr, nullptr);
        delete m;
        return nullptr;
    }
    m->text_width = (int32_t)text_in;
    m->pair = backend_init("CondEncoder");
    m->use_flash_attn = m->pair.has_gpu;
    WeightCtx* w = &m->wctx;
    // Counts both stacks and all three lists; a tensor added to a list is counted by itself, one
    // loaded elsewhere is not.
    wctx_init(w, (m->lyric_config.n_layers + m->timbre_config.n_layers) * QWEN3_LAYER_TENSORS +
                     int(lyric.size() + timbre.size() + rest.size()));
    gf_load_needs(w, gf, lyric);
    std::fprintf(stderr, "[Load] LyricEncoder: %dL\n", m->lyric_config.n_layers);
    for (int i = 0; i < m->lyric_config.n_layers; ++i)
        qwen3_load_layer(w, gf, &m->lyric_layers[i], fmt_layer(lyric_layers, i), i);
    gf_load_needs(w, gf, timbre);
    std::fprintf(stderr, "[Load] TimbreEncoder: %dL\n", m->timbre_config.n_layers);
    for (int i = 0; i < m->timbre_config.n_layers; ++i)
        qwen3_load_layer(w, gf, &m->timbre_layers[i], fmt_layer(timbre_layers, i), i);
    gf_load_needs(w, gf, rest);
    if (!wctx_alloc(w, m->pair.backend)) {
        release_module_resources(&gf, w, nullptr, &m->pair);
        delete m;
        return nullptr;
    }
    gf_close(&gf);
    // Matches the node limit of the graph in cond_ggml_forward.
    m->sched = backend_sched_new(m->pair, 8192);
    std::fprintf(stderr, "[Load] CondEncoder: lyric(%dL), timbre(%dL%s), text_proj, null_cond\n",
                 m->lyric_config.n_layers, m->timbre_config.n_layers, m->has_special_token ? ", CLS" : "");
    *weight_bytes = w->buffer ? ggml_backend_buffer_get_size(w->buffer) : 0;
    return m;
}

// Resets the scheduler on failure only. After a success the caller still has to read its outputs,
// and must reset afterwards.
bool compute(ggml_backend_sched_t sched, ggml_cgraph* gf, const char* what) {
    const ggml_status st = ggml_backend_sched_graph_compute(sched, gf);
    if (st != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s FATAL: graph compute failed (status %d)\n", what, (int)st);
        ggml_backend_sched_reset(sched);
        return false;
    }
    return true;
}

// An id outside the table would make the row lookup read beyond it. An empty list is refused too,
// without a message.
bool ids_valid(const Qwen3GGML* m, const int32_t* ids, int n) {
    for (int i = 0; i < n; ++i)
        if (ids[i] < 0 || ids[i] >= m->vocab_rows) {
            std::fprintf(stderr, "[TextEncoder] ERROR: token id %d outside the embedding table (%d rows)\n", ids[i],
                         m->vocab_rows);
            return false;
        }
    return n >= 1;
}

// One stack of layers over x with the even/odd mask rule (mask on even layers).
ggml_tensor* encoder_stack(ggml_context* ctx, const Qwen3Config& c, const Qwen3Layer* layers, ggml_tensor* x,
                           ggml_tensor* pos, ggml_tensor* mask, int n, bool fa) {
    // Layers 0, 2, 4 and so on get the window mask; the odd ones get null, which lets distant
    // positions reach each other.
    for (int k = 0; k < c.n_layers; ++k)
        x = qwen3_build_layer(ctx, c, layers[k], x, pos, k % 2 == 0 ? mask : nullptr, n, fa);
    return x;
}

}  // namespace

// The two functions belong together: the free function casts the pointer back to the type its
// loader created.
StoreLoader text_enc_store_loader() {
    return {text_enc_load, text_enc_free};
}
StoreLoader cond_enc_store_loader() {
    return {cond_enc_load, cond_enc_free};
}

// Missing values are written out as words, so the layout of the prompt stays the same. A bpm of 0
// and a duration of 187.9 give "- bpm: N/A" and "- duration: 187 seconds"; a duration that is not
// finite gives 0. The end marker in both strings becomes a single id in bpe_encode.
void build_prompt_strings(const AceRequest& req, const std::string& instruction, float duration_s,
                          std::string* text_prompt, std::string* lyric_prompt) {
    const std::string bpm = req.bpm > 0 ? std::to_string(req.bpm) : "N/A";
    // The conditional makes a temporary string in either case, and binding it to the reference
    // keeps it alive to the end of the function.
    const std::string& ts = req.timesignature.empty() ? std::string("N/A") : req.timesignature;
    const std::string& ks = req.keyscale.empty() ? std::string("N/A") : req.keyscale;
    const std::string lang = req.vocal_language.empty() ? std::string("unknown") : req.vocal_language;
    // Truncated toward zero; a duration beyond int range cannot reach here (the job is at most 600 s).
    const int secs = std::isfinite(duration_s) && std::fabs(duration_s) < 2e9f ? (int)duration_s : 0;
    char metas[512];
    std::snprintf(metas, sizeof metas, "- bpm: %s\n- timesignature: %s\n- keyscale: %s\n- duration: %d seconds\n",
                  bpm.c_str(), ts.c_str(), ks.c_str(), secs);
    *text_prompt =
        "# Instruction\n" + instruction + "\n\n# Caption\n" + req.caption + "\n\n# Metas\n" + metas + "<|endoftext|>\n";
    *lyric_prompt = "# Languages\n" + lang + "\n\n# Lyric\n" + req.lyrics + "<|endoftext|>";
}

// The values are added to attention scores: 0 keeps a pair, minus infinity removes it. With n = 5
// and window = 1, row 2 is -inf, 0, 0, 0, -inf. Memory grows with the square of n: 1000 positions
// take 2 MB.
std::vector<ggml_fp16_t> cond_sliding_mask(int n, int window) {
    std::vector<ggml_fp16_t> m((size_t)n * n);
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t ninf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) m[(size_t)i * n + j] = std::abs(i - j) <= window ? zero : ninf;
    return m;
}

// Writes n rows of hidden_size floats to out, which the caller must have sized; a false result
// leaves out untouched.
bool qwen3_forward(Qwen3GGML* m, const int32_t* ids, int n, float* out) {
    if (!m || !ids_valid(m, ids, n)) return false;
    const Qwen3Config& c = m->config;
    GraphCtx g(2048, 4096);
    ggml_tensor* tid = input(g.ctx, GGML_TYPE_I32, n, 0, "token_ids");
    ggml_tensor* pos = input(g.ctx, GGML_TYPE_I32, n, 0, "positions");
    ggml_tensor* mask = input(g.ctx, GGML_TYPE_F16, n, n, "attn_mask");
    ggml_tensor* x = ggml_get_rows(g.ctx, m->embed_tokens, tid);
    for (int k = 0; k < c.n_layers; ++k)
        x = qwen3_build_layer(g.ctx, c, m->layers[k], x, pos, mask, n, m->use_flash_attn, &m->cpu_packed);
    x = output(norm_mul(g.ctx, x, m->norm, c.rms_norm_eps), "output");
    ggml_build_forward_expand(g.gf, x);
    // Drops whatever an earlier run left behind, such as one that returned after a failed
    // allocation.
    ggml_backend_sched_reset(m->sched);
    if (!ggml_backend_sched_alloc_graph(m->sched, g.gf)) {
        std::fprintf(stderr, "[TextEncoder] FATAL: failed to allocate graph (%d tokens)\n", n);
        return false;
    }
    // Inputs can be filled only now: before the allocation the tensors have no memory.
    ggml_backend_tensor_set(tid, ids, 0, ggml_nbytes(tid));
    set(pos, positions(n));
    // Row i opens columns 0 to i, so a token sees itself and the ones before it. For n = 3, row 1
    // is 0, 0, -inf.
    std::vector<ggml_fp16_t> causal((size_t)n * n);
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t ninf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) causal[(size_t)i * n + j] = j <= i ? zero : ninf;
    set(mask, causal);
    if (!compute(m->sched, g.gf, "[TextEncoder]")) return false;
    ggml_backend_tensor_get(x, out, 0, (size_t)n * c.hidden_size * sizeof(float));
    // Reset comes after the read, and before g goes out of scope with the graph the scheduler
    // worked on.
    ggml_backend_sched_reset(m->sched);
    return true;
}

// Returns the table rows themselves, with no layer or norm applied. The row lookup converts a
// quantized table to floats, so out has the same shape as in qwen3_forward.
bool qwen3_embed_lookup(Qwen3GGML* m, const int32_t* ids, int n, float* out) {
    if (!m || !ids_valid(m, ids, n)) return false;
    GraphCtx g(16, 16);
    ggml_tensor* tid = input(g.ctx, GGML_TYPE_I32, n, 0, "token_ids");
    ggml_tensor* x = output(ggml_get_rows(g.ctx, m->embed_tokens, tid), "embed_out");
    ggml_build_forward_expand(g.gf, x);
    ggml_backend_sched_reset(m->sched);
    if (!ggml_backend_sched_alloc_graph(m->sched, g.gf)) {
        std::fprintf(stderr, "[TextEncoder] FATAL: failed to allocate graph (embed lookup, %d tokens)\n", n);
        return false;
    }
    ggml_backend_tensor_set(tid, ids, 0, ggml_nbytes(tid));
    if (!compute(m->sched, g.gf, "[TextEncoder]")) return false;
    ggml_backend_tensor_get(x, out, 0, (size_t)n * m->config.hidden_size * sizeof(float));
    ggml_backend_sched_reset(m->sched);
    return true;
}

// Text and lyric are required, timbre is optional: a null pointer or M below 1 leaves it out.
// Inputs are rows of floats, text_width wide for text and lyric and DIT_LATENT_CHANNELS wide for
// timbre.
bool cond_ggml_forward(CondGGML* m, const float* text, int X, const float* lyric, int L, const float* timbre, int M,
                       std::vector<float>* out, int* rows) {
    if (!m || !text || !lyric || X < 1 || L < 1) return false;
    const bool has_timbre = timbre && M >= 1;
    // The special token adds a row: 750 frames make a sequence of 751, and the positions and mask
    // must have that length too.
    const int R = has_timbre ? M + (m->has_special_token ? 1 : 0) : 0;
    const int E = DIT_ENCODER_WIDTH, W = COND_SLIDING_WINDOW;
    GraphCtx g(4096, 8192);

    ggml_tensor* lin = input(g.ctx, GGML_TYPE_F32, m->text_width, L, "lyric_in");
    ggml_tensor* lpos = input(g.ctx, GGML_TYPE_I32, L, 0, "lyric_pos");
    ggml_tensor* lmask = input(g.ctx, GGML_TYPE_F16, L, L, "lyric_slide_mask");
    ggml_tensor* lx = ggml_add(g.ctx, ggml_mul_mat(g.ctx, m->lyric_embed_w, lin), m->lyric_embed_b);
    lx = encoder_stack(g.ctx, m->lyric_config, m->lyric_layers, lx, lpos, lmask, L, m->use_flash_attn);
    // 65504 is the largest finite half-precision value. Clamping before the norm keeps an overflow
    // to infinity from spreading through it.
    if (m->clamp_fp16) lx = ggml_clamp(g.ctx, lx, -65504.0f, 65504.0f);
    lx = output(norm_mul(g.ctx, lx, m->lyric_norm, m->lyric_config.rms_norm_eps), "lyric_out");
    // The three branches are expanded into one graph, so a single compute call runs them all.
    ggml_build_forward_expand(g.gf, lx);

    ggml_tensor* tin = input(g.ctx, GGML_TYPE_F32, m->text_width, X, "text_in");
    ggml_tensor* tx = output(ggml_mul_mat(g.ctx, m->text_projector, tin), "text_proj_out");
    ggml_build_forward_expand(g.gf, tx);

    ggml_tensor *bin = nullptr, *bpos = nullptr, *bmask = nullptr, *bx = nullptr;
    if (has_timbre) {
        bin = input(g.ctx, GGML_TYPE_F32, DIT_LATENT_CHANNELS, M, "timbre_in");
        bpos = input(g.ctx, GGML_TYPE_I32, R, 0, "timbre_pos");
        bmask = input(g.ctx, GGML_TYPE_F16, R, R, "timbre_slide_mask");
        bx = ggml_add(g.ctx, ggml_mul_mat(g.ctx, m->timbre_embed_w, bin), m->timbre_embed_b);
        // The special token goes in front, which makes it row 0, the row picked out below.
        if (m->has_special_token) bx = ggml_concat(g.ctx, ggml_reshape_2d(g.ctx, m->special_token, E, 1), bx, 1);
        bx = encoder_stack(g.ctx, m->timbre_config, m->timbre_layers, bx, bpos, bmask, R, m->use_flash_attn);
        if (m->clamp_fp16) bx = ggml_clamp(g.ctx, bx, -65504.0f, 65504.0f);
        bx = norm_mul(g.ctx, bx, m->timbre_norm, m->timbre_config.rms_norm_eps);
        // Row 0 stands for the whole timbre sequence: the special token's result, or the first
        // frame's when there is none. The view shares memory with the full result, so ggml_cont
        // copies it into a tensor of its own that can be kept as an output.
        bx = output(ggml_cont(g.ctx, ggml_view_2d(g.ctx, bx, E, 1, bx->nb[1], 0)), "timbre_out");
        ggml_build_forward_expand(g.gf, bx);
    }

    ggml_backend_sched_reset(m->sched);
    if (!ggml_backend_sched_alloc_graph(m->sched, g.gf)) {
        std::fprintf(stderr, "[CondEncoder] FATAL: failed to allocate graph\n");
        return false;
    }
    std::fprintf(stderr, "[CondEnc] Lyric sliding mask: %dx%d, window=%d\n", L, L, W);
    ggml_backend_tensor_set(lin, lyric, 0, ggml_nbytes(lin));
    set(lpos, positions(L));
    set(lmask, cond_sliding_mask(L, W));
    ggml_backend_tensor_set(tin, text, 0, ggml_nbytes(tin));
    if (has_timbre) {
        std::fprintf(stderr, "[CondEnc] Timbre sliding mask: %dx%d, window=%d%s\n", R, R, W,
                     m->has_special_token ? " (CLS)" : "");
        ggml_backend_tensor_set(bin, timbre, 0, ggml_nbytes(bin));
        set(bpos, positions(R));
        set(bmask, cond_sliding_mask(R, W));
    }
    if (!compute(m->sched, g.gf, "[CondEncoder]")) return false;
    const int n_timbre = has_timbre ? 1 : 0;
    // With 100 lyric rows, a timbre row and 50 text rows the total is 151: lyric fills rows 0 to
    // 99, timbre row 100, text rows 101 to 150. Without timbre the text moves up to row 100.
    const int total = L + n_timbre + X;
    out->assign((size_t)total * E, 0.0f);
    ggml_backend_tensor_get(lx, out->data(), 0, (size_t)L * E * sizeof(float));
    if (has_timbre) ggml_backend_tensor_get(bx, out->data() + (size_t)L * E, 0, (size_t)E * sizeof(float));
    ggml_backend_tensor_get(tx, out->data() + (size_t)(L + n_timbre) * E, 0, (size_t)X * E * sizeof(float));
    // The output tensors may not be read after this reset, so all the copies stand above it.
    ggml_backend_sched_reset(m->sched);
    *rows = total;
    std::fprintf(stderr, "[Encode] Packed: lyric=%d + timbre=%d + text=%d = %d tokens\n", L, n_timbre, X, total);
    return true;
}
