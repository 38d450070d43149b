// The causal Qwen3 language model: configuration, weights, the batched F16 KV
// cache, the two forward passes and the partial output head for audio codes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf_weights.h"
#include "qwen3.h"
#include "store.h"

struct LmSource;

constexpr int QW3LM_MAX_LAYERS = 64;
constexpr int QW3LM_MAX_SETS = 32;
constexpr int QW3LM_GRAPH_NODES = 16384;
constexpr int QW3LM_PAD = 256;  // attention lengths are padded to this multiple
constexpr const char* QW3LM_LAYER_FMT = "model.layers.%d";

// Configuration as read from "acestep.config_json" (defaults: the 0.6B model).
struct Qwen3LMConfig {
    int32_t vocab_size = 217204;
    int32_t hidden_size = 1024;
    int32_t intermediate_size = 3072;
    int32_t n_heads = 16;
    int32_t n_kv_heads = 8;
    int32_t head_dim = 128;
    int32_t n_layers = 28;
    float rope_theta = 1000000.0f;
    float rms_norm_eps = 0.000001f;
    bool tied = true;
};

// Reads the settings of a JSON object; absent keys keep their defaults, a
// value that is no number reads as 0 (tie_word_embeddings: true only for true).
Qwen3LMConfig qw3lm_parse_config(const char* json);

// The last batched-step graph, kept while its shape still fits.
struct Qwen3LMBatchGraph {
    bool valid = false;
    bool flash = false;  // built for fused attention (the V cache layout follows it)
    int32_t padded = 0;
    int32_t rows = 0;
    std::vector<int32_t> sets;
    int32_t head_start = 0;
    int32_t head_rows = 0;
    int32_t width = 0;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* token_ids = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* kv_rows = nullptr;
    ggml_tensor* v_rows = nullptr;
    ggml_tensor* attn_mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_gallocr_t galloc = nullptr;
    bool own_alloc = false;    // galloc holds it; computed directly on the main backend
    bool sched_alloc = false;  // the scheduler holds it
};

struct Qwen3LM {
    int32_t vocab_size = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t n_layers = 0;
    float rope_theta = 0.0f;
    float rms_norm_eps = 0.0f;
    bool tied = true;
    int32_t max_seq = 0;
    ggml_tensor* embed_tokens = nullptr;
    ggml_tensor* norm = nullptr;
    // The file's own output head when it is not tied; null: embed_tokens projects.
    ggml_tensor* lm_head = nullptr;
    Qwen3Layer layers[QW3LM_MAX_LAYERS];
    // The layers' matrices rearranged at load for the CPU's many-column
    // kernels; the embedding table and the output head stay in rows.
    PanelPacked cpu_packed;
    ggml_tensor* lm_head_phase2 = nullptr;  // a view of the output head's rows from TOKEN_IM_END
    ggml_context* lm_head_phase2_ctx = nullptr;
    WeightCtx weights;
    BackendPair pair;
    ggml_backend_t backend = nullptr;
    ggml_backend_t cpu_backend = nullptr;
    ggml_backend_sched_t sched = nullptr;
    bool use_flash = false;
    bool fp16_clamp = false;
    ggml_context* kv_ctx = nullptr;
    ggml_backend_buffer_t kv_buf = nullptr;
    ggml_tensor* kv_k[QW3LM_MAX_LAYERS] = {};
    ggml_tensor* kv_v[QW3LM_MAX_LAYERS] = {};
    ggml_tensor* kv_k_set[QW3LM_MAX_SETS][QW3LM_MAX_LAYERS] = {};
    ggml_tensor* kv_v_set[QW3LM_MAX_SETS][QW3LM_MAX_LAYERS] = {};
    int32_t kv_len[QW3LM_MAX_SETS] = {};
    // Positions of each set whose cells hold numbers (written or cleared): the
    // cache is not cleared at allocation, and a graph that attends over P
    // positions first clears those of [kv_clean, P) of its sets, so that the
    // masked cells it reads are zeros and never stale memory.
    int32_t kv_clean[QW3LM_MAX_SETS] = {};
    bool kv_clean_flash = false;  // the V layout kv_clean was counted in
    int32_t n_sets = 0;
    ggml_context* arena[3] = {};
    // The arenas' memory, held here so that memory that runs out for it is a
    // refusal of the load (ggml_init would end the process on a failed
    // allocation of its own).
    std::unique_ptr<uint8_t[]> arena_mem;
    Qwen3LMBatchGraph batch;
    uint32_t batch_builds = 0;  // batched-step graphs built so far
    std::vector<int32_t> pos_scratch;
    std::vector<int64_t> rows_scratch;
    std::vector<int64_t> vrows_scratch;
    std::vector<ggml_fp16_t> mask_scratch;
};

// The layer stack's shape (Qwen3Config) of a model.
Qwen3Config qw3lm_layer_config(const Qwen3LM& m);

// The store's loader for module kind STORE_KIND_LM (load and deleter).
StoreLoader lm_store_loader();
// Builds the model for a key; null after giving back everything it took.
Qwen3LM* qw3lm_load(const ModelKey& key, uint64_t* weight_bytes);
void del_lm(void* model);

// The projection every logits row comes from.
ggml_tensor* qw3lm_output_head(const Qwen3LM* m);

// Appends n tokens to KV set `set`; logits of the last one (vocab_size floats).
void qw3lm_forward(Qwen3LM* m, const int32_t* tokens, int n, int set, float* logits);
// One decode step: row i appends tokens[i] to set sets[i]. Rows are head_rows
// partial-head entries wide when head_rows > 0 and the partial head exists.
void qw3lm_forward_batch(Qwen3LM* m, const int32_t* tokens, const int32_t* sets, int n, float* logits, int head_start,
                         int head_rows);

// Empties a set; copies a set's filled positions and length into another.
void qw3lm_reset_set(Qwen3LM* m, int set);
void qw3lm_copy_set(Qwen3LM* m, int src, int dst);

// Creates the partial head (a view of the output head's rows from
// TOKEN_IM_END up) unless it exists or the vocabulary has no rows above
// TOKEN_IM_END. False: left without one.
bool qw3lm_build_partial_head(Qwen3LM* m);

// The decoding loops' view of the model.
LmSource qw3lm_source(Qwen3LM* m);
