// Context latents: the FSQ tokenizer and detokenizer between 25 Hz latent
// frames and 5 Hz audio codes. The stages that build a job's per-frame
// context (64 latent values and 64 mask values) and its silence context are
// ops_build_context and ops_build_context_silence.
#pragma once

#include <cstdint>
#include <vector>

#include "backend.h"
#include "gguf_weights.h"
#include "qwen3.h"
#include "store.h"

constexpr int32_t FSQ_DIGITS = 6;
constexpr int32_t DETOK_FRAMES_PER_CODE = 5;

struct DetokGGML {
    ggml_tensor* project_out_w = nullptr;  // 6 -> hidden
    ggml_tensor* project_out_b = nullptr;
    ggml_tensor* embed_w = nullptr;  // hidden -> hidden
    ggml_tensor* embed_b = nullptr;
    ggml_tensor* special_tokens = nullptr;  // 5 rows of hidden
    Qwen3Config config;
    Qwen3Layer layers[2];
    ggml_tensor* norm = nullptr;
    ggml_tensor* proj_out_w = nullptr;  // hidden -> 64
    ggml_tensor* proj_out_b = nullptr;
    BackendPair pair;
    ggml_backend_sched_t sched = nullptr;
    bool use_flash_attn = false;
    WeightCtx wctx;
};

StoreLoader detok_store_loader();

// The six values of a code: mixed radix 8,8,8,5,5,5, least significant digit
// first, each digit (code / place) % level with C++'s truncating division. Any
// code from 0 up (the language model samples up to 65,534) lands in [-1, 1]; a
// negative code gives digits of zero or below, so values at or below -1.
void fsq_code_values(int32_t code, float out[FSQ_DIGITS]);

// n codes -> n x 5 x 64 floats; returns 5n, or -1.
int detok_ggml_decode(DetokGGML* m, const int32_t* codes, int n, float* out);

struct TokGGML {
    ggml_tensor* acoustic_proj_w = nullptr;  // 64 -> hidden
    ggml_tensor* acoustic_proj_b = nullptr;
    ggml_tensor* pooler_embed_w = nullptr;  // hidden -> hidden
    ggml_tensor* pooler_embed_b = nullptr;
    ggml_tensor* pooler_special_token = nullptr;
    Qwen3Layer layers[2];
    ggml_tensor* pooler_norm = nullptr;
    ggml_tensor* project_in_w = nullptr;  // hidden -> 6
    ggml_tensor* project_in_b = nullptr;
    Qwen3Config config;
    BackendPair pair;
    ggml_backend_sched_t sched = nullptr;
    bool use_flash_attn = false;
    WeightCtx wctx;
};

StoreLoader tok_store_loader();

// The code of six FSQ outputs: each through tanh onto its level's digits
// (levels 8, 8, 8, 5, 5, 5, least significant first).
int32_t fsq_quantize(const float z[FSQ_DIGITS]);
// n groups of 5 latent frames (64 values each) -> n codes; 0, or -1.
int tok_ggml_encode(TokGGML* m, const float* latents, int n, int32_t* codes);
