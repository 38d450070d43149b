// Conditioning of the diffusion transformer: the prompt texts, the Qwen3 text
// encoder and the condition encoder (lyric encoder, timbre encoder, text
// projector). The stage that runs them over a job is ops_encode_text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend.h"
#include "gguf_weights.h"
#include "qwen3.h"
#include "request.h"
#include "store.h"

constexpr int COND_MAX_LAYERS = 32;
constexpr int32_t COND_SLIDING_WINDOW = 128;

// The text encoder. Widths and layer count come from the file's tensor shapes
// (a real file gives 1024 wide, 28 layers, 16/8 heads of 128, MLP 3072).
struct Qwen3GGML {
    Qwen3Config config;
    Qwen3Layer layers[COND_MAX_LAYERS];
    ggml_tensor* embed_tokens = nullptr;  // [hidden, vocabulary], as stored
    ggml_tensor* norm = nullptr;          // F32
    BackendPair pair;
    ggml_backend_sched_t sched = nullptr;
    bool use_flash_attn = false;
    WeightCtx wctx;
    int32_t vocab_rows = 0;  // rows of embed_tokens
    // The layers' matrices rearranged at load for the CPU's many-column kernels.
    PanelPacked cpu_packed;
};

struct CondGGML {
    Qwen3Config lyric_config;
    Qwen3Layer lyric_layers[COND_MAX_LAYERS];
    ggml_tensor* lyric_embed_w = nullptr;  // text width -> 2048
    ggml_tensor* lyric_embed_b = nullptr;
    ggml_tensor* lyric_norm = nullptr;
    Qwen3Config timbre_config;
    Qwen3Layer timbre_layers[COND_MAX_LAYERS];
    ggml_tensor* timbre_embed_w = nullptr;  // 64 -> 2048
    ggml_tensor* timbre_embed_b = nullptr;
    ggml_tensor* timbre_norm = nullptr;
    ggml_tensor* special_token = nullptr;
    bool has_special_token = false;
    ggml_tensor* text_projector = nullptr;  // text width -> 2048
    ggml_tensor* null_condition_emb = nullptr;
    BackendPair pair;
    ggml_backend_sched_t sched = nullptr;
    bool use_flash_attn = false;
    bool clamp_fp16 = false;
    WeightCtx wctx;
    int32_t text_width = 0;  // input width of the lyric embedding and the text projector
};

// Store loaders of the TextEnc and CondEnc kinds.
StoreLoader text_enc_store_loader();
StoreLoader cond_enc_store_loader();

void build_prompt_strings(const AceRequest& req, const std::string& instruction, float duration_s,
                          std::string* text_prompt, std::string* lyric_prompt);

// count x hidden floats: final-normed hidden states (causal). False, with its
// line, when an id lies outside the embedding table or the graph cannot be
// allocated or computed.
bool qwen3_forward(Qwen3GGML* m, const int32_t* ids, int count, float* out);
// count x hidden floats: the raw token embeddings.
bool qwen3_embed_lookup(Qwen3GGML* m, const int32_t* ids, int count, float* out);

// Packs L lyric rows, the timbre row (when timbre frames are given) and X text
// rows, each 2048 wide, into *out. False when the graph fails.
bool cond_ggml_forward(CondGGML* m, const float* text, int X, const float* lyric, int L, const float* timbre, int M,
                       std::vector<float>* out, int* rows);

// The sliding-window mask of n rows: 0 within `window` of the diagonal, minus infinity beyond.
std::vector<ggml_fp16_t> cond_sliding_mask(int n, int window);
