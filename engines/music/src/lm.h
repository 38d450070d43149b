// Language model entry points: plans a piece (metadata and 5 Hz audio codes)
// from a request.
#pragma once

#include <cstdint>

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
