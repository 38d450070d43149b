// The source-audio tasks ("cover", "cover-nofsq", "repaint", "lego",
// "extract", "complete"): their front ends, the source's encoding and
// padding, the region placement, track names, and the round trip of source
// latents through the 5 Hz codes (the FSQ modules are in context.h).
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

// The source as latents in the job: given latents copied, else audio encoded
// with the VAE encoder. 0, or -1 (also when the source gives no frame).
int ops_encode_src(const AceSynth* synth, const float* src_audio, int32_t src_audio_frames, const float* src_latents,
                   int32_t src_latent_frames, SynthState& job);

// Replaces the job's source latents by their trip through the tokenizer and
// the detokenizer; on any failure they stay as they were.
void ops_fsq_roundtrip(const AceSynth* synth, SynthState& job);

// The region in canvas seconds from the request's start and end, the left pad
// and the unpadded source duration. -1 when it is empty or inverted.
int ops_place_region(SynthState& job, double source_duration_s);

// Front end of the six tasks, called by ace_synth_job_run_dit's dispatch.
AceSynthJob* synth_run_source_task(AceSynth* synth, const AceRequest* requests, const float* src_audio,
                                   int32_t src_audio_frames, const float* src_latents, int32_t src_latent_frames,
                                   const float* ref_audio, int32_t ref_audio_frames, const float* ref_latents,
                                   int32_t ref_latent_frames, int32_t batch, AceProgressFn progress,
                                   void* progress_data);

// The source-and-timbre stage shared with "text2music": encodes the source
// (when given) and the reference timbre while holding the VAE encoder once.
int pinned_encode_src_and_timbre(const AceSynth* synth, const float* src_audio, int32_t src_audio_frames,
                                 const float* src_latents, int32_t src_latent_frames, const float* ref_audio,
                                 int32_t ref_audio_frames, const float* ref_latents, int32_t ref_latent_frames,
                                 SynthState& job);
