// Language model entry points: plans a piece (metadata and 5 Hz audio codes)
// from a request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "prompt.h"
#include "request.h"

struct ModelStore;
struct AceLm;

struct AceLmParams {
    const char* model_path;  // GGUF of the language model; required
    int32_t max_seq;         // positions per KV set
    int32_t max_batch;       // most requests one generation may hold
    bool fsm;                // constrain the metadata with the state machine
    bool flash_attn;
    bool batched_cfg;
    bool fp16_clamp;
};

AceLmParams* ace_lm_default_params(AceLmParams* p);

// The handle keeps p->model_path as a pointer: it must outlive the handle.
AceLm* ace_lm_load(ModelStore* store, const AceLmParams* p);

// Completes reqs[0..n) into outs[0..n); callback(user) runs before every
// decode step and a true answer cancels. 0 on success, -1 on failure.
int ace_lm_generate(AceLm* lm, const AceRequest* reqs, int n, AceRequest* outs, const char* logits_dump_path,
                    const char* tokens_dump_path, bool (*callback)(void*), void* user, int mode);

void ace_lm_free(AceLm* lm);

// The store key the handle requires its model with (a const ModelKey*), or null.
const void* ace_lm_lm_key(const AceLm* lm);

// Reads each phase-1 answer and merges it into the base prompt of the same
// index: a value the base already has is kept, except the caption (take_caption)
// and the lyrics (take_lyrics).
void parse_phase1_into_aces(const std::vector<std::string>& texts, const std::vector<AcePrompt>& base,
                            std::vector<AcePrompt>& out, const std::vector<uint32_t>& seeds, const char* label,
                            bool take_lyrics, bool take_caption);

// A caption the model wrote is cut to at most this many bytes (at a word or
// character boundary): the phase-2 prompt holds it twice.
constexpr size_t LM_CAPTION_MAX_BYTES = 1024;
std::string lm_bound_caption(const std::string& caption);

// Most positions one generation may ask of a KV set; a request needing more is refused.
constexpr int32_t LM_MAX_POSITIONS = 32768;
