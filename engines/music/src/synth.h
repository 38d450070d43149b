// Synthesis handle and job state: parameters, the handle naming the model
// modules of one DiT / text encoder / VAE set, the job that every synthesis
// stage reads and extends, and the readers of the request's code and
// timestep texts. The stages are in ops.h, the entry points in pipeline.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "debug_dump.h"
#include "request.h"
#include "store.h"

struct AceSynthParams {
    const char* text_encoder_path;  // also the file whose tokenizer is used
    const char* dit_path;           // DiT, condition encoder, FSQ modules, DiT metadata
    const char* vae_path;
    const char* adapter_path;  // merged into the DiT at load; null for none
    float adapter_scale;
    bool flash_attn;  // fused attention (off the CPU; the DiT also on it)
    bool fp16_clamp;
    bool batch_cfg;        // guided and unguided passes as one batch
    int32_t vae_chunk;     // VAE tile length, latent frames
    int32_t vae_overlap;   // VAE tile overlap, latent frames
    const char* dump_dir;  // debug dumps; null disables them
};

struct AceSynth {
    ModelStore* store;      // not owned
    AceSynthParams params;  // keeps the caller's pointers: they must outlive the handle
    const DiTMeta* meta;    // owned by the store
    int32_t latent_channels;
    int32_t context_channels;
    ModelKey key_text_enc;
    ModelKey key_cond_enc;
    ModelKey key_fsq_tok;
    ModelKey key_fsq_detok;
    ModelKey key_dit;
    ModelKey key_vae_enc;
    ModelKey key_vae_dec;
};

// One decoded item: planar float samples (all left, then all right) from malloc.
struct AceAudio {
    float* samples;
    int32_t n_samples;  // per channel
    int32_t sample_rate;
};

// The job. Latent arrays are item-major, then frame, channels of a frame together.
struct SynthState {
    int32_t latent_channels = 0;
    int32_t context_channels = 0;
    bool has_src_latents = false;
    std::vector<float> src_latents;
    std::vector<float> src_latents_orig;
    int32_t src_frames = 0;
    float pad_left_s = 0.0f;
    std::vector<float> padded_audio;
    std::vector<float> padded_latents;
    bool is_repaint = false;
    bool has_region = false;
    float region_start_s = 0.0f;
    float region_end_s = 0.0f;
    bool use_source_context = false;
    bool has_codes = false;
    int32_t max_codes = 0;
    std::vector<std::vector<int32_t>> codes;
    AceRequest request;
    float duration_s = 0.0f;
    int32_t steps = 0;
    float guidance_scale = 0.0f;
    float shift = 0.0f;
    std::vector<float> schedule;
    std::vector<int64_t> seeds;
    int32_t T = 0;
    int32_t S = 0;
    int32_t max_enc_S = 0;
    int32_t region_start_frame = 0;
    int32_t region_end_frame = 0;
    std::string instruction;
    std::vector<float> timbre_feats;
    int32_t timbre_frames = 0;
    std::vector<std::vector<float>> enc_hidden;
    std::vector<int32_t> enc_S;
    std::vector<std::vector<float>> enc_hidden_noncover;
    std::vector<int32_t> enc_S_noncover;
    bool need_noncover = false;
    std::vector<float> enc_packed;
    std::vector<float> enc_packed_noncover;
    std::vector<float> null_cond;
    std::vector<float> context;
    std::vector<float> context_silence;
    int32_t cover_switch_step = 0;
    std::vector<float> noise;
    std::vector<float> output;
    DebugDumper dumper;
    std::chrono::steady_clock::time_point t_start;
    int32_t batch = 0;
};
using AceSynthJob = SynthState;

// Progress-and-cancel callback shared by every long stage: true asks it to stop.
using AceProgressFn = bool (*)(void*);

void ace_synth_default_params(AceSynthParams* p);
// Loads no network: fetches the DiT metadata and names the modules.
AceSynth* ace_synth_load(ModelStore* store, const AceSynthParams* params);
void ace_synth_free(AceSynth* synth);

// A fresh job for `batch` items of `req` (the first request), as every task starts it.
SynthState* synth_job_create(const AceSynth* synth, const AceRequest* req, int32_t batch);

void ace_synth_job_free(AceSynthJob* job);
// Item `index`'s latents (T x latent_channels); stores T in *frames. No bounds check.
const float* ace_synth_job_get_latent(const AceSynthJob* job, int index, int* frames);
void ace_audio_free(AceAudio* audio);

// Decimal codes separated by runs of commas and spaces; parsing stops at the
// first token that is not an int32, keeping the codes before it.
std::vector<int32_t> synth_parse_codes(const std::string& text);

// Numbers separated by spaces and commas (sign, digits with an optional
// fraction, optional exponent); parsing stops at the first token that is not one.
std::vector<float> synth_parse_timesteps(const std::string& text);
