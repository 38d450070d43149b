// The synthesis pipeline: the task's front end, then the stages from
// parameter resolution to the DiT in order (run_tail); and the audio stage.
#pragma once

#include <cstdint>

#include "synth.h"

int run_tail(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& job, AceProgressFn progress,
             void* progress_data);

// DiT stage for 1..9 requests: a complete job, or null (the job is then freed).
// Audio is interleaved stereo at 48 kHz counted in frames; latents are frames of 64.
AceSynthJob* ace_synth_job_run_dit(AceSynth* synth, const AceRequest* requests, const float* src_audio,
                                   int32_t src_audio_frames, const float* src_latents, int32_t src_latent_frames,
                                   const float* ref_audio, int32_t ref_audio_frames, const float* ref_latents,
                                   int32_t ref_latent_frames, int32_t batch, AceProgressFn progress,
                                   void* progress_data);

// Audio stage: decodes the job's latents into `audio` (batch entries); 0 or -1.
int ace_synth_job_run_vae(AceSynth* synth, AceSynthJob* job, AceAudio* audio, AceProgressFn progress,
                          void* progress_data);
