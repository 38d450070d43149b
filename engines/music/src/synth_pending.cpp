// Stand-in for the synthesis until it is built: every stage fails as a
// failing stage does, so no request is ever answered with made-up audio.
#include <cstdio>
#include <cstdlib>

#include "synth.h"

void ace_synth_default_params(AceSynthParams* p) {
    p->text_encoder_path = nullptr;
    p->dit_path = nullptr;
    p->vae_path = nullptr;
    p->adapter_path = nullptr;
    p->adapter_scale = 1.0f;
    p->flash_attn = true;
    p->fp16_clamp = false;
    p->batch_cfg = true;
    p->vae_chunk = 1024;
    p->vae_overlap = 64;
    p->dump_dir = nullptr;
}

AceSynth* ace_synth_load(ModelStore*, const AceSynthParams*) {
    std::fprintf(stderr, "[Synth] ERROR: the synthesis is not built yet\n");
    return nullptr;
}

AceSynthJob* ace_synth_job_run_dit(AceSynth*, const AceRequest*, const float*, int, const float*, int, const float*,
                                   int, const float*, int, int, bool (*)(void*), void*) {
    std::fprintf(stderr, "[Synth] ERROR: the synthesis is not built yet\n");
    return nullptr;
}

int ace_synth_job_run_vae(AceSynth*, AceSynthJob*, AceAudio*, bool (*)(void*), void*) {
    std::fprintf(stderr, "[Synth] ERROR: the synthesis is not built yet\n");
    return -1;
}

void ace_synth_job_free(AceSynthJob*) {}
void ace_synth_free(AceSynth*) {}

void ace_audio_free(AceAudio* audio) {
    if (!audio || !audio->samples) return;
    std::free(audio->samples);
    audio->samples = nullptr;
    audio->n_samples = 0;
}
