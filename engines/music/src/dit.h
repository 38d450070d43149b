// The diffusion transformer: its weights, loading from a DiT GGUF file and the
// forward graph of one evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend.h"
#include "debug_dump.h"
#include "gguf_weights.h"
#include "store.h"
#include "panel_gemm.h"

// The pipeline is built for these widths; a file with others is refused.
constexpr int32_t DIT_LATENT_CHANNELS = 64;
constexpr int32_t DIT_CONTEXT_CHANNELS = 128;
constexpr int32_t DIT_ENCODER_WIDTH = 2048;
// The unconditional encoder row's tensor.
constexpr const char* DIT_NULL_CONDITION = "null_condition_emb";
constexpr int32_t DIT_MAX_LAYERS = 32;
constexpr int DIT_GRAPH_SIZE = 8192;

// The DiT's twelve configuration values, as read from a DiT file.
struct DiTConfig {
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t n_layers = 0;
    int32_t in_channels = 0;
    int32_t audio_acoustic_hidden_dim = 0;
    int32_t patch_size = 0;
    int32_t sliding_window = 0;
    float rope_theta = 0.0f;
    float rms_norm_eps = 0.0f;
};

// Number of floats in a DiT file's silence latent (15,000 frames of 64).
constexpr size_t DIT_SILENCE_FLOATS = 960000;

// Per-file DiT metadata.
struct DiTMeta {
    DiTConfig cfg;
    std::vector<float> silence_latent;      // DIT_SILENCE_FLOATS values
    std::vector<float> null_condition_emb;  // empty when the file has none
    bool is_turbo = false;
};

struct DiTGGMLTembWeights {
    ggml_tensor* linear_1_w = nullptr;
    ggml_tensor* linear_1_b = nullptr;
    ggml_tensor* linear_2_w = nullptr;
    ggml_tensor* linear_2_b = nullptr;
    ggml_tensor* time_proj_w = nullptr;
    ggml_tensor* time_proj_b = nullptr;
};

struct DiTGGMLLayer {
    ggml_tensor* self_attn_norm = nullptr;
    ggml_tensor* sa_qkv = nullptr;
    ggml_tensor* sa_qk = nullptr;
    ggml_tensor* sa_q = nullptr;
    ggml_tensor* sa_k = nullptr;
    ggml_tensor* sa_v = nullptr;
    ggml_tensor* sa_q_norm = nullptr;
    ggml_tensor* sa_k_norm = nullptr;
    ggml_tensor* sa_o = nullptr;
    ggml_tensor* cross_attn_norm = nullptr;
    ggml_tensor* ca_qkv = nullptr;
    ggml_tensor* ca_q = nullptr;
    ggml_tensor* ca_kv = nullptr;
    ggml_tensor* ca_k = nullptr;
    ggml_tensor* ca_v = nullptr;
    ggml_tensor* ca_q_norm = nullptr;
    ggml_tensor* ca_k_norm = nullptr;
    ggml_tensor* ca_o = nullptr;
    ggml_tensor* mlp_norm = nullptr;
    ggml_tensor* gate_up = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down = nullptr;
    ggml_tensor* scale_shift_table = nullptr;
    int32_t layer_type = 0;  // 0: sliding-window self-attention mask, 1: full attention
};

struct DiTGGML {
    DiTConfig cfg;
    DiTGGMLTembWeights time_embed;
    DiTGGMLTembWeights time_embed_r;
    ggml_tensor* proj_in_w = nullptr;
    ggml_tensor* proj_in_b = nullptr;
    ggml_tensor* cond_emb_w = nullptr;
    ggml_tensor* cond_emb_b = nullptr;
    DiTGGMLLayer layers[DIT_MAX_LAYERS];
    ggml_tensor* norm_out = nullptr;
    ggml_tensor* out_scale_shift_table = nullptr;
    ggml_tensor* proj_out_w = nullptr;
    ggml_tensor* proj_out_b = nullptr;
    ggml_tensor* null_condition_emb = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_t cpu_backend = nullptr;
    ggml_backend_sched_t sched = nullptr;
    bool use_flash_attn = false;  // set at load: the backend runs fused attention
    WeightCtx wctx;
    ggml_tensor* scalar_one = nullptr;
    BackendPair pair;  // the reference this module holds on the shared pair
    // Q8_0 and Q4_K matrices rearranged at load for the CPU's many-column
    // kernels (panel_gemm); only those kernels read them.
    PanelPacked cpu_packed;
};

// The file's "null_condition_emb" when it is one encoder row (guidance reads
// exactly one), else null.
const GGUFTensor* dit_null_condition(const GGUFModel& file);

// The store's caches of a DiT file: its metadata record, and a copy of its
// silence latent; null after the FATAL lines. The silence latent is refused
// when it is not F32 or too short to hold DIT_SILENCE_FLOATS values.
DiTMeta* dit_meta_build(const char* path);
std::vector<float>* dit_silence_build(const char* path);

// Reads the twelve configuration values; false when the configuration is invalid.
bool dit_read_config(const gguf_context* gguf, DiTConfig* cfg);

bool dit_ggml_load(DiTGGML* dit, const char* path, const char* adapter_path, float adapter_scale);
// Frees everything a (possibly failed) load took; the record itself is the caller's.
void dit_ggml_free(DiTGGML* dit);

void dit_ggml_load_temb(DiTGGMLTembWeights* w, WeightCtx* ctx, const GGUFModel& file, const std::string& prefix);
ggml_tensor* dit_load_proj_in_w(WeightCtx* ctx, const GGUFModel& file, const std::string& name, int32_t hidden,
                                int32_t in_channels, int32_t patch);
ggml_tensor* dit_load_proj_out_w(WeightCtx* ctx, const GGUFModel& file, const std::string& name, int32_t hidden,
                                 int32_t out_channels, int32_t patch);

ggml_tensor* dit_ggml_build_temb(ggml_context* ctx, DiTGGMLTembWeights* w, ggml_tensor* t, ggml_tensor** proj,
                                 const char* suffix);
ggml_tensor* dit_ggml_build_self_attn(ggml_context* ctx, DiTGGML* dit, DiTGGMLLayer* layer, ggml_tensor* x,
                                      ggml_tensor* positions, ggml_tensor* mask, int32_t S, int32_t Ng,
                                      int32_t layer_index);
// The whole forward graph for Ng items of T frames and enc_S encoder rows. The
// last n_uniform items' encoder rows must all be one row (the unconditional
// items of batched guidance): their cross-attention then is that row's value
// projection for every query, and the graph computes it once.
ggml_cgraph* dit_ggml_build_graph(ggml_context* ctx, DiTGGML* dit, int32_t T, int32_t enc_S, int32_t Ng,
                                  int32_t n_uniform = 0);

// Model-store loader of the DiT kind.
void* dit_store_load(const ModelKey& key, uint64_t* weight_bytes);
void dit_store_free(void* module);
