// Synthesis entry points: turns a request and its audio codes into 48 kHz
// stereo audio (DiT stage, then VAE stage).
#pragma once

#include <cstdint>

#include "request.h"

struct ModelStore;
struct AceSynth;
struct SynthState;
typedef SynthState AceSynthJob;

struct AceSynthParams {
    const char* text_encoder_path;  // the handle keeps these pointers
    const char* dit_path;
    const char* vae_path;
    const char* adapter_path;  // null for none
    float adapter_scale;
    bool flash_attn;
    bool fp16_clamp;
    bool batch_cfg;
    int32_t vae_chunk;    // VAE tile length in latent frames
    int32_t vae_overlap;  // VAE tile overlap in latent frames
    const char* dump_dir;  // null disables tensor dumps
};

// One decoded item: planar samples (n_samples left values, then n_samples
// right values), allocated with malloc.
struct AceAudio {
    float* samples;
    int32_t n_samples;
    int32_t sample_rate;
};

void ace_synth_default_params(AceSynthParams* p);
AceSynth* ace_synth_load(ModelStore* store, const AceSynthParams* p);

// Audio is interleaved stereo at 48 kHz counted in frames; latents are frames
// of 64 floats. callback(user) runs during the stage; true cancels.
AceSynthJob* ace_synth_job_run_dit(AceSynth* synth, const AceRequest* reqs, const float* src_audio, int src_frames,
                                   const float* src_latents, int src_latent_frames, const float* ref_audio,
                                   int ref_frames, const float* ref_latents, int ref_latent_frames, int batch,
                                   bool (*callback)(void*), void* user);

// Decodes the job's latents into out[0..batch). 0 on success, -1 on failure.
int ace_synth_job_run_vae(AceSynth* synth, AceSynthJob* job, AceAudio* out, bool (*callback)(void*), void* user);

void ace_synth_job_free(AceSynthJob* job);
void ace_synth_free(AceSynth* synth);
void ace_audio_free(AceAudio* audio);
