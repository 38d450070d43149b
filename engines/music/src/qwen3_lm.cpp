/*
 * Runs a Qwen3 language model with ggml: it loads the weights, keeps a key/value cache per
 * sequence ("set") and returns next-token logits. qw3lm_load builds the model, after which
 * qw3lm_forward appends tokens to one set and qw3lm_forward_batch appends one token to each of
 * several sets. Both go through build_graph, clear_positions and fill_inputs, and advance kv_len
 * only after the compute has succeeded. The sets share one cache tensor pair per layer, whose V
 * layout depends on use_flash. The batch graph is kept between calls and rebuilt when its shape,
 * sets or head change, while the single-set graph is built anew each time.
 */
#include "qwen3_lm.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "fatal.h"
#include "bpe.h"
#include "graph_helpers.h"
#include "q8_rows.h"
#include "step_attention.h"
#include "panel_gemm.h"
#include "sampling.h"

namespace {

[[noreturn]] void die() {
    engine_fatal_exit();
}

// A failed compute leaves stale logits behind, which must never become tokens.
void check_compute(ggml_status st, const char* what) {
    if (st == GGML_STATUS_SUCCESS) return;
    std::fprintf(stderr, "[LM] FATAL: graph compute failed (%s, status %d)\n", what, (int)st);
    die();
}

// ---- configuration ----------------------------------------------------------------

// Start of the value after "key": (spaces and tabs skipped), or null.
const char* config_value(const char* json, const char* key) {
    // The quotes are part of the search, so a key does not match inside a longer one: "head_dim"
    // is not found in "my_head_dim". The first match in the text wins, at whatever nesting depth.
    char quoted[128];
    std::snprintf(quoted, sizeof quoted, "\"%s\"", key);
    const char* p = std::strstr(json, quoted);
    if (!p) return nullptr;
    p = std::strchr(p + std::strlen(quoted), ':');
    if (!p) return nullptr;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// atoi's reading, clamped to int32 instead of undefined on overflow.
void config_int(const char* json, const char* key, int32_t* out) {
    // A missing key leaves *out as the caller set it, which is how the defaults survive. Text
    // without leading digits reads as 0, and 3000000000 becomes 2147483647.
    const char* v = config_value(json, key);
    if (!v) return;
    errno = 0;
    long long x = std::strtoll(v, nullptr, 10);
    *out = static_cast<int32_t>(std::clamp<long long>(x, INT32_MIN, INT32_MAX));
}

// Follows the same rule as config_int: without the key, *out keeps its default. Exponents are
// accepted, so 1e-06 is read in full.
void config_float(const char* json, const char* key, float* out) {
    const char* v = config_value(json, key);
    if (v) *out = static_cast<float>(std::strtod(v, nullptr));
}

// ---- validation of the file against its configuration ------------------------------

bool config_fits_file(const Qwen3LM& m, const GGUFModel& gf, const std::vector<GFNeed>& needs) {
    // The checks go from cheap to specific: first the numbers alone, then the top-level tensors,
    // then the layers. Returning false makes the loader give up and return null.
    if (m.vocab_size < LM_FULL_VOCAB) {
        std::fprintf(stderr, "[LM-Load] FATAL: vocab_size %d has no room for the audio codes (need %d)\n", m.vocab_size,
                     LM_FULL_VOCAB);
        return false;
    }
    const int64_t H = m.hidden_size, I = m.intermediate_size, D = m.head_dim;
    // Rotary position embedding turns values in pairs, so the head size must be even. Query heads
    // share key/value heads in equal groups, so n_heads must be a multiple of n_kv_heads: 16 and 8
    // pass, 16 and 6 do not.
    if (H < 1 || I < 1 || D < 2 || D % 2 != 0 || m.n_heads < 1 || m.n_kv_heads < 1 || m.n_heads % m.n_kv_heads != 0) {
        std::fprintf(stderr, "[LM-Load] FATAL: invalid shape H=%d, I=%d, Nh=%d, Nkv=%d, D=%d\n", m.hidden_size,
                     m.intermediate_size, m.n_heads, m.n_kv_heads, m.head_dim);
        return false;
    }
    // Every tensor the configuration needs must be there with its shape. A
    // missing one ends the process with status 1, as the tensor loaders do.
    const GFRefuser by{"[LM-Load]", nullptr, true};
    for (const GFNeed& n : needs) {
        // The slot address identifies the output head, which is why the model is passed by
        // reference. This test comes before gf_need so that a missing head gets its own message
        // and a false return.
        if (n.slot == &m.lm_head && !gf_tensor(gf, n.name.c_str())) {
            std::fprintf(stderr, "[LM-Load] FATAL: untied embeddings but no %s\n", n.name.c_str());
            return false;
        }
        if (!gf_need(gf, by, n)) return false;
    }
    return qwen3_check_layers(gf, QW3LM_LAYER_FMT, qw3lm_layer_config(m), by);
}

// ---- memory ---------------------------------------------------------------------------

void free_batch_graph(Qwen3LM* m) {
    // At most one of the two allocations is held: a private graph allocator, or the shared
    // scheduler. The graph's tensors live in arena[2], which stays allocated, and assigning a
    // fresh struct clears valid so that the next batch call rebuilds.
    Qwen3LMBatchGraph& b = m->batch;
    if (b.galloc) ggml_gallocr_free(b.galloc);
    if (b.sched_alloc && m->sched) ggml_backend_sched_reset(m->sched);
    b = Qwen3LMBatchGraph{};
}

// Also called on a half-loaded model, hence the null tests. The batch graph goes first because
// releasing it may need the scheduler, and the partial head's context goes before the weights it
// views. The arena contexts use memory owned by the model, so they are freed before delete.
void free_model(Qwen3LM* m) {
    free_batch_graph(m);
    if (m->lm_head_phase2_ctx) ggml_free(m->lm_head_phase2_ctx);
    for (ggml_context*& a : m->arena) {
        if (a) ggml_free(a);
        a = nullptr;
    }
    if (m->kv_buf) ggml_backend_buffer_free(m->kv_buf);
    if (m->kv_ctx) ggml_free(m->kv_ctx);
    release_module_resources(nullptr, &m->weights, &m->sched, &m->pair);
    delete m;
}

// Creates one K and one V tensor per layer, shaped [head_dim, max_seq, n_kv_heads, n_sets], plus a
// view of each set. The sets lie next to each other along dimension 3, so a run of consecutive
// sets can be read or written through a single view.
void alloc_kv(Qwen3LM* m) {
    // Room for tensor headers only, since the context is created without data. With 2 sets a layer
    // needs 2 caches and 4 views, which is 2 * 2 + 2 = 6 headers.
    const size_t ctx_size = 1024 + ggml_tensor_overhead() * size_t(m->n_layers) * (2 * size_t(m->n_sets) + 2);
    m->kv_ctx = ggml_init({ctx_size, nullptr, true});
    if (!m->kv_ctx) {
        std::fprintf(stderr, "[LM-KV] FATAL: failed to allocate KV cache\n");
        die();
    }
    for (int l = 0; l < m->n_layers; ++l) {
        ggml_tensor** pairs[2] = {&m->kv_k[l], &m->kv_v[l]};
        const char* names[2] = {"kv_k4_%d", "kv_v4_%d"};
        for (int kv = 0; kv < 2; ++kv) {
            ggml_tensor* t =
                ggml_new_tensor_4d(m->kv_ctx, GGML_TYPE_F16, m->head_dim, m->max_seq, m->n_kv_heads, m->n_sets);
            ggml_format_name(t, names[kv], l);
            *pairs[kv] = t;
            for (int s = 0; s < m->n_sets; ++s) {
                // The views are made before the caches have memory; ggml_backend_alloc_ctx_tensors
                // sets their addresses together with those of the caches.
                ggml_tensor* v = ggml_view_3d(m->kv_ctx, t, m->head_dim, m->max_seq, m->n_kv_heads, t->nb[1], t->nb[2],
                                              size_t(s) * t->nb[3]);
                (kv == 0 ? m->kv_k_set : m->kv_v_set)[s][l] = v;
            }
        }
    }
    // kv_len counts the tokens a set holds, and kv_clean marks how far its positions are known to
    // hold numbers. The whole arrays are zeroed, including entries beyond n_sets.
    for (int s = 0; s < QW3LM_MAX_SETS; ++s) m->kv_len[s] = m->kv_clean[s] = 0;
    m->kv_clean_flash = m->use_flash;
    // Not cleared here: a job reads only the first few hundred positions of a
    // cache sized for the longest, and clear_positions clears those before they
    // are read.
    m->kv_buf = ggml_backend_alloc_ctx_tensors(m->kv_ctx, m->backend);
    if (!m->kv_buf) {
        std::fprintf(stderr, "[LM-KV] FATAL: failed to allocate KV cache\n");
        die();
    }
    // One factor 2.0 is for K and V, the other for the two bytes of a half. With max_seq 8192, 8
    // heads of 128 values, 1 set and 28 layers this gives 896 MB.
    const double bytes = double(m->max_seq) * m->n_kv_heads * m->head_dim * 2.0 * m->n_sets * m->n_layers * 2.0;
    std::fprintf(stderr, "[LM-KV] Allocated %d sets x %d layers (4D batched), %.1f MB\n", m->n_sets, m->n_layers,
                 bytes / 1048576.0);
}

// A V cache read in the other layout holds nothing known.
void forget_cleared_on_layout_change(Qwen3LM* m) {
    // Both layouts use the same memory, so a change of use_flash alters which position a stored V
    // value belongs to. Dropping the marks to 0 makes clear_positions start again from position 0,
    // K included, so a set must be refilled after a switch.
    if (m->kv_clean_flash == m->use_flash) return;
    for (int s = 0; s < QW3LM_MAX_SETS; ++s) m->kv_clean[s] = 0;
    m->kv_clean_flash = m->use_flash;
}

// Makes positions [0, P) of a set hold numbers before a graph attends over them:
// the positions past its length are masked, but a product reads them all, and
// stale memory there could be a NaN that the mask does not remove.
void clear_positions(Qwen3LM* m, int set, int32_t P) {
    forget_cleared_on_layout_change(m);
    const int32_t from = m->kv_clean[set];
    // kv_clean only grows while the layout stays the same. Since P is at least the set's new
    // length, kv_clean never falls below kv_len, and the clearing does not touch tokens already
    // cached. With a mark of 64 and P = 128, positions 64 to 127 are zeroed.
    if (from >= P) return;
    const size_t half = sizeof(ggml_fp16_t), n = size_t(P - from);
    for (int l = 0; l < m->n_layers; ++l) {
        for (ggml_tensor* cache : {m->kv_k[l], m->kv_v[l]}) {
            const size_t at = size_t(set) * cache->nb[3];
            if (cache == m->kv_k[l] || m->use_flash) {
                // Here a position is a row of head_dim values, so within one head the wanted
                // positions form a single contiguous block.
                for (int h = 0; h < m->n_kv_heads; ++h)
                    ggml_backend_tensor_memset(cache, 0, at + size_t(h) * cache->nb[2] + size_t(from) * cache->nb[1],
                                               n * cache->nb[1]);
            } else {  // transposed: positions run along each (value, head) row of max_seq halves
                // Here a position is one half in each row, so each row needs its own short clear.
                // Row r stands for value r % head_dim of head r / head_dim.
                for (int64_t r = 0; r < int64_t(m->head_dim) * m->n_kv_heads; ++r)
                    ggml_backend_tensor_memset(cache, 0, at + (size_t(r) * size_t(m->max_seq) + size_t(from)) * half,
                                               n * half);
            }
        }
    }
    m->kv_clean[set] = P;
}

// ---- graph -------------------------------------------------------------------------------

ggml_tensor* clamp16(ggml_context* ctx, const Qwen3LM* m, ggml_tensor* t) {
    // 65504 is the largest finite half. Values beyond it would become infinite when stored in the
    // F16 cache and could turn into NaN in the attention product.
    return m->fp16_clamp ? ggml_clamp(ctx, t, -65504.0f, 65504.0f) : t;
}

// A view of rows [r0, r0 + len) along dimension 3.
ggml_tensor* rows_view(ggml_context* ctx, ggml_tensor* t, int r0, int len) {
    // A view of the whole tensor would add a graph node for nothing, so the tensor itself is
    // returned.
    if (r0 == 0 && len == t->ne[3]) return t;
    return ggml_view_4d(ctx, t, t->ne[0], t->ne[1], t->ne[2], len, t->nb[1], t->nb[2], t->nb[3], size_t(r0) * t->nb[3]);
}

// Sets [s0, s0 + len) of a layer's cache, the first `positions` of each.
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* cache, int positions, int s0, int len) {
    // Only the number of positions shrinks; the strides stay those of the full cache, so heads and
    // sets are still found max_seq positions apart.
    return ggml_view_4d(ctx, cache, cache->ne[0], positions, cache->ne[2], len, cache->nb[1], cache->nb[2],
                        cache->nb[3], size_t(s0) * cache->nb[3]);
}

// A transposed V cache: sets [s0, s0 + len) as [positions, d, heads, len], rows
// `max_seq` halves apart.
ggml_tensor* cache_transposed(ggml_context* ctx, ggml_tensor* cache, int positions, int64_t d, int s0, int len) {
    // The cache tensor keeps its declared [head_dim, max_seq] shape in both layouts, so the
    // strides are worked out here. Element (p, v, head) lies p + max_seq * (v + d * head) halves
    // into its set, the same formula fill_inputs uses for v_rows.
    const size_t row = size_t(cache->ne[1]) * ggml_element_size(cache);
    return ggml_view_4d(ctx, cache, positions, d, cache->ne[2], len, row, row * size_t(d), cache->nb[3],
                        size_t(s0) * cache->nb[3]);
}

// Sets [s0, s0 + len) of a cache as rows of one value each, for writes of single values.
ggml_tensor* cache_values(ggml_context* ctx, ggml_tensor* cache, int s0, int len) {
    // ggml_set_rows writes whole rows, so making each value a row of its own lets it scatter
    // single values by index. A transposed V write needs this because one token's values are
    // max_seq halves apart.
    const int64_t per_set = cache->ne[0] * cache->ne[1] * cache->ne[2];
    return ggml_view_4d(ctx, cache, 1, per_set, 1, len, ggml_element_size(cache), cache->nb[3], cache->nb[3],
                        size_t(s0) * cache->nb[3]);
}

// A weight product. A matrix rearranged for the many-column kernels takes them
// for any number of columns (only they read it); otherwise a decode step's few
// columns of Q8_0 weights take the CPU kernel that reads each weight block
// once for all of them. xq: x quantized for the many-column kernels, or null.
ggml_tensor* matmul(ggml_context* ctx, const Qwen3LM* m, bool step, ggml_tensor* w, ggml_tensor* x,
                    ggml_tensor* xq = nullptr) {
    if (step && !m->pair.has_gpu && !panel_gemm_is_packed(&m->cpu_packed, w) && q8_rows_fits(w, x))
        return q8_rows(ctx, w, x);
    return panel_gemm_product(ctx, &m->cpu_packed, w, x, xq);
}

// Handles to the inputs and the output of one built graph. They point into the arena the graph was
// built in and become invalid when that arena is reset.
struct GraphIO {
    ggml_tensor* token_ids = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* kv_rows = nullptr;
    ggml_tensor* v_rows = nullptr;  // value indices of a transposed V write; null with fused attention
    ggml_tensor* mask = nullptr;
    ggml_tensor* logits = nullptr;
};

// Rows with consecutive sets share one cache view; a run is [first row, count).
std::vector<std::pair<int, int>> set_runs(const int32_t* sets, int R) {
    // Sets {0, 1, 4} give the runs {0, 2} and {2, 1}. A repeated or descending set starts a new
    // run. Runs cover the rows in order without gaps, which build_graph relies on when it joins
    // their results.
    std::vector<std::pair<int, int>> runs;
    for (int r = 0; r < R; ++r) {
        if (!runs.empty() && sets[r] == sets[runs.back().first] + runs.back().second)
            runs.back().second++;
        else
            runs.push_back({r, 1});
    }
    return runs;
}

// T tokens for each of R rows; row r appends to set sets[r] and attends over the
// first P positions of it. Keeps only the last token's row when last_only.
ggml_cgraph* build_graph(Qwen3LM* m, ggml_context* ctx, int T, int R, const int32_t* sets, int P, bool batched,
                         ggml_tensor* head, GraphIO* io) {
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, QW3LM_GRAPH_NODES, false);
    const int N = T * R;
    const int64_t D = m->head_dim, NH = m->n_heads, NKV = m->n_kv_heads;
    auto input = [&](ggml_tensor* t, const char* name) {
        ggml_set_name(t, name);
        ggml_set_input(t);
        return t;
    };
    // Both branches create the same four inputs with equal shapes. kv_rows holds one index list
    // per row, and the mask has P entries for each of the T tokens of a row.
    if (batched) {
        io->token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N), "token_ids");
        io->positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N), "positions");
        io->mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, P, T, 1, R), "attn_mask");
        io->kv_rows = input(ggml_new_tensor_3d(ctx, GGML_TYPE_I64, T, 1, R), "kv_rows");
    } else {
        io->positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N), "positions");
        io->mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, P, T, 1, R), "causal_mask");
        io->token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N), "token_ids");
        io->kv_rows = input(ggml_new_tensor_3d(ctx, GGML_TYPE_I64, T, 1, R), "kv_rows");
    }
    if (!m->use_flash) io->v_rows = input(ggml_new_tensor_3d(ctx, GGML_TYPE_I64, D * NKV * T, 1, R), "v_rows");
    const auto runs = set_runs(sets, R);
    const bool one = T == 1;
    // The usual attention scaling by the square root of the head size: 64 values per head give 1 /
    // 8 = 0.125.
    const float scale = 1.0f / std::sqrt(float(D));

    ggml_tensor* x = ggml_get_rows(ctx, m->embed_tokens, io->token_ids);
    const Qwen3Config cfg = qw3lm_layer_config(*m);
    // The attend hook captures this variable by reference to find the current layer's cache, so
    // the loop that builds the layers must advance this one and not a copy.
    int l = 0;
    Qwen3LayerHooks hooks;
    hooks.packed = &m->cpu_packed;
    hooks.product = [&](ggml_tensor* w, ggml_tensor* in, ggml_tensor* in_q) {
        return matmul(ctx, m, one, w, in, in_q);
    };
    // With one token per row the heads are read in place and [D, 1, heads, R]
    // is only a reshape of [D, heads, R]: no copies on the decode path.
    hooks.heads_in_place = one;
    hooks.clamp_fp16 = m->fp16_clamp;
    hooks.attend = [&](ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
        // [D, T, heads, R]
        if (one) {
            q = ggml_reshape_4d(ctx, q, D, 1, NH, R);
            k = ggml_reshape_4d(ctx, k, D, 1, NKV, R);
            v = ggml_view_4d(ctx, v, D, 1, NKV, R, v->nb[1], v->nb[1], v->nb[2], 0);
            if (m->fp16_clamp) v = clamp16(ctx, m, ggml_cont(ctx, v));
        } else {
            // Turns [D, heads, T, R] into [D, T, heads, R] so that tokens are the columns of the
            // attention product. K is also copied into contiguous memory, in the order in which
            // the cache stores its rows.
            q = ggml_permute(ctx, ggml_reshape_4d(ctx, q, D, NH, T, R), 0, 2, 1, 3);
            k = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, k, D, NKV, T, R), 0, 2, 1, 3));
            if (m->use_flash) {
                v = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, D, NKV, T, R), 0, 2, 1, 3));
            } else {
                v = ggml_reshape_4d(ctx, v, D, NKV, T, R);  // the transposed write takes token-major order
            }
            v = clamp16(ctx, m, v);
        }
        // Without fused attention V is cached transposed (positions along rows), so
        // the product with the attention weights reads it in place. Its write
        // stores single values: [1, D * NKV * T, 1, R] in (d, head, token) order.
        ggml_tensor* v_src =
            m->use_flash ? v : ggml_view_4d(ctx, v, 1, D * NKV * T, 1, R, ggml_element_size(v), v->nb[3], v->nb[3], 0);

        // Every write of this layer enters the graph before any read of the cache.
        for (const auto& [r0, len] : runs) {
            // A run's first set fixes where its view starts, and the following rows fall on the
            // following sets. Views of the index inputs are needed only when a run does not cover
            // all rows.
            const int s0 = sets[r0];
            ggml_tensor* rows = io->kv_rows;
            if (!(r0 == 0 && len == R))
                rows = ggml_view_3d(ctx, rows, T, 1, len, rows->nb[1], rows->nb[2], size_t(r0) * rows->nb[2]);
            // The reads below view the cache tensor itself and not the result of this write, so
            // nothing in the graph ties them together. Expanding the write into the graph now,
            // ahead of the reads, is what lets the new tokens attend to themselves.
            ggml_build_forward_expand(gf, ggml_set_rows(ctx, cache_view(ctx, m->kv_k[l], m->max_seq, s0, len),
                                                        rows_view(ctx, k, r0, len), rows));
            if (m->use_flash) {
                ggml_build_forward_expand(gf, ggml_set_rows(ctx, cache_view(ctx, m->kv_v[l], m->max_seq, s0, len),
                                                            rows_view(ctx, v_src, r0, len), rows));
            } else {
                ggml_tensor* vrows = io->v_rows;
                if (!(r0 == 0 && len == R))
                    vrows = ggml_view_3d(ctx, vrows, vrows->ne[0], 1, len, vrows->nb[1], vrows->nb[2],
                                         size_t(r0) * vrows->nb[2]);
                ggml_build_forward_expand(gf, ggml_set_rows(ctx, cache_values(ctx, m->kv_v[l], s0, len),
                                                            rows_view(ctx, v_src, r0, len), vrows));
            }
        }
        ggml_tensor* attn = nullptr;
        for (const auto& [r0, len] : runs) {
            const int s0 = sets[r0];
            // Reads stop at P, the padded length, instead of max_seq, so the cost follows the text
            // held so far and not the size of the cache.
            ggml_tensor* kr = cache_view(ctx, m->kv_k[l], P, s0, len);
            ggml_tensor* qr =
                runs.size() == 1 || one ? rows_view(ctx, q, r0, len) : ggml_cont(ctx, rows_view(ctx, q, r0, len));
            ggml_tensor* mr = rows_view(ctx, io->mask, r0, len);
            ggml_tensor* a;
            if (m->use_flash) {
                ggml_tensor* vr = cache_view(ctx, m->kv_v[l], P, s0, len);
                a = ggml_flash_attn_ext(ctx, qr, kr, vr, mr, scale, 0.0f, 0.0f);  // [D, NH, T, len]
                ggml_prec_set_acc(a, GGML_PREC_F32);
            } else if (ggml_tensor* vt = cache_transposed(ctx, m->kv_v[l], P, D, s0, len);
                       one && !m->pair.has_gpu && step_attention_fits(qr, kr, vt, mr)) {
                a = step_attention(ctx, qr, kr, vt, mr, scale);  // [D, 1, NH, len]
            } else {
                // ggml_mul_mat repeats the smaller head dimension, so with 16 query heads and 8
                // key heads, query heads 0 and 1 both use key head 0.
                ggml_tensor* s = ggml_mul_mat(ctx, kr, qr);  // [P, T, NH, len]
                // Scales the scores and adds the mask before the softmax; a masked position gets
                // minus infinity and so a weight of 0.
                s = ggml_soft_max_ext(ctx, s, mr, scale, 0.0f);
                a = ggml_mul_mat(ctx, vt, s);  // [D, T, NH, len]
                // [D, NH, T, len]; with one token that is the same memory
                if (!one) a = ggml_cont(ctx, ggml_permute(ctx, a, 0, 2, 1, 3));
            }
            // Joining along dimension 3 in run order restores the original row order, because the
            // runs split the rows from first to last.
            attn = attn ? ggml_concat(ctx, attn, a, 3) : a;
        }
        return attn;
    };
    for (; l < m->n_layers; ++l) x = qwen3_layer_graph(ctx, cfg, m->layers[l], x, io->positions, N, hooks);
    x = norm_mul(ctx, x, m->norm, m->rms_norm_eps);
    // Without batched the rows are successive tokens of one sequence and only the last one
    // predicts something new, so the head multiplies one column instead of N. In a batch each row
    // belongs to its own sequence and all are kept.
    if (!batched && N > 1) x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], size_t(N - 1) * x->nb[1]);
    io->logits = matmul(ctx, m, one, head, x);
    ggml_set_name(io->logits, "logits");
    ggml_set_output(io->logits);
    ggml_build_forward_expand(gf, io->logits);
    return gf;
}

// Rounds up to a multiple of QW3LM_PAD so that the graph's shape changes only now and then and the
// batch graph can be reused. If the pad were 64, 65 would give 128. Callers have checked needed
// against max_seq, so the cap cannot cut off a used position.
int32_t padded_length(int32_t needed, int32_t max_seq) {
    const int64_t p = (int64_t(needed) + QW3LM_PAD - 1) / QW3LM_PAD * QW3LM_PAD;
    return int32_t(std::min<int64_t>(p, max_seq));
}

// A bad index ends the process. The index reaches kv_len and the cache offsets directly, so the
// public functions call this before they use it.
void check_set(const Qwen3LM* m, int set, const char* tag) {
    if (set < 0 || set >= m->n_sets) {
        std::fprintf(stderr, "[%s] FATAL: KV set %d outside 0..%d\n", tag, set, m->n_sets - 1);
        die();
    }
}

// Positions, cache rows and mask of T tokens per row appended at each row's kv_len.
void fill_inputs(Qwen3LM* m, const GraphIO& io, const int32_t* tokens, int T, int R, const int32_t* sets, int P) {
    // Needs an allocated graph, because the inputs have no memory before that. It reads kv_len
    // without advancing it, so it has to run before the caller adds the new tokens.
    const int N = T * R;
    m->pos_scratch.resize(size_t(N));
    m->rows_scratch.resize(size_t(N));
    m->mask_scratch.resize(size_t(N) * size_t(P));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t ninf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    for (int r = 0; r < R; ++r) {
        for (int t = 0; t < T; ++t) {
            const int i = t + T * r;
            // Each row counts from its own set's length, so sequences of different lengths can
            // share one graph. The position serves both the rotary embedding and, as a row index,
            // the cache write.
            const int32_t pos = m->kv_len[sets[r]] + t;
            m->pos_scratch[size_t(i)] = pos;
            m->rows_scratch[size_t(i)] = pos;
            ggml_fp16_t* row = m->mask_scratch.data() + size_t(i) * size_t(P);
            // With kv_len 3, T = 2 and P = 8, the first token sees positions 0 to 3 and the second
            // 0 to 4. The same test hides later tokens and the padding.
            for (int j = 0; j < P; ++j) row[j] = j <= pos ? zero : ninf;
        }
    }
    ggml_backend_tensor_set(io.token_ids, tokens, 0, size_t(N) * sizeof(int32_t));
    ggml_backend_tensor_set(io.positions, m->pos_scratch.data(), 0, size_t(N) * sizeof(int32_t));
    ggml_backend_tensor_set(io.kv_rows, m->rows_scratch.data(), 0, size_t(N) * sizeof(int64_t));
    ggml_backend_tensor_set(io.mask, m->mask_scratch.data(), 0, m->mask_scratch.size() * sizeof(ggml_fp16_t));
    if (io.v_rows) {
        // Value (d, head) of position p lives at p + max_seq * (d + head_dim * head) of its set.
        const int64_t E = int64_t(m->head_dim) * m->n_kv_heads;
        // One index per stored value, with (d, head) running fastest and tokens slowest, as in the
        // source view made in build_graph. With max_seq 8192 and head_dim 128, value 2 of head 1
        // at position 5 goes to 5 + 8192 * 130 = 1064965.
        m->vrows_scratch.resize(size_t(E) * size_t(N));
        int64_t* out = m->vrows_scratch.data();
        for (int i = 0; i < N; ++i)
            for (int64_t e = 0; e < E; ++e) *out++ = m->rows_scratch[size_t(i)] + int64_t(m->max_seq) * e;
        ggml_backend_tensor_set(io.v_rows, m->vrows_scratch.data(), 0, m->vrows_scratch.size() * sizeof(int64_t));
    }
}

// Tells whether the graph can run on this backend alone. One unsupported node is enough to send
// the whole graph through the scheduler.
bool backend_runs_all(ggml_backend_t backend, ggml_cgraph* gf) {
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i)
        if (!ggml_backend_supports_op(backend, ggml_graph_node(gf, i))) return false;
    return true;
}

}  // namespace

Qwen3LMConfig qw3lm_parse_config(const char* json) {
    // Starts from the defaults of the struct, and each key found replaces one of them. Nothing is
    // checked for sense here; qw3lm_load and config_fits_file do that.
    Qwen3LMConfig c;
    config_int(json, "vocab_size", &c.vocab_size);
    config_int(json, "hidden_size", &c.hidden_size);
    config_int(json, "intermediate_size", &c.intermediate_size);
    config_int(json, "num_attention_heads", &c.n_heads);
    config_int(json, "num_key_value_heads", &c.n_kv_heads);
    config_int(json, "head_dim", &c.head_dim);
    config_int(json, "num_hidden_layers", &c.n_layers);
    config_float(json, "rope_theta", &c.rope_theta);
    config_float(json, "rms_norm_eps", &c.rms_norm_eps);
    // Only a value that begins with true ties the embeddings. Any other value sets false, while a
    // missing key keeps the default.
    if (const char* v = config_value(json, "tie_word_embeddings")) c.tied = std::strncmp(v, "true", 4) == 0;
    return c;
}

// Supplies the shape both to the layer check at load time and to build_graph, so the tensors are
// validated against the same numbers the graph uses.
Qwen3Config qw3lm_layer_config(const Qwen3LM& m) {
    Qwen3Config c;
    c.hidden_size = m.hidden_size;
    c.intermediate_size = m.intermediate_size;
    c.n_heads = m.n_heads;
    c.n_kv_heads = m.n_kv_heads;
    c.head_dim = m.head_dim;
    c.n_layers = m.n_layers;
    c.rope_theta = m.rope_theta;
    c.rms_norm_eps = m.rms_norm_eps;
    c.causal = true;
    return c;
}

// Returns null when the file or its configuration is refused, but a failed cache allocation or a
// missing required tensor ends the process. weight_bytes is written only on success. The caller
// owns the model and releases it through del_lm.
Qwen3LM* qw3lm_load(const ModelKey& key, uint64_t* weight_bytes) {
    auto* m = new Qwen3LM();
    m->pair = backend_init("LM");
    m->backend = m->pair.backend;
    m->cpu_backend = m->pair.cpu;
    m->sched = backend_sched_new(m->pair, 8192);
    // Must be set before alloc_kv, which records it as the layout the kv_clean marks refer to.
    m->use_flash = m->pair.has_gpu;
    m->fp16_clamp = false;

    const char* path = key.path.c_str();
    GGUFModel gf;
    // Common exit for refusals: it closes the file and frees whatever the model holds so far.
    auto refuse = [&]() -> Qwen3LM* {
        gf_close(&gf);
        free_model(m);
        return nullptr;
    };
    if (!gf_load(&gf, path, false)) {  // the tokenizer's strings are the BPE cache's to read
        std::fprintf(stderr, "[LM-Load] FATAL: cannot load %s\n", path);
        return refuse();
    }

    Qwen3LMConfig c;
    const char* json = gf_key_str(gf.gguf, "acestep.config_json");
    if (json && *json) {
        c = qw3lm_parse_config(json);
        std::fprintf(stderr, "[LM-Config] %dL, H=%d, V=%d, Nh=%d, Nkv=%d, D=%d, tied=%d\n", c.n_layers, c.hidden_size,
                     c.vocab_size, c.n_heads, c.n_kv_heads, c.head_dim, c.tied ? 1 : 0);
    } else {
        std::fprintf(stderr, "[LM-Config] No acestep.config_json, using 0.6B defaults\n");
    }
    m->vocab_size = c.vocab_size;
    m->hidden_size = c.hidden_size;
    m->intermediate_size = c.intermediate_size;
    m->n_heads = c.n_heads;
    m->n_kv_heads = c.n_kv_heads;
    m->head_dim = c.head_dim;
    m->n_layers = c.n_layers;
    m->rope_theta = c.rope_theta;
    m->rms_norm_eps = c.rms_norm_eps;
    m->tied = c.tied;
    // A requested length below 1 means the default of 8192 positions. The cache is sized for this
    // length, and the forward calls refuse to go beyond it.
    m->max_seq = key.max_seq >= 1 ? key.max_seq : 8192;

    // The layer count comes from the file and later indexes the per-layer entries, so it is
    // bounded before anything is loaded or allocated.
    if (m->n_layers < 1 || m->n_layers > QW3LM_MAX_LAYERS) {
        std::fprintf(stderr, "[LM-Load] FATAL: invalid n_layers=%d (max %d)\n", m->n_layers, QW3LM_MAX_LAYERS);
        return refuse();
    }
    // Zero or a negative request means one set. The upper limit matters because kv_len and
    // kv_clean have QW3LM_MAX_SETS entries.
    m->n_sets = key.kv_sets > 1 ? key.kv_sets : 1;
    if (m->n_sets > QW3LM_MAX_SETS) {
        std::fprintf(stderr, "[LM-Load] FATAL: %d KV sets requested (max %d)\n", m->n_sets, QW3LM_MAX_SETS);
        return refuse();
    }
    // The embedding table is read by rows and, tied, is the output head as well.
    std::vector<GFNeed> needs = {gf_matrix(&m->embed_tokens, "model.embed_tokens.weight", m->hidden_size, m->vocab_size,
                                           m->tied ? GFUse::rows_product : GFUse::rows),
                                 gf_matrix(&m->norm, "model.norm.weight", m->hidden_size, 1, GFUse::f32_cast)};
    // A tied model leaves lm_head null, and qw3lm_output_head then falls back to the embedding
    // table.
    if (!m->tied)
        needs.push_back(gf_matrix(&m->lm_head, "lm_head.weight", m->hidden_size, m->vocab_size, GFUse::product));
    if (!config_fits_file(*m, gf, needs)) return refuse();

    // The context is sized for the exact number of tensors: those of the layers plus the entries
    // of needs, 2 when tied and 3 when not.
    wctx_init(&m->weights, m->n_layers * QWEN3_LAYER_TENSORS + int(needs.size()));
    gf_load_needs(&m->weights, gf, needs);
    for (int i = 0; i < m->n_layers; ++i) {
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, QW3LM_LAYER_FMT, i);
        qwen3_load_layer(&m->weights, gf, &m->layers[i], prefix, i);
    }
    if (!wctx_alloc(&m->weights, m->backend)) return refuse();
    gf_close(&gf);
    // The embedding table is read by rows, and the output head (the table
    // itself when tied) is viewed from any row for the partial head; its
    // products take one or a few columns only.
    if (backend_packs_matrices(m->pair)) qwen3_pack_layers(&m->cpu_packed, m->layers, m->n_layers, "LM");

    alloc_kv(m);

    // Room for one graph and the headers of its nodes. The arenas hold no tensor data; that comes
    // from the scheduler or the batch allocator.
    const size_t arena_size =
        ggml_graph_overhead_custom(QW3LM_GRAPH_NODES, false) + size_t(QW3LM_GRAPH_NODES) * ggml_tensor_overhead();
    // Rounds up to a multiple of 64: 1000 bytes would become 1024, so the second and third arenas
    // start as well aligned as the first.
    const size_t stride = (arena_size + 63) / 64 * 64;  // each arena at ggml's alignment
    m->arena_mem.reset(new (std::nothrow) uint8_t[3 * stride]);
    for (int i = 0; i < 3; ++i) {
        // Arena 0 serves single-set calls with several tokens, arena 1 those with one token, and
        // arena 2 the batch graph. Keeping the batch graph apart lets it outlive resets made by
        // qw3lm_forward. A failed block allocation shows up here as a null context.
        ggml_context*& a = m->arena[i];
        a = m->arena_mem ? ggml_init({arena_size, m->arena_mem.get() + size_t(i) * stride, true}) : nullptr;
        if (!a) {
            std::fprintf(stderr, "[GraphArena] FATAL: ggml_init failed (%zu bytes)\n", arena_size);
            return refuse();
        }
    }
    *weight_bytes = ggml_backend_buffer_get_size(m->weights.buffer);
    return m;
}

void del_lm(void* model) {
    if (model) free_model(static_cast<Qwen3LM*>(model));
}

// Wraps load and delete behind untyped pointers for the model store. A refused load passes through
// as null, which del_lm accepts.
StoreLoader lm_store_loader() {
    return StoreLoader{[](const ModelKey& key, uint64_t* bytes) -> void* { return qw3lm_load(key, bytes); }, del_lm};
}

ggml_tensor* qw3lm_output_head(const Qwen3LM* m) {
    return m->lm_head ? m->lm_head : m->embed_tokens;
}

// Appends n tokens to one set and writes vocab_size logits for the last of them. With n below 1
// nothing happens and logits stays untouched. Too many tokens for the cache end the process before
// anything is changed in the set.
void qw3lm_forward(Qwen3LM* m, const int32_t* tokens, int n, int set, float* logits) {
    if (n < 1) return;
    check_set(m, set, "LM-Forward");
    // A batch graph allocated by the scheduler would lose its memory in the scheduler reset below,
    // so it is dropped first. One with its own allocator is unaffected and stays reusable.
    if (m->batch.sched_alloc) free_batch_graph(m);
    const int32_t L = m->kv_len[set] + n;
    if (L > m->max_seq) {
        std::fprintf(stderr, "[LM-Forward] FATAL: kv_len %d > max_seq %d\n", L, m->max_seq);
        die();
    }
    const int32_t P = padded_length(L, m->max_seq);
    ggml_context* ctx = m->arena[n > 1 ? 0 : 1];
    ggml_reset(ctx);
    GraphIO io;
    const int32_t sets[1] = {set};
    ggml_cgraph* gf = build_graph(m, ctx, n, 1, sets, P, false, qw3lm_output_head(m), &io);
    // Happens outside the graph and before the compute, so that the product over P positions finds
    // numbers everywhere, including in the padding.
    clear_positions(m, set, P);
    ggml_backend_sched_reset(m->sched);
    if (!ggml_backend_sched_alloc_graph(m->sched, gf)) {
        std::fprintf(stderr, "[LM] FATAL: failed to allocate graph (prefill, %d tokens)\n", n);
        die();
    }
    // Comes after the allocation, because only then do the input tensors have memory to write to.
    fill_inputs(m, io, tokens, n, 1, sets, P);
    check_compute(ggml_backend_sched_graph_compute(m->sched, gf), "prefill");
    ggml_backend_tensor_get(io.logits, logits, 0, size_t(m->vocab_size) * sizeof(float));
    m->kv_len[set] += n;
}

// Appends tokens[i] to sets[i] for n rows in a single compute. The sets should differ: two rows
// with the same set would write the same position and still advance its length twice. logits
// receives n rows, each as wide as the head in use.
void qw3lm_forward_batch(Qwen3LM* m, const int32_t* tokens, const int32_t* sets, int n, float* logits, int head_start,
                         int head_rows) {
    if (n < 1) return;
    int32_t needed = 0;
    for (int i = 0; i < n; ++i) {
        check_set(m, sets[i], "LM-Batch");
        if (m->kv_len[sets[i]] >= m->max_seq) {
            std::fprintf(stderr, "[LM-Batch] FATAL: kv_len %d > max_seq %d (set %d)\n", m->kv_len[sets[i]] + 1,
                         m->max_seq, sets[i]);
            die();
        }
        // All rows share one P, set by the longest sequence. With lengths 10 and 70 the graph
        // covers at least 71 positions, and the mask hides the excess from the shorter row.
        needed = std::max(needed, m->kv_len[sets[i]] + 1);
    }
    const int32_t P = padded_length(needed, m->max_seq);
    Qwen3LMBatchGraph& b = m->batch;
    // The order of the sets counts too, since the cache views are fixed when the graph is built.
    // In steady decoding the graph is rebuilt only when the padded length moves to its next step.
    const bool reuse = b.valid && b.flash == m->use_flash && b.padded == P && b.rows == n &&
                       std::equal(sets, sets + n, b.sets.begin(), b.sets.end()) && b.head_start == head_start &&
                       b.head_rows == head_rows;
    if (!reuse) {
        // The old allocation is released before the arena reset wipes the tensors it refers to.
        free_batch_graph(m);
        ggml_context* ctx = m->arena[2];
        ggml_reset(ctx);
        // The partial head is used only when the caller asks for rows and qw3lm_build_partial_head
        // has succeeded; otherwise the full head is used. The view always starts at TOKEN_IM_END,
        // and head_start only takes part in the reuse test.
        const bool partial = head_rows > 0 && m->lm_head_phase2;
        ggml_tensor* head = partial ? m->lm_head_phase2 : qw3lm_output_head(m);
        GraphIO io;
        ggml_cgraph* gf = build_graph(m, ctx, 1, n, sets, P, true, head, &io);
        // A private allocator keeps the graph's memory independent of the scheduler, so single-set
        // calls in between do not force a rebuild.
        if (backend_runs_all(m->backend, gf)) {
            b.galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m->backend));
            if (b.galloc && ggml_gallocr_alloc_graph(b.galloc, gf)) {
                b.own_alloc = true;
            } else if (b.galloc) {
                ggml_gallocr_free(b.galloc);
                b.galloc = nullptr;
            }
        }
        // Fallback for an unsupported node or a failed private allocation. The graph now occupies
        // the scheduler, and sched_alloc tells qw3lm_forward to release it first.
        if (!b.own_alloc) {
            ggml_backend_sched_reset(m->sched);
            if (!ggml_backend_sched_alloc_graph(m->sched, gf)) {
                std::fprintf(stderr, "[LM] FATAL: failed to allocate graph (batch decode, N=%d)\n", n);
                die();
            }
            b.sched_alloc = true;
        }
        b.padded = P;
        b.rows = n;
        b.sets.assign(sets, sets + n);
        b.head_start = head_start;
        b.head_rows = head_rows;
        // Taken from the head actually used, so the read of the logits matches a partial head as
        // well as the full one.
        b.width = int32_t(head->ne[1]);
        b.graph = gf;
        b.token_ids = io.token_ids;
        b.positions = io.positions;
        b.kv_rows = io.kv_rows;
        b.v_rows = io.v_rows;
        b.flash = m->use_flash;
        b.attn_mask = io.mask;
        b.logits = io.logits;
        b.valid = true;
        m->batch_builds++;
    }
    for (int i = 0; i < n; ++i) clear_positions(m, sets[i], P);
    // On reuse the handles come from the kept graph; only the contents of its inputs change from
    // step to step.
    GraphIO io{b.token_ids, b.positions, b.kv_rows, b.v_rows, b.attn_mask, b.logits};
    fill_inputs(m, io, tokens, 1, n, sets, P);
    check_compute(b.own_alloc ? ggml_backend_graph_compute(m->backend, b.graph)
                              : ggml_backend_sched_graph_compute(m->sched, b.graph),
                  "batch decode");
    // Row i starts at logits + i * width. With n = 2 and a width of 1000, 2000 floats are written
    // and the second row begins at index 1000.
    ggml_backend_tensor_get(b.logits, logits, 0, size_t(n) * size_t(b.width) * sizeof(float));
    for (int i = 0; i < n; ++i) m->kv_len[sets[i]] += 1;
}

void qw3lm_reset_set(Qwen3LM* m, int set) {
    check_set(m, set, "LM-KV");
    // Only the length is dropped. The old values are still numbers and are masked until
    // overwritten, so kv_clean stays and nothing needs clearing again.
    m->kv_len[set] = 0;
}

// Makes dst continue from the same tokens as src, replacing what dst held. An empty src leaves dst
// empty without copying anything, and src equal to dst does nothing.
void qw3lm_copy_set(Qwen3LM* m, int src, int dst) {
    check_set(m, src, "LM-KV");
    check_set(m, dst, "LM-KV");
    if (src == dst) return;
    const int32_t len = m->kv_len[src];
    if (len > 0) {
        // Only the filled rows of each head plane: the rest is masked anyway.
        ggml_context* ctx = ggml_init({4 * ggml_tensor_overhead() + 1024, nullptr, true});
        // n counts halves, while at is a byte offset inside a set. The small context is reset for
        // each copy, so its size need not grow with layers or heads.
        auto copy = [&](ggml_tensor* cache, int64_t n, size_t at) {
            ggml_reset(ctx);
            ggml_tensor* a = ggml_view_1d(ctx, cache, n, size_t(src) * cache->nb[3] + at);
            ggml_tensor* b = ggml_view_1d(ctx, cache, n, size_t(dst) * cache->nb[3] + at);
            // The context was made without data, so a view has to be bound to the cache's buffer
            // by hand before it can be copied.
            ggml_backend_view_init(a);
            ggml_backend_view_init(b);
            ggml_backend_tensor_copy(a, b);
        };
        const size_t half = sizeof(ggml_fp16_t);
        for (int l = 0; l < m->n_layers; ++l) {
            for (int h = 0; h < m->n_kv_heads; ++h) {
                // Tokens are consecutive rows within a head, so one copy per head is enough: 10
                // tokens of 128 values make 1280 halves.
                copy(m->kv_k[l], int64_t(len) * m->head_dim, size_t(h) * m->kv_k[l]->nb[2]);
                if (m->use_flash) {
                    copy(m->kv_v[l], int64_t(len) * m->head_dim, size_t(h) * m->kv_v[l]->nb[2]);
                } else {
                    // transposed: the first len values of each of the head's head_dim rows
                    for (int d = 0; d < m->head_dim; ++d)
                        copy(m->kv_v[l], len, (size_t(h) * m->head_dim + size_t(d)) * size_t(m->max_seq) * half);
                }
            }
        }
        ggml_free(ctx);
    }
    m->kv_len[dst] = len;
    // The order matters: forgetting first and then raising the mark keeps the value just set for
    // dst.
    forget_cleared_on_layout_change(m);
    // The copied positions hold numbers, and dst may be known further than that. With a mark of 64
    // and a copy of 10 the mark stays 64.
    m->kv_clean[dst] = std::max(m->kv_clean[dst], len);
}

// Prepares a smaller output head covering the tokens from TOKEN_IM_END to the end of the
// vocabulary, so logit j of a row stands for token TOKEN_IM_END + j. Calling it again is harmless.
// On false the batch decode goes on with the full head.
bool qw3lm_build_partial_head(Qwen3LM* m) {
    if (m->lm_head_phase2) return true;
    if (m->vocab_size <= TOKEN_IM_END) return false;
    // The rows of the output head itself, viewed in place: nothing is copied.
    ggml_tensor* src = qw3lm_output_head(m);
    const int32_t rows = m->vocab_size - TOKEN_IM_END;
    // Holds just the header of the view. The rows belong to the weights, so this context must not
    // outlive them, and free_model releases it first.
    m->lm_head_phase2_ctx = ggml_init({ggml_tensor_overhead() + 16, nullptr, true});
    if (!m->lm_head_phase2_ctx) {
        std::fprintf(stderr, "[LM] WARNING: failed to allocate partial head buffer, using full vocab\n");
        return false;
    }
    ggml_tensor* t =
        ggml_view_2d(m->lm_head_phase2_ctx, src, m->hidden_size, rows, src->nb[1], size_t(TOKEN_IM_END) * src->nb[1]);
    ggml_set_name(t, "lm_head_phase2");
    if (ggml_backend_view_init(t) != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "[LM] WARNING: failed to allocate partial head buffer, using full vocab\n");
        ggml_free(m->lm_head_phase2_ctx);
        m->lm_head_phase2_ctx = nullptr;
        return false;
    }
    m->lm_head_phase2 = t;
    std::fprintf(stderr, "[LM] Partial head: %d rows (%d..%d), %.1f MB\n", rows, TOKEN_IM_END, m->vocab_size,
                 double(ggml_nbytes(t)) / 1048576.0);
    return true;
}

// Packs the model into a table of plain function pointers for the sampling code, without giving up
// ownership: the model must outlive the table. has_partial_head is read once here, so
// qw3lm_build_partial_head has to be called beforehand to show up in it.
LmSource qw3lm_source(Qwen3LM* m) {
    LmSource s;
    s.model = m;
    s.vocab_size = m->vocab_size;
    s.has_partial_head = m->lm_head_phase2 != nullptr;
    s.reset_set = [](void* p, int set) { qw3lm_reset_set(static_cast<Qwen3LM*>(p), set); };
    s.copy_set = [](void* p, int a, int b) { qw3lm_copy_set(static_cast<Qwen3LM*>(p), a, b); };
    s.forward = [](void* p, const int32_t* t, int n, int set, float* out) {
        qw3lm_forward(static_cast<Qwen3LM*>(p), t, n, set, out);
    };
    s.forward_batch = [](void* p, const int32_t* t, const int32_t* sets, int n, float* out, int hs, int hr) {
        qw3lm_forward_batch(static_cast<Qwen3LM*>(p), t, sets, n, out, hs, hr);
    };
    return s;
}
