#include "pipeline.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cond.h"
#include "context.h"
#include "dit.h"
#include "dit_sample.h"
#include "saturate.h"
#include "tasks.h"
#include "timing.h"

namespace {

constexpr int32_t kMaxFrames = 15000;
constexpr int32_t kMaxSteps = 100;
constexpr size_t kMaxCustomTimesteps = kMaxSteps + 1;

bool is_sep(char c) {
    return c == ',' || c == ' ';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Length of a number token at s[i] (sign, mantissa, exponent) that ends at a
// separator or the end; 0 when the token is something else.
size_t number_token(const std::string& s, size_t i) {
    size_t j = i;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t digits = 0;
    while (j < s.size() && is_digit(s[j])) ++j, ++digits;
    if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && is_digit(s[j])) ++j, ++digits;
    }
    if (digits == 0) return 0;
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        size_t ed = 0;
        while (k < s.size() && is_digit(s[k])) ++k, ++ed;
        if (ed == 0) return 0;
        j = k;
    }
    return j == s.size() || is_sep(s[j]) ? j - i : 0;
}

}  // namespace

std::vector<int32_t> synth_parse_codes(const std::string& s) {
    std::vector<int32_t> out;
    size_t i = 0;
    for (;;) {
        while (i < s.size() && is_sep(s[i])) ++i;
        if (i >= s.size()) break;
        size_t j = i;
        const bool neg = s[j] == '-';
        if (neg) ++j;
        int64_t v = 0;
        size_t digits = 0;
        bool overflow = false;
        while (j < s.size() && is_digit(s[j])) {
            v = v * 10 + (s[j] - '0');
            if (v > (int64_t)INT32_MAX + 1) overflow = true, v = (int64_t)INT32_MAX + 1;
            ++j, ++digits;
        }
        if (neg) v = -v;
        if (digits == 0 || overflow || v > INT32_MAX || v < INT32_MIN || (j < s.size() && !is_sep(s[j]))) break;
        out.push_back((int32_t)v);
        i = j;
    }
    return out;
}

std::vector<float> synth_parse_timesteps(const std::string& s) {
    std::vector<float> out;
    size_t i = 0;
    for (;;) {
        while (i < s.size() && is_sep(s[i])) ++i;
        if (i >= s.size()) break;
        const size_t n = number_token(s, i);
        if (n == 0) break;
        out.push_back((float)std::strtod(s.substr(i, n).c_str(), nullptr));
        i += n;
    }
    return out;
}

int ops_resolve_params(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& job) {
    const AceRequest& r = job.request;
    const bool turbo = synth->meta->is_turbo;
    // NaN numbers from a request file count as not given; an infinite duration
    // stays, and the length check refuses it.
    job.duration_s = r.duration > 0.0f ? r.duration : 30.0f;
    job.steps = r.inference_steps;
    if (job.steps < 1) job.steps = turbo ? 8 : 50;
    if (job.steps > kMaxSteps) {
        std::fprintf(stderr, "[Resolve-Params] WARNING: inference_steps %d clamped to 100\n", job.steps);
        job.steps = kMaxSteps;
    }
    job.guidance_scale = r.guidance_scale > 0.0f ? r.guidance_scale : 1.0f;
    if (job.guidance_scale > 1.0f && turbo)
        std::fprintf(stderr,
                     "[Resolve-Params] WARNING: guidance_scale=%.1f on turbo model. Distilled turbo internalizes "
                     "guidance; stacking CFG on top usually oversaturates. Use it only if you know what you do "
                     "(typically a merge).\n",
                     job.guidance_scale);
    job.shift = r.shift > 0.0f ? r.shift : (turbo ? 3.0f : 1.0f);

    job.codes.assign((size_t)batch, {});
    job.max_codes = 0;
    job.has_codes = false;
    for (int32_t i = 0; i < batch; ++i) {
        std::vector<int32_t>& c = job.codes[(size_t)i];
        // Every int32 code decodes (digit by digit, see fsq_code_values), so none is refused here.
        c = synth_parse_codes(requests[i].audio_codes);
        job.max_codes = std::max(job.max_codes, (int32_t)c.size());
        job.has_codes = job.has_codes || !c.empty();
    }
    if (job.has_codes)
        std::fprintf(stderr, "[Resolve-Params] max audio codes across batch: %d (%.1fs @ 5Hz)\n", job.max_codes,
                     job.max_codes / 5.0f);
    return 0;
}

int ops_resolve_T(const AceSynth* synth, SynthState& job) {
    double frames;
    if (job.use_source_context) {
        if (job.has_src_latents) {
            frames = job.src_frames;
            job.duration_s = (float)job.src_frames / 25.0f;
        } else if (job.has_codes) {
            frames = 5.0 * job.max_codes;
        } else {
            std::fprintf(stderr, "[Resolve-T] FATAL: use_source_context but no cover_latents and no audio_codes\n");
            return -1;
        }
    } else {
        frames = job.has_codes ? 5.0 * job.max_codes : std::trunc((double)job.duration_s * 25.0);
    }
    // Decided in floating point: a huge duration must not reach an integer conversion.
    const int64_t P = synth->meta->cfg.patch_size;
    const double rounded = std::ceil(frames / (double)P) * (double)P;
    job.T = saturate_i32(rounded);
    job.S = (int32_t)(job.T / P);
    job.max_enc_S = 0;
    std::fprintf(stderr, "[Resolve-T] T=%d, S=%d\n", job.T, job.S);
    std::fprintf(stderr, "[Resolve-T] seed=%lld, steps=%d, guidance=%.1f, shift=%.1f, duration=%.1fs\n",
                 (long long)job.request.seed, job.steps, job.guidance_scale, job.shift, job.duration_s);
    if (rounded > kMaxFrames) {
        std::fprintf(stderr, "[Resolve-T] ERROR: T=%d exceeds silence_latent max 15000, skipping\n", job.T);
        return -1;
    }
    return 0;
}

void ops_build_schedule(const AceSynth*, SynthState& job) {
    if (!job.request.custom_timesteps.empty()) {
        const std::vector<float> v = synth_parse_timesteps(job.request.custom_timesteps);
        if (v.size() >= 2) {
            bool valid = v.size() <= kMaxCustomTimesteps;
            for (size_t i = 0; i < v.size() && valid; ++i)
                valid = std::isfinite(v[i]) && v[i] >= 0.0f && v[i] <= 1.0f && (i == 0 || v[i] < v[i - 1]);
            if (valid) {
                job.steps = (int32_t)v.size() - 1;
                job.schedule.assign(v.begin(), v.end() - 1);
                std::fprintf(stderr, "[Build-Schedule] Custom timesteps: %d steps\n", job.steps);
                return;
            }
            std::fprintf(stderr,
                         "[Build-Schedule] WARN: custom_timesteps must be at most %zu finite values in [0, 1], "
                         "strictly decreasing; falling back to shift\n",
                         kMaxCustomTimesteps);
        } else {
            std::fprintf(stderr, "[Build-Schedule] WARN: custom_timesteps needs >= 2 values, falling back to shift\n");
        }
    }
    job.schedule.resize((size_t)job.steps);
    for (int32_t i = 0; i < job.steps; ++i) {
        const float t = 1.0f - (float)i / (float)job.steps;
        job.schedule[(size_t)i] = job.shift * t / (1.0f + (job.shift - 1.0f) * t);
    }
}

int ops_dit_generate(const AceSynth* synth, SynthState& job, AceProgressFn progress, void* progress_data) {
    DiTGGML* dit = store_require_dit(synth->store, synth->key_dit);
    if (!dit) {
        std::fprintf(stderr, "[DiT-Generate] FATAL: store_require_dit failed\n");
        return -1;
    }
    if (!synth->params.flash_attn) dit->use_flash_attn = false;
    job.t_start = std::chrono::steady_clock::now();
    const AceRequest& r = job.request;
    const int32_t rc = dit_ggml_generate(
        dit, job.noise.data(), job.context.data(), job.enc_packed.data(), job.max_enc_S, job.T, job.batch, job.steps,
        job.schedule.data(), job.output.data(), job.guidance_scale, &job.dumper,
        job.context_silence.empty() ? nullptr : job.context_silence.data(), job.cover_switch_step, progress,
        progress_data, job.enc_S.data(), job.enc_packed_noncover.empty() ? nullptr : job.enc_packed_noncover.data(),
        job.enc_S_noncover.empty() ? nullptr : job.enc_S_noncover.data(), job.seeds.data(), synth->params.batch_cfg,
        r.dcw_scaler, r.dcw_high_scaler, r.dcw_mode.c_str(), r.solver.c_str(), r.stork_substeps);
    if (rc != 0) {
        store_release(synth->store, dit);
        return -1;
    }
    const double ms = ms_since(job.t_start);
    std::fprintf(stderr, "[DiT-Generate] Total: %.1f ms (%.1f ms/sample)\n", ms, ms / job.batch);
    const float scale = r.latent_rescale, shift = r.latent_shift;
    if (scale != 1.0f || shift != 0.0f) {
        std::fprintf(stderr, "[DiT-Generate] Latent post: shift=%.3f rescale=%.3f\n", shift, scale);
        for (float& v : job.output) v = std::fmaf(v, scale, shift);
    }
    const int32_t d[2] = {job.T, DIT_LATENT_CHANNELS};
    debug_dump(&job.dumper, "dit_output", job.output.data(), d, 2);
    store_release(synth->store, dit);
    return 0;
}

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
    const std::string& task = requests[0].task_type;
    if (task != "text2music") {
        for (const char* t : {"cover", "cover-nofsq", "repaint", "lego", "extract", "complete"})
            if (task == t)
                return synth_run_source_task(synth, requests, src_audio, src_audio_frames, src_latents,
                                             src_latent_frames, ref_audio, ref_audio_frames, ref_latents,
                                             ref_latent_frames, batch, progress, progress_data);
        std::fprintf(stderr, "[Synth-Run] ERROR: unknown task_type '%s'\n", task.c_str());
        return nullptr;
    }
    SynthState* job = synth_job_create(synth, &requests[0], batch);
    job->use_source_context = !requests[0].audio_codes.empty();
    job->instruction = job->use_source_context ? "Generate audio semantic tokens based on the given conditions:"
                                               : "Fill the audio semantic mask based on the given conditions:";
    // "text2music" ignores any source.
    if (pinned_encode_src_and_timbre(synth, nullptr, 0, nullptr, 0, ref_audio, ref_audio_frames, ref_latents,
                                     ref_latent_frames, *job) != 0) {
        ace_synth_job_free(job);
        return nullptr;
    }
    if (run_tail(synth, requests, batch, *job, progress, progress_data) != 0) {
        ace_synth_job_free(job);
        return nullptr;
    }
    return job;
}
