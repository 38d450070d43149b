// Stand-in for the language model until it is built: every run fails as a
// failing stage does, so no request is ever answered with made-up music.
#include <cstdio>

#include "lm.h"

AceLmParams* ace_lm_default_params(AceLmParams* p) {
    p->model_path = nullptr;
    p->max_seq = 8192;
    p->max_batch = 1;
    p->fsm = true;
    p->flash_attn = true;
    p->batched_cfg = true;
    p->fp16_clamp = false;
    return p;
}

AceLm* ace_lm_load(ModelStore*, const AceLmParams*) {
    std::fprintf(stderr, "[LM] ERROR: the language model is not built yet\n");
    return nullptr;
}

int ace_lm_generate(AceLm*, const AceRequest*, int, AceRequest*, const char*, const char*, bool (*)(void*), void*,
                    int) {
    std::fprintf(stderr, "[LM] ERROR: the language model is not built yet\n");
    return -1;
}

void ace_lm_free(AceLm*) {}
