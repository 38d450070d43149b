// The source-audio tasks ("cover", "cover-nofsq", "repaint", "lego",
// "extract", "complete"): their front ends, the source's padding and track
// names. Their stages (the source's encoding, the region, the round trip of
// source latents through the 5 Hz codes) are in ops.h, the FSQ modules in
// context.h.
#pragma once

#include <cstdint>
#include <string>

#include "context.h"
#include "synth.h"

// A canvas (source plus padding) longer than a job can hold is refused before
// any padding is made.
constexpr float TASK_MAX_CANVAS_S = 600.0f;

// The track text in upper case; parts (split at " | ") that are not standard
// track names warn under `label`.
std::string prepare_track(const std::string& track, const char* label);

// Pads the source for a region reaching outside it (start s0 < 0, end s1 past
// the source; an end below 0 means the source's end). The outputs point at the
// inputs or at the job's padded buffers. -1 when the canvas would exceed
// TASK_MAX_CANVAS_S.
int apply_outpainting_padding(const AceSynth* synth, const float* src_audio, int32_t src_audio_frames,
                              const float* src_latents, int32_t src_latent_frames, SynthState& job,
                              const float** out_audio, int32_t* out_audio_frames, const float** out_latents,
                              int32_t* out_latent_frames, float s0, float s1);

// Front end of the six tasks, called by ace_synth_job_run_dit's dispatch: a
// job with its source, timbre and region in place, ready for the stages that
// follow; null (the job freed) on failure.
AceSynthJob* synth_run_source_task(AceSynth* synth, const AceRequest* requests, const float* src_audio,
                                   int32_t src_audio_frames, const float* src_latents, int32_t src_latent_frames,
                                   const float* ref_audio, int32_t ref_audio_frames, const float* ref_latents,
                                   int32_t ref_latent_frames, int32_t batch);

// The source-and-timbre stage shared with "text2music": encodes the source
// (when given) and the reference timbre while holding the VAE encoder once.
int pinned_encode_src_and_timbre(const AceSynth* synth, const float* src_audio, int32_t src_audio_frames,
                                 const float* src_latents, int32_t src_latent_frames, const float* ref_audio,
                                 int32_t ref_audio_frames, const float* ref_latents, int32_t ref_latent_frames,
                                 SynthState& job);
