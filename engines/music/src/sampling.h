// Token sampling and the two decoding loops of the language model (metadata
// answers, then audio codes). The network is reached through LmSource, so the
// loops run the same over the real Qwen3 model or over test logits.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bpe.h"
#include "fsm.h"
#include "prompt.h"

// What the loops need of a language model. `model` is handed back to every call.
struct LmSource {
    void* model = nullptr;
    int32_t vocab_size = 0;         // width of a full logits row
    bool has_partial_head = false;  // forward_batch honours head_rows (rows from TOKEN_IM_END up)
    // Empties KV set `set` (kv_len = 0).
    void (*reset_set)(void* model, int set) = nullptr;
    // Copies keys, values and length of set src into set dst (a shared prefill).
    void (*copy_set)(void* model, int src, int dst) = nullptr;
    // Appends n tokens to set `set`; writes the full logits row of the last one.
    void (*forward)(void* model, const int32_t* tokens, int n, int set, float* logits) = nullptr;
    // One decode step of n rows: row i appends tokens[i] to set sets[i]. Rows are
    // head_rows wide when head_rows > 0 and the partial head exists, else vocab_size.
    void (*forward_batch)(void* model, const int32_t* tokens, const int32_t* sets, int n, float* logits, int head_start,
                          int head_rows) = nullptr;
};

struct TokenProb {
    int32_t id;
    float prob;
};

struct P1Seq {
    std::mt19937 rng;
    MetadataFSM fsm;
    bool has_fsm = false;
    std::vector<int32_t> tokens;
    int32_t last = 0;
    bool think_done = false;
    bool done = false;
};

struct BatchSeq {
    std::mt19937 rng;
    std::vector<int32_t> codes;  // each 0..65534
    int32_t last = 0;
    bool done = false;
};

// Draws one index of logits[0..n-1] (modified in place). temperature <= 0 is greedy
// and leaves the engine untouched; otherwise the engine advances exactly once.
int sample_top_k_p(float* logits, int n, float temperature, float top_p, int top_k, std::mt19937& rng);

// guided[i] = uncond[i] + scale * (cond[i] - uncond[i]), written over cond.
void lm_guide(float* cond, const float* uncond, int n, float scale);

// Metadata answers (and lyrics) of a batch under the state machine; fsms and
// uncond_prompts may be null. Empty result when cancelled.
std::vector<std::string> generate_phase1_batch(const LmSource& lm, const BPETokenizer* bpe,
                                               const std::vector<std::vector<int32_t>>& prompts, int max_new_tokens,
                                               float temperature, float top_p, int top_k,
                                               const std::vector<uint32_t>& seeds,
                                               const std::vector<MetadataFSM*>* fsms, bool generate_lyrics,
                                               float cfg_scale, const std::vector<std::vector<int32_t>>* uncond_prompts,
                                               bool stop_at_think, bool (*callback)(void*), void* user);

// Audio codes of a batch, one comma-separated list per prompt. Empty result when
// cancelled or when the model's vocabulary has no room for the code tokens.
std::vector<std::string> run_phase2_batch(const LmSource& lm, const BPETokenizer& bpe,
                                          const std::vector<AcePrompt>& prompts, float temperature, float top_p,
                                          int top_k, const std::vector<uint32_t>& seeds, float cfg_scale,
                                          const char* negative_prompt, bool batched_cfg, bool (*callback)(void*),
                                          void* user);

// Text of phase-1 tokens: the think tags spelled out, chat markers and audio codes dropped.
std::string lm_phase1_text(const BPETokenizer& bpe, const std::vector<int32_t>& tokens);
