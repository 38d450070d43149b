// Context latents: the FSQ detokenizer that turns 5 Hz audio codes into
// 25 Hz latent frames, and the stages that build a job's per-frame context
// (64 latent values and 64 mask values) and its silence context.
#pragma once

#include <cstdint>
#include <vector>

#include "backend.h"
#include "gguf_weights.h"
#include "qwen3.h"
#include "store.h"
#include "synth.h"

constexpr int32_t FSQ_DIGITS = 6;
constexpr int32_t FSQ_CODE_COUNT = 64000;  // 8 * 8 * 8 * 5 * 5 * 5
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

// The six values in [-1, 1] of a code in 0..63,999 (mixed radix 8,8,8,5,5,5,
// least significant digit first).
void fsq_code_values(int32_t code, float out[FSQ_DIGITS]);

// n codes -> n x 5 x 64 floats; returns 5n, or -1. Codes must lie in 0..63,999.
int detok_ggml_decode(DetokGGML* m, const int32_t* codes, int n, float* out);

int ops_build_context(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& job);
void ops_build_context_silence(const AceSynth* synth, int32_t batch, SynthState& job);
