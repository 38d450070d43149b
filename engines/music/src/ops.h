// The synthesis stages: each reads the handle and extends the job, requiring
// from the model store the one network it runs and releasing it when done.
// They answer 0 or -1 (the void ones cannot fail); pipeline and tasks run them
// in order.
#pragma once

#include <cstdint>

#include "synth.h"
#include "vae.h"

// The request's numbers resolved against the model's defaults, and every
// item's audio codes.
int ops_resolve_params(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& job);
// The job's length in latent frames, a multiple of the patch size; -1 beyond 15,000.
int ops_resolve_T(const AceSynth* synth, SynthState& job);
// The time schedule: the request's custom timesteps when valid, else shifted steps.
void ops_build_schedule(const AceSynth* synth, SynthState& job);

// The source as latents in the job: given latents copied, else audio encoded
// with the VAE encoder. 0, or -1 (also when the source gives no frame).
int ops_encode_src(const AceSynth* synth, const float* src_audio, int32_t src_audio_frames, const float* src_latents,
                   int32_t src_latent_frames, SynthState& job);
// The reference timbre as latent frames: given latents, else encoded audio,
// else one frame of silence.
void ops_encode_timbre(const AceSynth* synth, const float* ref_audio, int32_t ref_audio_frames,
                       const float* ref_latents, int32_t ref_latent_frames, SynthState& job);
// Replaces the job's source latents by their trip through the tokenizer and
// the detokenizer; on any failure they stay as they were.
void ops_fsq_roundtrip(const AceSynth* synth, SynthState& job);
// The region in canvas seconds from the request's start and end, the left pad
// and the unpadded source duration. -1 when it is empty or inverted.
int ops_place_region(SynthState& job, double source_duration_s);

// The prompt texts through the text encoder and the condition encoder into
// every item's encoder states, packed to the longest with the unconditional row.
int ops_encode_text(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& job);
// The context latents: the source (masked by the region), or the detokenized
// codes, padded with silence.
int ops_build_context(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& job);
// The silence context a cover switches to, and its step.
void ops_build_context_silence(const AceSynth* synth, int32_t batch, SynthState& job);
// Fills the job's noise and seeds from each item's request, applies the cover
// blend and sizes the output.
void ops_init_noise(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& state);
// The DiT sampling loop over the job, then the latent post-processing.
int ops_dit_generate(const AceSynth* synth, SynthState& job, AceProgressFn progress, void* progress_data);

// Splices, tiles, crops and fills `out` for every item of the job. 0 when every
// item was processed (some may have failed), -1 on cancellation or bad tile settings.
int32_t vae_decode_job(const VAEDecodeOps& ops, void* decoder, int32_t chunk, int32_t overlap, int32_t batch,
                       AceAudio* out, SynthState& state, AceProgressFn progress, void* progress_data);
// The audio stage: vae_decode_job with the store's decoder and the synthesis tile settings.
int32_t ops_vae_decode(const AceSynth* synth, int32_t batch, AceAudio* out, SynthState& state, AceProgressFn progress,
                       void* progress_data);
