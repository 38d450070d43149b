/*
 * Prepares the job for tasks that start from existing audio or latents: cover, repaint, lego,
 * extract and complete. synth_run_source_task picks the instruction text, widens the canvas with
 * silence when a repaint or lego region reaches outside the source, encodes source and timbre, and
 * finally places the region. The job collects the result of each step and also owns the padded
 * buffers, so the redirected source pointers stay valid through encoding. A step that reports
 * failure ends the run, and the job is freed.
 */
#include "tasks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dit.h"
#include "ops.h"

namespace {

// One latent frame covers 1920 samples at 48 kHz, or 0.04 s, which is the 25 frames per second
// used in the conversions below.
constexpr double kFrameSeconds = 1920.0 / 48000.0;

const char* task_label(const std::string& task) {
    return task == "lego" ? "Lego" : task == "extract" ? "Extract" : "Complete";
}

double source_duration(const float* src_audio, int32_t src_audio_frames, const float* src_latents,
                       int32_t src_latent_frames) {
    // Latents take precedence when both forms are given, as in the padding code, so the duration
    // describes the form that gets padded. 250 latent frames and 480000 audio frames both give 10
    // s.
    if (src_latents && src_latent_frames >= 1) return src_latent_frames / 25.0;
    return src_audio && src_audio_frames >= 1 ? src_audio_frames / 48000.0 : 0.0;
}

}  // namespace

// Checks each name in a " | " separated list, then returns the whole list in upper case with its
// separators kept: "drums | bass" becomes "DRUMS | BASS". An unknown name only causes a warning.
// The comparison is case-sensitive, so "Drums" warns too.
std::string prepare_track(const std::string& track, const char* label) {
    static const char* const kStandard[] = {"fx",       "bass",      "drums",      "synth",
                                            "brass",    "vocals",    "guitar",     "strings",
                                            "keyboard", "woodwinds", "percussion", "backing_vocals"};
    size_t at = 0;
    for (;;) {
        const size_t bar = track.find(" | ", at);
        const std::string part = track.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
        bool known = false;
        for (const char* s : kStandard) known |= part == s;
        if (!known) std::fprintf(stderr, "[%s] WARNING: '%s' is not a standard track name\n", label, part.c_str());
        if (bar == std::string::npos) break;
        at = bar + 3;
    }
    std::string up = track;
    // Only ASCII a to z change, independent of locale, so the bytes of multi-byte UTF-8 characters
    // pass through intact.
    for (char& ch : up)
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    return up;
}

// Extends the source so that a region from s0 to s1 seconds fits. A negative s0 asks for that much
// silence on the left, and a negative s1 means the end of the source. For a 10 s source, s0 = -2
// and s1 = 15 give L = 2, R = 5 and a 17 s canvas. The outputs start as the source itself and are
// redirected only to a buffer inside the job. The caller must already have checked that a source
// exists.
int apply_outpainting_padding(const AceSynth* synth, const float* src_audio, int32_t src_audio_frames,
                              const float* src_latents, int32_t src_latent_frames, SynthState& job,
                              const float** out_audio, int32_t* out_audio_frames, const float** out_latents,
                              int32_t* out_latent_frames, float s0, float s1) {
    *out_audio = src_audio;
    *out_audio_frames = src_audio_frames;
    *out_latents = src_latents;
    *out_latent_frames = src_latent_frames;
    const bool latents = src_latents && src_latent_frames >= 1;
    const double D = source_duration(src_audio, src_audio_frames, src_latents, src_latent_frames);
    const double end = s1 < 0.0f ? D : double(s1);
    const double L = s0 < 0.0f ? -double(s0) : 0.0, R = end > D ? end - D : 0.0;
    job.pad_left_s = float(L);
    // Checked before any padding: the pads come from outside numbers.
    if (!(L + D + R <= TASK_MAX_CANVAS_S)) {
        std::fprintf(stderr, "[Outpaint] ERROR: canvas of %.1fs exceeds %.0fs\n", L + D + R, TASK_MAX_CANVAS_S);
        return -1;
    }
    // The right pad is counted from the end's own position less the source's
    // length in whole frames or samples: the same count as rounding R itself,
    // without the error of a duration held as a fraction, so an end on a whole
    // second always gives a whole-second canvas.
    if (latents) {
        // Without pads the outputs keep pointing at the caller's latents and nothing is copied.
        if (L == 0.0 && R == 0.0) return 0;
        const int64_t l = (int64_t)std::floor(L * 25.0 + 0.5);
        // With 250 source frames and an end at 15 s this is 375 - 250 = 125 frames. An end at
        // 10.01 s rounds back to 250 and adds none.
        const int64_t r = R > 0.0 ? std::max<int64_t>(0, (int64_t)std::floor(end * 25.0 + 0.5) - src_latent_frames) : 0;
        const int64_t total = l + src_latent_frames + r;
        // 15000 frames are 600 s. This tests the rounded frame count that will be allocated,
        // whereas the earlier check used unrounded seconds.
        if (total > 15000) {
            std::fprintf(stderr, "[Outpaint] ERROR: canvas of %lld frames exceeds 15000\n", (long long)total);
            return -1;
        }
        const size_t A = DIT_LATENT_CHANNELS;
        // Both pads are copied from the first frame of the silence latent onward, so it must hold
        // at least as many frames as the longer pad.
        const float* silence = synth->meta->silence_latent.data();
        job.padded_latents.clear();
        job.padded_latents.reserve((size_t)total * A);
        job.padded_latents.insert(job.padded_latents.end(), silence, silence + (size_t)l * A);
        job.padded_latents.insert(job.padded_latents.end(), src_latents, src_latents + (size_t)src_latent_frames * A);
        job.padded_latents.insert(job.padded_latents.end(), silence, silence + (size_t)r * A);
        std::fprintf(stderr, "[Outpaint] latent pad left=%.1fs (%d) right=%.1fs (%d) total=%.1fs\n", L, (int)l, R,
                     (int)r, double(total) * kFrameSeconds);
        *out_latents = job.padded_latents.data();
        *out_latent_frames = (int32_t)total;
        return 0;
    }
    const int64_t l = (int64_t)(L * 48000.0);
    const int64_t r = R > 0.0 ? std::max<int64_t>(0, (int64_t)(end * 48000.0) - src_audio_frames) : 0;
    const int64_t total = l + src_audio_frames + r;
    // Audio here is interleaved stereo, two floats per frame, so a left pad of l frames moves the
    // source by 2 * l floats. Filling everything with zeros first makes both pads silent. The copy
    // is made even when both pads are zero.
    job.padded_audio.assign((size_t)total * 2, 0.0f);
    std::memcpy(job.padded_audio.data() + (size_t)l * 2, src_audio, (size_t)src_audio_frames * 2 * sizeof(float));
    if (L > 0.0 || R > 0.0)
        std::fprintf(stderr, "[Outpaint] audio pad left=%.1fs right=%.1fs total=%.1fs\n", L, R,
                     double(total) / 48000.0);
    *out_audio = job.padded_audio.data();
    *out_audio_frames = (int32_t)total;
    return 0;
}

// Encodes the source, if there is one, and then the timbre reference, holding one reference on the
// VAE encoder across both. The held reference keeps its count above zero between the two steps, so
// a strict eviction policy has no reason to drop it and load it again.
int pinned_encode_src_and_timbre(const AceSynth* synth, const float* src_audio, int32_t src_audio_frames,
                                 const float* src_latents, int32_t src_latent_frames, const float* ref_audio,
                                 int32_t ref_audio_frames, const float* ref_latents, int32_t ref_latent_frames,
                                 SynthState& job) {
    const bool src_audio_given = src_audio && src_audio_frames >= 1;
    const bool source = src_audio_given || (src_latents && src_latent_frames >= 1);
    VAEEncoder* pin = nullptr;
    // Latents need no encoding, so a run with latents alone does not load the encoder.
    if (src_audio_given || (ref_audio && ref_audio_frames >= 1)) {
        pin = store_require_vae_enc(synth->store, synth->key_vae_enc);
        if (!pin) {
            std::fprintf(stderr, "[Pipeline-Synth] FATAL: store_require_vae_enc (pin) failed\n");
            return -1;
        }
    }
    int rc = 0;
    if (source) rc = ops_encode_src(synth, src_audio, src_audio_frames, src_latents, src_latent_frames, job);
    if (rc == 0) ops_encode_timbre(synth, ref_audio, ref_audio_frames, ref_latents, ref_latent_frames, job);
    // Reached after a failed source encode as well, so the reference taken above is given back on
    // both outcomes.
    if (pin) store_release(synth->store, pin);
    return rc;
}

// Only requests[0] is read, and it stands for the whole batch. On success the caller owns the
// returned job and frees it with ace_synth_job_free; null means failure.
AceSynthJob* synth_run_source_task(AceSynth* synth, const AceRequest* requests, const float* src_audio,
                                   int32_t src_audio_frames, const float* src_latents, int32_t src_latent_frames,
                                   const float* ref_audio, int32_t ref_audio_frames, const float* ref_latents,
                                   int32_t ref_latent_frames, int32_t batch) {
    const AceRequest& r0 = requests[0];
    const std::string& task = r0.task_type;
    const bool has_source = (src_audio && src_audio_frames >= 1) || (src_latents && src_latent_frames >= 1);
    if (!has_source) {
        const bool region_task = task == "repaint" || task == "lego";
        std::fprintf(stderr, "[Synth-Run] ERROR: task '%s' requires source audio or %s\n", task.c_str(),
                     region_task ? "src_latents" : "latents");
        return nullptr;
    }
    SynthState* job = synth_job_create(synth, &r0, batch);
    job->use_source_context = true;
    const bool cover = task == "cover" || task == "cover-nofsq";
    if (cover) {
        job->instruction = "Generate audio semantic tokens based on the given conditions:";
    } else if (task == "repaint") {
        job->is_repaint = true;
        job->instruction = "Repaint the mask area based on the given conditions:";
    } else {
        // Repaint is always treated as a region, but lego only when start lies before end. A lego
        // request with 0 and -1 therefore has no region and is not padded.
        if (task == "lego") job->has_region = r0.repainting_start < r0.repainting_end;
        const bool named = !r0.track.empty();
        const std::string track = named ? prepare_track(r0.track, task_label(task)) : std::string();
        if (task == "lego") {
            job->instruction = named ? "Generate the " + track + " track based on the audio context:"
                                     : "Generate the track based on the audio context:";
        } else if (task == "extract") {
            job->instruction =
                named ? "Extract the " + track + " track from the audio:" : "Extract the track from the audio:";
        } else {
            // Any task name not matched earlier ends up here and is handled as complete.
            job->instruction = named ? "Complete the input track with " + track + ":" : "Complete the input track:";
        }
        std::fprintf(stderr, "[Synth-Run] task=%s\n", task.c_str());
        if (synth->meta->is_turbo)
            std::fprintf(stderr, "[Synth-Run] WARNING: %s requires base model, turbo output incoherent\n",
                         task.c_str());
    }

    const float* audio = src_audio;
    const float* latents = src_latents;
    int32_t audio_frames = src_audio_frames, latent_frames = src_latent_frames;
    // Measured on the source before padding, because ops_place_region gets the source's own length
    // while the left shift travels separately in job->pad_left_s.
    const double D = source_duration(src_audio, src_audio_frames, src_latents, src_latent_frames);
    const bool region = job->is_repaint || job->has_region;
    // The job is held by a raw pointer, so each failing exit from here on must go through this or
    // the job leaks.
    auto fail = [&]() -> AceSynthJob* {
        ace_synth_job_free(job);
        return nullptr;
    };
    if (region &&
        apply_outpainting_padding(synth, src_audio, src_audio_frames, src_latents, src_latent_frames, *job, &audio,
                                  &audio_frames, &latents, &latent_frames, r0.repainting_start, r0.repainting_end) != 0)
        return fail();
    // Uses the possibly redirected pointers, so the silence pads are encoded together with the
    // source.
    if (pinned_encode_src_and_timbre(synth, audio, audio_frames, latents, latent_frames, ref_audio, ref_audio_frames,
                                     ref_latents, ref_latent_frames, *job) != 0)
        return fail();
    if (task == "cover") {
        // The copy must come before the round trip so that src_latents_orig keeps the latents as
        // encoded. "cover-nofsq" shares the cover instruction but skips both steps.
        job->src_latents_orig = job->src_latents;
        ops_fsq_roundtrip(synth, *job);
    }
    if (region && ops_place_region(*job, D) != 0) return fail();
    return job;
}
