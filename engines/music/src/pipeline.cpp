/*
 * Turns a batch of requests into audio in two stages that the caller runs in order. The first
 * picks a path from the task of the first request, prepares a job along it, then sends either kind
 * of job through the same tail, which ends in the DiT. The second decodes that job into the
 * caller's audio array. The job carries all state between the steps; once returned it belongs to
 * the caller, and decoding does not free it.
 */
#include "pipeline.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ops.h"
#include "tasks.h"

// Stops at the first checked step that returns nonzero and leaves the partly filled job for the
// caller to free. The DiT's own result is passed on unchanged, so test for nonzero rather than for
// -1.
int run_tail(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& job, AceProgressFn progress,
             void* progress_data) {
    if (ops_resolve_params(synth, requests, batch, job) != 0) return -1;
    if (ops_resolve_T(synth, job) != 0) return -1;
    ops_build_schedule(synth, job);
    if (ops_encode_text(synth, requests, batch, job) != 0) return -1;
    if (ops_build_context(synth, requests, batch, job) != 0) return -1;
    ops_build_context_silence(synth, batch, job);
    ops_init_noise(synth, requests, batch, job);
    return ops_dit_generate(synth, job, progress, progress_data);
}

AceSynthJob* ace_synth_job_run_dit(AceSynth* synth, const AceRequest* requests, const float* src_audio,
                                   int32_t src_audio_frames, const float* src_latents, int32_t src_latent_frames,
                                   const float* ref_audio, int32_t ref_audio_frames, const float* ref_latents,
                                   int32_t ref_latent_frames, int32_t batch, AceProgressFn progress,
                                   void* progress_data) {
    if (!synth || !requests || batch < 1 || batch > 9) return nullptr;
    // One task type decides for the whole batch: with "cover" first and "text2music" second, both
    // items take the source path.
    const std::string& task = requests[0].task_type;
    SynthState* job = nullptr;
    if (task != "text2music") {
        bool known = false;
        // The match is exact, so "Cover" or an empty task type is rejected before any job exists.
        for (const char* t : {"cover", "cover-nofsq", "repaint", "lego", "extract", "complete"})
            known = known || task == t;
        if (!known) {
            std::fprintf(stderr, "[Synth-Run] ERROR: unknown task_type '%s'\n", task.c_str());
            return nullptr;
        }
        job = synth_run_source_task(synth, requests, src_audio, src_audio_frames, src_latents, src_latent_frames,
                                    ref_audio, ref_audio_frames, ref_latents, ref_latent_frames, batch);
        if (!job) return nullptr;
    } else {
        job = synth_job_create(synth, &requests[0], batch);
        // Audio codes in the first request alone switch the flag and the instruction for the whole
        // job.
        job->use_source_context = !requests[0].audio_codes.empty();
        job->instruction = job->use_source_context ? "Generate audio semantic tokens based on the given conditions:"
                                                   : "Fill the audio semantic mask based on the given conditions:";
        // "text2music" ignores any source.
        if (pinned_encode_src_and_timbre(synth, nullptr, 0, nullptr, 0, ref_audio, ref_audio_frames, ref_latents,
                                         ref_latent_frames, *job) != 0) {
            ace_synth_job_free(job);
            return nullptr;
        }
    }
    if (run_tail(synth, requests, batch, *job, progress, progress_data) != 0) {
        ace_synth_job_free(job);
        return nullptr;
    }
    return job;
}

int ace_synth_job_run_vae(AceSynth* synth, AceSynthJob* job, AceAudio* audio, AceProgressFn progress,
                          void* progress_data) {
    if (!synth || !job || !audio) return -1;
    // The array needs at least job->batch entries, as a batch of 3 reads audio[0] to audio[2]
    // below.
    if (ops_vae_decode(synth, job->batch, audio, *job, progress, progress_data) != 0) return -1;
    // An item that failed to decode fails the stage; the items that succeeded stay filled.
    for (int32_t i = 0; i < job->batch; ++i)
        if (!audio[i].samples || audio[i].n_samples <= 0) return -1;
    return 0;
}
