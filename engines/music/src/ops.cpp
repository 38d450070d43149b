/*
 * Carries a synthesis job from request settings to stereo samples, with a shared SynthState
 * holding what each stage leaves for the next. Parameters and source latents must be settled
 * before the length T, which then sizes the context, the noise and the output. Timbre comes before
 * text, because the condition encoder reads both, and a region must be placed before the context
 * is built. The DiT turns noise, context and packed conditions into latents, and the VAE decodes
 * these. Networks are borrowed from the store and given back by the stage that required them.
 */
#include "ops.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bpe.h"
#include "cond.h"
#include "context.h"
#include "dit.h"
#include "dit_sample.h"
#include "saturate.h"
#include "solver.h"
#include "timing.h"

namespace {

// At 25 frames per second this is 600 s. The context stages index the silence latent by frame up
// to T, so T must stay within it.
constexpr int32_t kMaxFrames = 15000;
constexpr int32_t kMaxSteps = 100;
// One more than the steps, because the last timestep only closes the final step: 101 values make
// 100 steps.
constexpr size_t kMaxCustomTimesteps = kMaxSteps + 1;
constexpr int32_t kPool = DETOK_FRAMES_PER_CODE;  // latent frames per code
// One latent frame covers 1920 samples at 48 kHz, which is 0.04 s.
constexpr double kFrameSeconds = 1920.0 / 48000.0;

}  // namespace

// ---- parameters, length and schedule --------------------------------------------

int ops_resolve_params(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& job) {
    // Steps, guidance, shift and duration come from the job's one request and hold for the whole
    // batch; only the audio codes are read per item.
    const AceRequest& r = job.request;
    const bool turbo = synth->meta->is_turbo;
    // NaN numbers from a request file count as not given; an infinite duration
    // stays, and the length check refuses it.
    job.duration_s = r.duration > 0.0f ? r.duration : 30.0f;
    job.steps = r.inference_steps;
    // Zero or a negative count means not given. The result is at least 1, which ops_build_schedule
    // relies on when it divides by it.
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
    // A shift of 1 leaves the schedule linear, while 3 keeps more of the steps at high noise
    // levels.
    job.shift = r.shift > 0.0f ? r.shift : (turbo ? 3.0f : 1.0f);

    job.codes.assign((size_t)batch, {});
    job.max_codes = 0;
    job.has_codes = false;
    for (int32_t i = 0; i < batch; ++i) {
        std::vector<int32_t>& c = job.codes[(size_t)i];
        // Every int32 code decodes (digit by digit, see fsq_code_values), so none is refused here.
        c = synth_parse_codes(requests[i].audio_codes);
        // The longest code list sets the length for the whole batch; items with fewer codes are
        // filled up with silence in ops_build_context.
        job.max_codes = std::max(job.max_codes, (int32_t)c.size());
        job.has_codes = job.has_codes || !c.empty();
    }
    if (job.has_codes)
        std::fprintf(stderr, "[Resolve-Params] max audio codes across batch: %d (%.1fs @ 5Hz)\n", job.max_codes,
                     job.max_codes / 5.0f);
    return 0;
}

// Picks the length in latent frames: source latents win when the source context is used, then the
// codes at 5 frames each, then the duration. Needs the results of ops_resolve_params and
// ops_encode_src.
int ops_resolve_T(const AceSynth* synth, SynthState& job) {
    double frames;
    if (job.use_source_context) {
        if (job.has_src_latents) {
            frames = job.src_frames;
            // The duration is also written into the text prompt, so it is reset to the real source
            // length: 750 frames give 30 s.
            job.duration_s = (float)job.src_frames / 25.0f;
        } else if (job.has_codes) {
            frames = 5.0 * job.max_codes;
        } else {
            std::fprintf(stderr, "[Resolve-T] FATAL: use_source_context but no cover_latents and no audio_codes\n");
            return -1;
        }
    } else {
        // A part of a frame is dropped: 30.02 s is 750.5 frames and counts as 750.
        frames = job.has_codes ? 5.0 * job.max_codes : std::trunc((double)job.duration_s * 25.0);
    }
    // Decided in floating point: a huge duration must not reach an integer conversion.
    const int64_t P = synth->meta->cfg.patch_size;
    // Rounds up to whole patches, so that S patches cover T exactly: with a patch size of 2, 751
    // frames become 752.
    const double rounded = std::ceil(frames / (double)P) * (double)P;
    job.T = saturate_i32(rounded);
    job.S = (int32_t)(job.T / P);
    job.max_enc_S = 0;
    std::fprintf(stderr, "[Resolve-T] T=%d, S=%d\n", job.T, job.S);
    std::fprintf(stderr, "[Resolve-T] seed=%lld, steps=%d, guidance=%.1f, shift=%.1f, duration=%.1fs\n",
                 (long long)job.request.seed, job.steps, job.guidance_scale, job.shift, job.duration_s);
    // The unsaturated value is tested, so an infinite duration is refused here too. T and S are
    // already set by then, but only for the log lines.
    if (rounded > kMaxFrames) {
        std::fprintf(stderr, "[Resolve-T] ERROR: T=%d exceeds silence_latent max 15000, skipping\n", job.T);
        return -1;
    }
    return 0;
}

// Fills the schedule with the noise level at which each step starts, from 1 downwards, either from
// the request's own list or from the shift formula. Both ways leave schedule.size() equal to
// job.steps.
void ops_build_schedule(const AceSynth*, SynthState& job) {
    if (!job.request.custom_timesteps.empty()) {
        const std::vector<float> v = synth_parse_timesteps(job.request.custom_timesteps);
        if (v.size() >= 2) {
            // The list is taken whole or not at all: the first value that is out of range, not
            // finite or not below its predecessor ends the check, and the shift schedule is used
            // with the step count already resolved.
            bool valid = v.size() <= kMaxCustomTimesteps;
            for (size_t i = 0; i < v.size() && valid; ++i)
                valid = std::isfinite(v[i]) && v[i] >= 0.0f && v[i] <= 1.0f && (i == 0 || v[i] < v[i - 1]);
            if (valid) {
                job.steps = (int32_t)v.size() - 1;
                // The last value is left out because only step starts are stored: 1.0, 0.6, 0.3,
                // 0.0 gives 3 steps starting at 1.0, 0.6 and 0.3.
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
        // The first step starts at 1 whatever the shift. With shift 3 and 8 steps, step 4 has t =
        // 0.5 and starts at 1.5 / 2 = 0.75 instead of 0.5.
        job.schedule[(size_t)i] = job.shift * t / (1.0f + (job.shift - 1.0f) * t);
    }
}

int ops_dit_generate(const AceSynth* synth, SynthState& job, AceProgressFn progress, void* progress_data) {
    // From here on each way out must give the network back to the store. The noise, context,
    // packed conditions, schedule and output must already be filled or sized by the earlier
    // stages.
    DiTGGML* dit = store_require_dit(synth->store, synth->key_dit);
    if (!dit) {
        std::fprintf(stderr, "[DiT-Generate] FATAL: store_require_dit failed\n");
        return -1;
    }
    // The setting can only switch flash attention off; it does not switch on what the loader left
    // off.
    if (!synth->params.flash_attn) dit->use_flash_attn = false;
    job.t_start = std::chrono::steady_clock::now();
    const AceRequest& r = job.request;
    // Optional buffers that are empty are passed as null, which is how the sampler is told that
    // there is no silent context or non-cover condition to switch to.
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
    // Each latent becomes v * scale + shift; the neutral pair 1 and 0 skips the pass and leaves
    // the values untouched.
    if (scale != 1.0f || shift != 0.0f) {
        std::fprintf(stderr, "[DiT-Generate] Latent post: shift=%.3f rescale=%.3f\n", shift, scale);
        for (float& v : job.output) v = std::fmaf(v, scale, shift);
    }
    // The dimensions cover one item, so only the first item of the batch is dumped.
    const int32_t d[2] = {job.T, DIT_LATENT_CHANNELS};
    debug_dump(&job.dumper, "dit_output", job.output.data(), d, 2);
    store_release(synth->store, dit);
    return 0;
}

// ---- source and timbre ----------------------------------------------------------

int ops_encode_src(const AceSynth* synth, const float* src_audio, int32_t src_audio_frames, const float* src_latents,
                   int32_t src_latent_frames, SynthState& job) {
    // Given latents take precedence over audio and skip the encoder. The flags are cleared first,
    // so a job without a source ends with has_src_latents false.
    const size_t A = DIT_LATENT_CHANNELS;
    job.has_src_latents = false;
    job.src_frames = 0;
    if (src_latents && src_latent_frames >= 1) {
        job.src_latents.assign(src_latents, src_latents + (size_t)src_latent_frames * A);
        job.src_frames = src_latent_frames;
        job.has_src_latents = true;
        std::fprintf(stderr, "[Encode-Src] Latents in: T_cover=%d (%.2fs), VAE encode skipped\n", src_latent_frames,
                     src_latent_frames * kFrameSeconds);
        return 0;
    }
    // Having no source is not an error here; ops_resolve_T fails later if the task needs one and
    // there are no codes either.
    if (!src_audio || src_audio_frames < 1) return 0;
    VAEEncoder* enc = store_require_vae_enc(synth->store, synth->key_vae_enc);
    if (!enc) {
        std::fprintf(stderr, "[Encode-Src] FATAL: store_require_vae_enc failed\n");
        return -1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // Room for one frame per 1920 samples plus 64 spare: 480000 samples give 250 + 64 = 314
    // frames.
    const int32_t cap = src_audio_frames / 1920 + 64;
    std::vector<float> lat((size_t)cap * A);
    const int32_t n = vae_enc_encode_tiled(enc, src_audio, src_audio_frames, lat.data(), cap, synth->params.vae_chunk,
                                           synth->params.vae_overlap);
    // Released before the result is looked at, so both error returns below leave nothing borrowed.
    store_release(synth->store, enc);
    if (n < 0) {
        std::fprintf(stderr, "[Encode-Src] FATAL: encode failed\n");
        return -1;
    }
    if (n == 0) {
        // Every later stage reads at least one source frame.
        std::fprintf(stderr, "[Encode-Src] ERROR: source audio of %d samples gives no latent frame\n",
                     src_audio_frames);
        return -1;
    }
    // Cuts the buffer from its capacity to the frames actually written, so its size agrees with
    // src_frames.
    lat.resize((size_t)n * A);
    job.src_latents = std::move(lat);
    job.src_frames = n;
    job.has_src_latents = true;
    std::fprintf(stderr, "[Encode-Src] Encoded: T_cover=%d (%.2fs), %.1f ms\n", n, n * kFrameSeconds, ms_since(t0));
    return 0;
}

void ops_fsq_roundtrip(const AceSynth* synth, SynthState& job) {
    // Replaces the source latents by what survives a pass through the audio codes. The job is
    // written only at the very end, so any failure on the way leaves the source latents as they
    // were and the job goes on with them.
    if (!job.has_src_latents || job.src_frames < 1) return;
    const auto t0 = std::chrono::steady_clock::now();
    const size_t A = DIT_LATENT_CHANNELS;
    const int32_t frames = job.src_frames;
    // Rounds up to whole codes: with 5 frames per code, 251 frames are padded to 255 and give 51
    // codes.
    const int32_t padded = (frames + kPool - 1) / kPool * kPool, n = padded / kPool;
    std::vector<float> lat(job.src_latents.begin(), job.src_latents.begin() + (size_t)frames * A);
    const float* silence = synth->meta->silence_latent.data();
    // The padding, less than one code long, is taken from the start of the silence latent.
    lat.insert(lat.end(), silence, silence + (size_t)(padded - frames) * A);

    // The tokenizer is given back before the detokenizer is required, so this stage holds only one
    // of them at a time.
    TokGGML* tok = store_require_fsq_tok(synth->store, synth->key_fsq_tok);
    if (!tok) {
        std::fprintf(stderr, "[FSQ-Roundtrip] FATAL: store_require_fsq_tok failed\n");
        return;
    }
    if (!synth->params.flash_attn) tok->use_flash_attn = false;
    std::vector<int32_t> codes((size_t)n);
    const int rc = tok_ggml_encode(tok, lat.data(), n, codes.data());
    if (rc == 0) std::fprintf(stderr, "[Tok] Tokenized: %d frames -> %d codes (%.1fs @ 5Hz)\n", frames, n, n / 5.0);
    store_release(synth->store, tok);
    if (rc != 0) return;

    DetokGGML* dt = store_require_fsq_detok(synth->store, synth->key_fsq_detok);
    if (!dt) {
        std::fprintf(stderr, "[FSQ-Roundtrip] FATAL: store_require_fsq_detok failed\n");
        return;
    }
    if (!synth->params.flash_attn) dt->use_flash_attn = false;
    std::vector<float> decoded((size_t)n * kPool * A);
    const int got = detok_ggml_decode(dt, codes.data(), n, decoded.data());
    store_release(synth->store, dt);
    if (got < 0) return;
    // Decoded padding is dropped, so src_frames stays valid; should fewer frames come back, the
    // remaining ones keep their original values.
    const int32_t copied = std::min(got, frames);
    std::copy(decoded.begin(), decoded.begin() + (size_t)copied * A, job.src_latents.begin());
    std::fprintf(stderr, "[FSQ-Roundtrip] %d->%d->%d frames, %.1f ms\n", frames, n, copied, ms_since(t0));
}

int ops_place_region(SynthState& job, double source_duration_s) {
    // Request times count from the start of the unpadded source, so the left padding is added to
    // bring them onto the canvas.
    const float s0 = job.request.repainting_start, s1 = job.request.repainting_end, pad = job.pad_left_s;
    const float start = s0 + pad;
    // A negative end means open: the region runs to the end of the source, or, if the start is
    // negative too, only to where the source begins. With 2 s of padding and a 10 s source, 3 and
    // -1 give 5 s to 12 s, while -2 and -1 give 0 s to 2 s.
    const float end = s1 >= 0.0f ? s1 + pad : (s0 < 0.0f ? pad : float(source_duration_s + pad));
    job.region_start_s = start;
    job.region_end_s = end;
    // Written as a negation so that a NaN bound is refused along with an empty or reversed region.
    if (!(end > start)) {
        std::fprintf(stderr, "[Region] ERROR: end (%.1f) <= start (%.1f)\n", end, start);
        return -1;
    }
    std::fprintf(stderr, "[Region] %.1fs..%.1fs (canvas=%.1fs)\n", start, end, job.src_frames * kFrameSeconds);
    return 0;
}

void ops_encode_timbre(const AceSynth* synth, const float* ref_audio, int32_t ref_audio_frames,
                       const float* ref_latents, int32_t ref_latent_frames, SynthState& job) {
    // Latents win over audio, and audio that cannot be encoded falls back to silence instead of
    // failing the job. On each path timbre_feats holds timbre_frames whole rows, at least one.
    const int32_t A = DIT_LATENT_CHANNELS;
    if (ref_latents && ref_latent_frames >= 1) {
        job.timbre_feats.assign(ref_latents, ref_latents + (size_t)ref_latent_frames * A);
        job.timbre_frames = ref_latent_frames;
        std::fprintf(stderr, "[Encode-Timbre] Latents in: %d frames (%.1fs), VAE encode skipped\n", ref_latent_frames,
                     ref_latent_frames / 25.0f);
        return;
    }
    if (ref_audio && ref_audio_frames >= 1) {
        VAEEncoder* enc = store_require_vae_enc(synth->store, synth->key_vae_enc);
        if (!enc) {
            std::fprintf(stderr, "[Encode-Timbre] WARNING: store_require_vae_enc failed, using silence\n");
        } else {
            const auto t0 = std::chrono::steady_clock::now();
            // Same capacity rule as in ops_encode_src: whole frames plus 64 spare.
            const int32_t cap = ref_audio_frames / 1920 + 64;
            std::vector<float> lat((size_t)cap * A);
            const int32_t n = vae_enc_encode_tiled(enc, ref_audio, ref_audio_frames, lat.data(), cap,
                                                   synth->params.vae_chunk, synth->params.vae_overlap);
            store_release(synth->store, enc);
            if (n >= 1) {
                lat.resize((size_t)n * A);
                job.timbre_feats = std::move(lat);
                job.timbre_frames = n;
                std::fprintf(stderr, "[Encode-Timbre] ref_audio: %d frames (%.1fs), %.1f ms\n", n, n / 25.0f,
                             ms_since(t0));
                return;
            }
            // Zero frames counts as a failed encode: every job keeps one timbre frame.
            std::fprintf(stderr, "[Encode-Timbre] WARNING: ref_audio encode failed, using silence\n");
        }
    }
    // The fallback is the first frame of the silence latent.
    job.timbre_frames = 1;
    job.timbre_feats.assign(synth->meta->silence_latent.begin(), synth->meta->silence_latent.begin() + A);
}

// ---- conditioning ---------------------------------------------------------------

namespace {

// Text encoder output for one request. Both arrays hold one row per token, each as wide as the
// text encoder's hidden size.
struct ItemText {
    std::vector<float> text_hidden, lyric_embed;
    int32_t n_text = 0, n_lyric = 0;
};

// Tokenizes and encodes the prompt and the lyrics of each request. The prompt runs through the
// whole encoder, while the lyrics only get their token embeddings. On false the output is partly
// filled and must not be used.
bool encode_items(Qwen3GGML* te, const BPETokenizer* tok, const AceRequest* requests, int32_t batch,
                  const std::string& instruction, float duration_s, std::vector<ItemText>* out) {
    out->assign((size_t)batch, {});
    const int H = te->config.hidden_size;
    for (int32_t i = 0; i < batch; ++i) {
        std::string tp, lp;
        build_prompt_strings(requests[i], instruction, duration_s, &tp, &lp);
        const std::vector<int32_t> t = bpe_encode(tok, tp), l = bpe_encode(tok, lp);
        ItemText& it = (*out)[(size_t)i];
        it.n_text = (int32_t)t.size();
        it.n_lyric = (int32_t)l.size();
        it.text_hidden.resize((size_t)it.n_text * H);
        it.lyric_embed.resize((size_t)it.n_lyric * H);
        if (!qwen3_forward(te, t.data(), it.n_text, it.text_hidden.data()) ||
            !qwen3_embed_lookup(te, l.data(), it.n_lyric, it.lyric_embed.data()))
            return false;
    }
    return true;
}

// Runs each item's text and lyrics, with the timbre shared by the batch, through the condition
// encoder. The number of rows it returns may differ between items and is kept in rows, because
// pack needs it to line them up.
bool condition_items(CondGGML* ce, const std::vector<ItemText>& items, const SynthState& job, bool noncover,
                     std::vector<std::vector<float>>* hidden, std::vector<int32_t>* rows) {
    const size_t n = items.size();
    hidden->assign(n, {});
    rows->assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const ItemText& it = items[i];
        const auto t0 = std::chrono::steady_clock::now();
        int r = 0;
        if (!cond_ggml_forward(ce, it.text_hidden.data(), it.n_text, it.lyric_embed.data(), it.n_lyric,
                               job.timbre_feats.empty() ? nullptr : job.timbre_feats.data(), job.timbre_frames,
                               &(*hidden)[i], &r)) {
            std::fprintf(stderr, "[Encode-Text Batch%zu] FATAL: condition encoder failed\n", i);
            return false;
        }
        (*rows)[i] = r;
        if (noncover)
            std::fprintf(stderr, "[Encode-Text Batch%zu] non-cover: %d+%d tokens -> enc_S=%d\n", i, it.n_text,
                         it.n_lyric, r);
        else
            std::fprintf(stderr, "[Encode-Text Batch%zu] %d+%d tokens -> enc_S=%d, %.1f ms\n", i, it.n_text, it.n_lyric,
                         r, ms_since(t0));
    }
    return true;
}

// Lays the items one after another, each stretched to max_rows with copies of the unconditional
// row, so item i starts at i * max_rows * E. With row counts 3 and 5 and max_rows 5, the first
// item gets 2 filler rows. max_rows must be no smaller than any entry of rows.
std::vector<float> pack(const std::vector<std::vector<float>>& hidden, const std::vector<int32_t>& rows,
                        int32_t max_rows, const std::vector<float>& null_cond) {
    const size_t E = DIT_ENCODER_WIDTH;
    std::vector<float> out;
    out.reserve(hidden.size() * (size_t)max_rows * E);
    for (size_t i = 0; i < hidden.size(); ++i) {
        out.insert(out.end(), hidden[i].begin(), hidden[i].begin() + (size_t)rows[i] * E);
        for (int32_t r = rows[i]; r < max_rows; ++r) out.insert(out.end(), null_cond.begin(), null_cond.end());
    }
    return out;
}

}  // namespace

// Builds the packed conditions for the DiT in two passes: first the text encoder over all items,
// then the condition encoder over its results. The instruction, duration and timbre must already
// be in the job.
int ops_encode_text(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& job) {
    if (job.instruction.empty()) {
        std::fprintf(stderr, "[Encode-Text] FATAL: instruction_str is empty (unknown task or orchestrator bug)\n");
        return -1;
    }
    // Only a plain cover below full strength changes its conditions part way. The test must select
    // the same jobs as the one in ops_build_context_silence, since the sampler receives the two
    // results together.
    job.need_noncover =
        job.use_source_context && !job.is_repaint && !job.has_region && job.request.audio_cover_strength < 1.0f;
    const BPETokenizer* tok = store_bpe(synth->store, synth->params.text_encoder_path);
    if (!tok) {
        std::fprintf(stderr, "[Encode-Text] FATAL: store_bpe failed\n");
        return -1;
    }
    Qwen3GGML* te = store_require_text_enc(synth->store, synth->key_text_enc);
    if (!te) {
        std::fprintf(stderr, "[Encode-Text] FATAL: store_require_text_enc failed\n");
        return -1;
    }
    if (!synth->params.flash_attn) te->use_flash_attn = false;
    std::vector<ItemText> items, items_nc;
    bool ok = encode_items(te, tok, requests, batch, job.instruction, job.duration_s, &items);
    // The second encoding repeats the same requests under a neutral instruction, for the steps
    // after the cover switch.
    if (ok && job.need_noncover)
        ok = encode_items(te, tok, requests, batch,
                          "Fill the audio semantic mask based on the given conditions:", job.duration_s, &items_nc);
    // Kept in a local because the encoder goes back to the store before the width is compared
    // below.
    const int32_t text_width = te->config.hidden_size;
    if (ok) {
        const int32_t d1[2] = {items[0].n_text, text_width};
        debug_dump(&job.dumper, "text_hidden", items[0].text_hidden.data(), d1, 2);
        const int32_t d2[2] = {items[0].n_lyric, text_width};
        debug_dump(&job.dumper, "lyric_embed", items[0].lyric_embed.data(), d2, 2);
    }
    // Given back before the condition encoder is required, so this stage does not hold both
    // networks at once; the encoded items live in their own vectors.
    store_release(synth->store, te);
    if (!ok) {
        std::fprintf(stderr, "[Encode-Text] FATAL: text encoder failed\n");
        return -1;
    }

    CondGGML* ce = store_require_cond_enc(synth->store, synth->key_cond_enc);
    if (!ce) {
        std::fprintf(stderr, "[Encode-Text] FATAL: store_require_cond_enc failed\n");
        return -1;
    }
    if (!synth->params.flash_attn) ce->use_flash_attn = false;
    ce->clamp_fp16 = synth->params.fp16_clamp;
    // The item buffers have rows of text_width values, so an encoder expecting another width would
    // read across row borders and past their end.
    if (ce->text_width != text_width) {
        std::fprintf(stderr, "[Encode-Text] FATAL: text encoder is %d wide, condition encoder takes %d\n", text_width,
                     ce->text_width);
        store_release(synth->store, ce);
        return -1;
    }
    // The metadata keeps an unconditional row of exactly the encoder width, or none.
    job.null_cond = synth->meta->null_condition_emb.empty() ? std::vector<float>(DIT_ENCODER_WIDTH, 0.0f)
                                                            : synth->meta->null_condition_emb;
    ok = condition_items(ce, items, job, false, &job.enc_hidden, &job.enc_S);
    if (ok) {
        const int32_t d[2] = {job.enc_S[0], DIT_ENCODER_WIDTH};
        debug_dump(&job.dumper, "enc_hidden", job.enc_hidden[0].data(), d, 2);
    }
    if (ok && job.need_noncover)
        ok = condition_items(ce, items_nc, job, true, &job.enc_hidden_noncover, &job.enc_S_noncover);
    store_release(synth->store, ce);
    if (!ok) return -1;

    // The maximum is taken over both sets, because the sampler is given a single max_enc_S for
    // them: 120 cover rows and 110 non-cover rows pack both sets to 120.
    job.max_enc_S = 0;
    for (int32_t r : job.enc_S) job.max_enc_S = std::max(job.max_enc_S, r);
    for (int32_t r : job.enc_S_noncover) job.max_enc_S = std::max(job.max_enc_S, r);
    job.enc_packed = pack(job.enc_hidden, job.enc_S, job.max_enc_S, job.null_cond);
    // An empty buffer is what makes ops_dit_generate pass null, so a job without a non-cover pass
    // must not keep old contents.
    job.enc_packed_noncover.clear();
    if (job.need_noncover)
        job.enc_packed_noncover = pack(job.enc_hidden_noncover, job.enc_S_noncover, job.max_enc_S, job.null_cond);
    if (batch >= 2) std::fprintf(stderr, "[Encode-Text] Per-batch encoding done: max_enc_S=%d\n", job.max_enc_S);
    return 0;
}

// ---- context latents --------------------------------------------------------------

int ops_build_context(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& job) {
    (void)requests;
    // A context row holds A latent values followed by A copies of a mask value, hence the width C
    // = 2 * A.
    const int32_t T = job.T, A = DIT_LATENT_CHANNELS, C = 2 * A;
    const float* silence = synth->meta->silence_latent.data();
    job.region_start_frame = job.region_end_frame = 0;
    if (job.is_repaint || job.has_region) {
        // Turns seconds into a frame within 0 to T: 3.5 s is 87.5 and gives frame 87. NaN and
        // negative times give 0, and large or infinite ones are caught before the integer
        // conversion.
        auto frame = [&](float s) {
            const double f = (double)s * 48000.0 / 1920.0;
            if (!(f > 0.0)) return 0;
            return f >= (double)T ? T : (int32_t)f;
        };
        job.region_start_frame = frame(job.region_start_s);
        job.region_end_frame = frame(job.region_end_s);
        std::fprintf(stderr, "[Build-Context] Latent frames: [%d, %d) / %d\n", job.region_start_frame,
                     job.region_end_frame, T);
    }
    // Rows are stored item by item, T rows each; the two helpers below find a row and write its
    // latent and mask halves.
    job.context.assign((size_t)batch * T * C, 0.0f);
    auto row = [&](int32_t b, int32_t i) { return job.context.data() + ((size_t)b * T + i) * C; };
    auto put = [&](float* r, const float* lat, float mask) {
        std::memcpy(r, lat, (size_t)A * sizeof(float));
        std::fill(r + A, r + C, mask);
    };

    if (job.use_source_context && job.has_src_latents) {
        const int32_t s = job.region_start_frame, e = job.region_end_frame;
        for (int32_t i = 0; i < T; ++i) {
            // Frames past the end of the source take the silence frame of the same index, which
            // exists because ops_resolve_T limits T.
            const float* src = i < job.src_frames ? job.src_latents.data() + (size_t)i * A : silence + (size_t)i * A;
            const bool inside = i >= s && i < e;
            // Mask 1 marks the frames to generate. Repainting also hides the source inside the
            // region behind silence; a plain region job keeps the source visible there, and a
            // cover has mask 1 on every frame.
            if (job.is_repaint)
                put(row(0, i), inside ? silence + (size_t)i * A : src, inside ? 1.0f : 0.0f);
            else if (job.has_region)
                put(row(0, i), src, inside ? 1.0f : 0.0f);
            else
                put(row(0, i), src, 1.0f);
        }
        // The source and region are the same for the whole batch, so the first item is built once
        // and copied.
        for (int32_t b = 1; b < batch; ++b) std::memcpy(row(b, 0), row(0, 0), (size_t)T * C * sizeof(float));
        return 0;
    }
    if (job.use_source_context && !job.has_codes) {
        std::fprintf(stderr, "[Build-Context] FATAL: use_source_context but no cover_latents and no audio_codes\n");
        return -1;
    }

    std::vector<std::vector<float>> decoded((size_t)batch);
    // Counts the decoded frames usable for each item. Zero, for an item without codes or a job
    // without any, makes the whole row block silence below.
    std::vector<int32_t> valid((size_t)batch, 0);
    if (job.has_codes) {
        DetokGGML* dt = store_require_fsq_detok(synth->store, synth->key_fsq_detok);
        if (!dt) {
            std::fprintf(stderr, "[Build-Context] FATAL: store_require_fsq_detok failed\n");
            return -1;
        }
        if (!synth->params.flash_attn) dt->use_flash_attn = false;
        for (int32_t b = 0; b < batch; ++b) {
            const std::vector<int32_t>& codes = job.codes[(size_t)b];
            // A batch may mix items with and without codes; only those with codes are decoded.
            if (codes.empty()) continue;
            const auto t0 = std::chrono::steady_clock::now();
            decoded[(size_t)b].resize(codes.size() * DETOK_FRAMES_PER_CODE * A);
            if (detok_ggml_decode(dt, codes.data(), (int)codes.size(), decoded[(size_t)b].data()) < 0) {
                std::fprintf(stderr, "[Build-Context Batch%d] FATAL: detokenizer decode failed\n", b);
                store_release(synth->store, dt);
                return -1;
            }
            std::fprintf(stderr, "[Build-Context Batch%d] Detokenizer: %.1f ms, %d codes\n", b, ms_since(t0),
                         (int)codes.size());
            // Multiplied in 64 bits and limited to T, so the loop below stays within both the
            // context and the decoded data.
            valid[(size_t)b] = (int32_t)std::min<int64_t>((int64_t)codes.size() * DETOK_FRAMES_PER_CODE, T);
        }
        if (!decoded[0].empty()) {
            const int32_t d[2] = {(int32_t)(decoded[0].size() / A), A};
            debug_dump(&job.dumper, "detok_output", decoded[0].data(), d, 2);
        }
        store_release(synth->store, dt);
    }
    for (int32_t b = 0; b < batch; ++b)
        for (int32_t j = 0; j < T; ++j) {
            // After the decoded frames the silence starts again from its own first frame: with 500
            // valid frames, frame 500 takes silence frame 0. The source branch above uses the same
            // index instead.
            const int32_t v = valid[(size_t)b];
            put(row(b, j), j < v ? decoded[(size_t)b].data() + (size_t)j * A : silence + (size_t)(j - v) * A, 1.0f);
        }
    return 0;
}

// Prepares the second context for covers below full strength, together with the step at which the
// sampler is to change to it. Repaint and region jobs keep one context throughout.
void ops_build_context_silence(const AceSynth* synth, int32_t batch, SynthState& job) {
    // Reset before the early return, so that -1 and an empty buffer stand for no switch.
    job.cover_switch_step = -1;
    job.context_silence.clear();
    const float strength = job.request.audio_cover_strength;
    if (!job.use_source_context || job.is_repaint || job.has_region || !(strength < 1.0f)) return;
    const int32_t T = job.T, A = DIT_LATENT_CHANNELS, C = 2 * A;
    const float* silence = synth->meta->silence_latent.data();
    // Filling with 1 already sets the mask half of every row; the loop then overwrites only the
    // latent half with silence.
    job.context_silence.assign((size_t)batch * T * C, 1.0f);
    for (int32_t b = 0; b < batch; ++b)
        for (int32_t i = 0; i < T; ++i)
            std::memcpy(job.context_silence.data() + ((size_t)b * T + i) * C, silence + (size_t)i * A,
                        (size_t)A * sizeof(float));
    // The fraction is cut off: strength 0.6 with 8 steps is 4.8 and switches at step 4.
    // ops_init_noise computes it anew if it shortens the schedule.
    job.cover_switch_step = (int32_t)(strength * (float)job.steps);
    std::fprintf(stderr, "[Context-Silence] audio_cover_strength=%.2f -> switch at step %d/%d\n", strength,
                 job.cover_switch_step, job.steps);
}

// ---- noise --------------------------------------------------------------------

void ops_init_noise(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& st) {
    const int32_t ch = synth->latent_channels;
    // Number of values in one item, kept in 64 bits because it is multiplied by the batch index
    // below.
    const int64_t item = (int64_t)st.T * ch;
    st.noise.assign((size_t)(batch * item), 0.0f);
    st.seeds.assign((size_t)batch, 0);
    for (int32_t i = 0; i < batch; i++) {
        const int64_t seed = requests[i].seed;
        st.seeds[i] = seed;
        // The generator gets only the item's own seed and slice, so the noise does not depend on
        // the item's place in the batch.
        philox_randn(seed, st.noise.data() + i * item, (int32_t)item);
        std::fprintf(stderr, "[Init-Noise Batch%d] Philox noise seed=%lld, [%d, %d] solver=%s\n", i, (long long)seed,
                     st.T, ch, st.request.solver.c_str());
    }

    const float lambda = st.request.cover_noise_strength;
    // Optionally starts a cover from partly noised source instead of pure noise. A strength of 0
    // skips this and keeps the full schedule.
    if (st.use_source_context && st.has_src_latents && st.src_frames > 0 && lambda > 0.0f && !st.schedule.empty()) {
        const float target = 1.0f - lambda;
        size_t k_star = 0;
        // Finds the scheduled level nearest to the wanted one; on a tie the earlier, noisier step
        // stays. With levels 1, 0.75, 0.5, 0.25 and strength 0.5 the target is 0.5, so k_star is
        // 2.
        for (size_t k = 1; k < st.schedule.size(); k++)
            if (std::fabs(st.schedule[k] - target) < std::fabs(st.schedule[k_star] - target)) k_star = k;
        const float t_star = st.schedule[k_star];
        // Prefers src_latents_orig when it is filled, since ops_fsq_roundtrip overwrites
        // src_latents in place.
        const std::vector<float>& source = st.src_latents_orig.empty() ? st.src_latents : st.src_latents_orig;
        const int32_t s_src = st.src_frames;
        for (int32_t b = 0; b < batch; b++)
            for (int32_t t = 0; t < st.T; t++) {
                // Past the end of the source its last frame is held.
                const int32_t ts = t < s_src - 1 ? t : s_src - 1;
                for (int32_t c = 0; c < ch; c++) {
                    float& n = st.noise[(size_t)(b * item + (int64_t)t * ch + c)];
                    // Mixes with the level found in the schedule, not the one requested, so that
                    // the noise in the latents fits the step at which sampling begins.
                    n = t_star * n + (1.0f - t_star) * source[(size_t)((int64_t)ts * ch + c)];
                }
            }
        // The steps before that level are dropped. k_star is a valid index, so at least one step
        // remains; in the example above 0.5 and 0.25 are left.
        st.schedule.erase(st.schedule.begin(), st.schedule.begin() + (std::ptrdiff_t)k_star);
        st.steps = (int32_t)st.schedule.size();
        // The switch step was counted on the longer schedule, so it is scaled to the steps that
        // remain: strength 0.5 moves it from 4 of 8 to 2 of 4.
        if (st.cover_switch_step >= 0)
            st.cover_switch_step = (int32_t)(st.request.audio_cover_strength * (float)st.steps);
        std::fprintf(stderr,
                     "[Init-Noise] cover_noise_strength=%.2f -> noise_level=%.4f, nearest_t=%.4f, remaining_steps=%d\n",
                     lambda, 1.0f - lambda, t_star, st.steps);
    }

    // Sizes the buffer that ops_dit_generate writes its result into; the VAE stage checks its size
    // again.
    st.output.assign((size_t)(batch * item), 0.0f);
    const int32_t noise_dims[2] = {st.T, ch};
    debug_dump(&st.dumper, "noise", st.noise.data(), noise_dims, 2);
    if (!st.context.empty()) {
        const int32_t ctx_dims[2] = {st.T, st.context_channels};
        debug_dump(&st.dumper, "context", st.context.data(), ctx_dims, 2);
    }
    std::fprintf(stderr, "[Init-Noise] Starting: T=%d, S=%d, enc_S=%d, steps=%d, batch=%d%s\n", st.T, st.S,
                 st.max_enc_S, st.steps, batch, st.use_source_context ? " (cover)" : "");
}

// ---- audio --------------------------------------------------------------------

namespace {

// Null samples with a count of 0 tell the caller that this item has no audio.
AceAudio empty_audio() {
    return AceAudio{nullptr, 0, VAE_SAMPLE_RATE};
}

// Source latents outside the region replace the generated ones.
void splice_latents(SynthState& st, int32_t batch) {
    const int32_t start = st.region_start_frame;
    const int32_t end = st.region_end_frame;
    const int32_t T = st.T;
    // The source frames actually held in memory, so that a larger src_frames cannot lead the copy
    // past the end.
    const int32_t have = int32_t(std::min<size_t>(st.src_latents.size() / VAE_LATENT_CHANNELS, size_t(INT32_MAX)));
    // Frames beyond the end of the source keep their generated values, even outside the region.
    const int32_t lim = std::min({st.src_frames, T, have});
    for (int32_t i = 0; i < batch; ++i) {
        for (int32_t j = 0; j < lim; ++j) {
            // The region is half open: with [125, 250), frame 125 is the first to keep its
            // generated value and frame 250 is source again.
            if (j >= start && j < end) continue;
            std::memcpy(&st.output[(size_t(i) * size_t(T) + size_t(j)) * VAE_LATENT_CHANNELS],
                        &st.src_latents[size_t(j) * VAE_LATENT_CHANNELS], VAE_LATENT_CHANNELS * sizeof(float));
        }
    }
    std::fprintf(stderr, "[Latent-Splice] kept generated frames [%d, %d) / %d, source elsewhere\n", start, end, T);
}

// Source samples outside the region replace the decoded ones.
void splice_wave(const SynthState& st, int32_t item, AceAudio& a) {
    // Cannot overflow: the region was limited to T, and decoding only succeeds when VAE_HOP * T
    // fits in an int32.
    const int32_t start = VAE_HOP * st.region_start_frame;
    const int32_t end = VAE_HOP * st.region_end_frame;
    const int32_t m = int32_t(std::min<size_t>(st.padded_audio.size() / 2, size_t(INT32_MAX)));
    const int32_t lim = std::min(a.n_samples, m);
    // The output holds the whole left channel and then the whole right one, while the source audio
    // is interleaved: sample 3 comes from source values 6 and 7 and goes to left[3] and right[3].
    float* left = a.samples;
    float* right = a.samples + a.n_samples;
    for (int32_t k = 0; k < lim; ++k) {
        if (k >= start && k < end) continue;
        left[k] = st.padded_audio[2 * size_t(k)];
        right[k] = st.padded_audio[2 * size_t(k) + 1];
    }
    std::fprintf(stderr, "[WAV-Splice Batch%d] hard splice samples [%d, %d) / %d\n", item, start, end, lim);
}

}  // namespace

// Decodes the items one by one into malloc'ed buffers that pass to the caller. A result of -1
// means that the job was refused or cancelled. After 0 a single item may still have failed, so
// each entry of out must be checked for null samples.
int32_t vae_decode_job(const VAEDecodeOps& ops, void* decoder, int32_t chunk, int32_t overlap, int32_t batch,
                       AceAudio* out, SynthState& state, AceProgressFn progress, void* progress_data) {
    const int32_t T = state.T;
    // Negative counts are raised to 0 first, since converting them to size_t would give a huge
    // number; the test below then refuses them.
    const size_t need = size_t(std::max(batch, 0)) * size_t(std::max(T, 0)) * VAE_LATENT_CHANNELS;
    if (batch < 0 || T < 0 || state.output.size() < need) {
        std::fprintf(stderr, "[VAE-Decode] ERROR: job holds %zu latent values, %d items of %d frames need %zu\n",
                     state.output.size(), batch, T, need);
        for (int32_t i = 0; i < batch; ++i) out[i] = empty_audio();
        return -1;
    }
    // Tiles need at least one frame and no negative overlap. An overlap too wide for the chunk is
    // not refused but halved further down until chunk - 2 * overlap is at least 1: a chunk of 256
    // with overlap 128 leaves 0, so the overlap becomes 64.
    if (chunk < 1 || overlap < 0) {
        std::fprintf(stderr, "[VAE-Decode] ERROR: invalid tiling (chunk=%d, overlap=%d)\n", chunk, overlap);
        for (int32_t i = 0; i < batch; ++i) out[i] = empty_audio();
        return -1;
    }
    // Done before decoding, so that the decoder sees the source latents around the region and the
    // generated part runs into them.
    if ((state.is_repaint || state.has_region) && state.has_src_latents && state.src_frames >= 1) {
        splice_latents(state, batch);
    }
    // Becomes 0 when the sample count would not fit in an int32; every item then fails in the loop
    // without the decoder being called.
    const int32_t max_out = T <= INT32_MAX / VAE_HOP ? VAE_HOP * T : 0;
    std::vector<float> work;
    try {
        // One stereo buffer serves all items in turn.
        work.assign(2 * size_t(max_out), 0.0f);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "[VAE-Decode] ERROR: OOM allocating work buffer (%d frames)\n", T);
        for (int32_t i = 0; i < batch; ++i) out[i] = empty_audio();
        return -1;
    }
    while (overlap >= 1 && chunk - 2 * overlap < 1) overlap /= 2;

    for (int32_t i = 0; i < batch; ++i) {
        state.t_start = std::chrono::steady_clock::now();
        const float* latents = state.output.data() + size_t(i) * size_t(T) * VAE_LATENT_CHANNELS;
        const int32_t n = max_out > 0 ? vae_decode_tiles(ops, decoder, latents, T, chunk, overlap, work.data(), max_out,
                                                         progress, progress_data)
                                      : -1;
        if (n < 0) {
            // Asks the callback again to tell a cancel from a failed decode, so it must keep
            // answering true once it has cancelled. A cancel empties this item and the later ones
            // and ends the job, leaving finished items intact; a failure costs only this item.
            if (progress && progress(progress_data)) {
                std::fprintf(stderr, "[VAE-Decode Batch%d] Cancelled\n", i);
                for (int32_t k = i; k < batch; ++k) out[k] = empty_audio();
                return -1;
            }
            std::fprintf(stderr, "[VAE-Decode Batch%d] ERROR: decode failed\n", i);
            out[i] = empty_audio();
            continue;
        }
        std::fprintf(stderr, "[VAE-Decode Batch%d] Decode: %.1f ms\n", i, ms_since(state.t_start));
        // Only the first item is dumped, as two channels of n samples, before any source samples
        // are put back.
        if (i == 0) {
            const int32_t dims[2] = {2, n};
            debug_dump(&state.dumper, "vae_audio", work.data(), dims, 2);
        }
        // Each item needs a buffer of its own, as the next decode overwrites the work buffer.
        auto* samples = static_cast<float*>(std::malloc(2 * size_t(n) * sizeof(float)));
        if (!samples) {
            std::fprintf(stderr, "[VAE-Decode Batch%d] ERROR: OOM allocating output (%d samples)\n", i, 2 * n);
            out[i] = empty_audio();
            continue;
        }
        // Takes the first 2 * n values in one piece, so the right channel must start at n in the
        // work buffer, not at max_out.
        std::memcpy(samples, work.data(), 2 * size_t(n) * sizeof(float));
        out[i] = AceAudio{samples, n, VAE_SAMPLE_RATE};
        // Source samples go back outside the region, because even spliced latents do not decode to
        // exactly the original audio. This changes the caller's copy only.
        if ((state.is_repaint || state.has_region) && !state.padded_audio.empty()) splice_wave(state, i, out[i]);
    }
    return 0;
}

// Borrows the decoder from the store for the whole batch and leaves the work to vae_decode_job,
// which takes the decoder as a set of functions and a plain pointer.
int32_t ops_vae_decode(const AceSynth* synth, int32_t batch, AceAudio* out, SynthState& state, AceProgressFn progress,
                       void* progress_data) {
    if (!synth || !out) return -1;
    VAEGGML* vae = store_require_vae_dec(synth->store, synth->key_vae_dec);
    if (!vae) {
        std::fprintf(stderr, "[VAE-Decode] FATAL: store_require_vae_dec failed\n");
        // The entries are emptied here as well, so the caller can read them after this failure.
        // With a null synth or out, nothing is written.
        for (int32_t i = 0; i < batch; ++i) out[i] = empty_audio();
        return -1;
    }
    const int32_t r = vae_decode_job(vae_ggml_decode_ops(), vae, synth->params.vae_chunk, synth->params.vae_overlap,
                                     batch, out, state, progress, progress_data);
    store_release(synth->store, vae);
    return r;
}
