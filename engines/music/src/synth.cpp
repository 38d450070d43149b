#include "synth.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "solver.h"

void ace_synth_default_params(AceSynthParams* p) {
    p->text_encoder_path = nullptr;
    p->dit_path = nullptr;
    p->vae_path = nullptr;
    p->adapter_path = nullptr;
    p->adapter_scale = 1.0f;
    p->flash_attn = true;
    p->fp16_clamp = false;
    p->batch_cfg = true;
    p->vae_chunk = 1024;
    p->vae_overlap = 64;
    p->dump_dir = nullptr;
}

namespace {

ModelKey key_of(int32_t kind, const char* path) {
    ModelKey k;
    k.kind = kind;
    k.path = path;
    return k;
}

}  // namespace

AceSynth* ace_synth_load(ModelStore* store, const AceSynthParams* params) {
    if (!store || !params) {
        std::fprintf(stderr, "[Synth-Load] ERROR: store and params are required\n");
        return nullptr;
    }
    if (!params->dit_path) {
        std::fprintf(stderr, "[Synth-Load] ERROR: dit_path is NULL\n");
        return nullptr;
    }
    if (!params->text_encoder_path) {
        std::fprintf(stderr, "[Synth-Load] ERROR: text_encoder_path is NULL\n");
        return nullptr;
    }
    if (!params->vae_path) {
        std::fprintf(stderr, "[Synth-Load] ERROR: vae_path is NULL\n");
        return nullptr;
    }
    AceSynth* s = new AceSynth{};
    s->store = store;
    s->params = *params;
    s->meta = store_dit_meta(store, params->dit_path);
    if (!s->meta) {
        std::fprintf(stderr, "[Synth-Load] FATAL: DiT metadata unavailable for %s\n", params->dit_path);
        delete s;
        return nullptr;
    }
    s->latent_channels = s->meta->cfg.audio_acoustic_hidden_dim;
    s->context_channels = s->meta->cfg.in_channels - s->meta->cfg.audio_acoustic_hidden_dim;
    s->key_text_enc = key_of(STORE_KIND_TEXT_ENC, params->text_encoder_path);
    s->key_cond_enc = key_of(STORE_KIND_COND_ENC, params->dit_path);
    s->key_fsq_tok = key_of(STORE_KIND_FSQ_TOK, params->dit_path);
    s->key_fsq_detok = key_of(STORE_KIND_FSQ_DETOK, params->dit_path);
    s->key_dit = key_of(STORE_KIND_DIT, params->dit_path);
    s->key_dit.adapter = params->adapter_path ? params->adapter_path : "";
    s->key_dit.adapter_scale = params->adapter_scale;
    s->key_vae_enc = key_of(STORE_KIND_VAE_ENC, params->vae_path);
    s->key_vae_dec = key_of(STORE_KIND_VAE_DEC, params->vae_path);

    std::fprintf(stderr, "[Synth-Load] Ready: turbo=%s, fa=%s, batch_cfg=%s\n", s->meta->is_turbo ? "yes" : "no",
                 params->flash_attn ? "yes" : "no", params->batch_cfg ? "yes" : "no");
    if (params->fp16_clamp) std::fprintf(stderr, "[Synth-Load] FP16 clamp enabled\n");
    if (params->adapter_path)
        std::fprintf(stderr, "[Synth-Load] Adapter: %s (scale=%.2f)\n", params->adapter_path, params->adapter_scale);
    return s;
}

void ace_synth_free(AceSynth* synth) {
    delete synth;
}

SynthState* synth_job_create(const AceSynth* synth, const AceRequest* req, int32_t batch) {
    SynthState* job = new SynthState{};
    job->t_start = std::chrono::steady_clock::now();
    job->batch = batch;
    job->latent_channels = synth->latent_channels;
    job->context_channels = synth->context_channels;
    job->pad_left_s = 0.0f;
    job->request = *req;
    job->region_start_s = req->repainting_start;
    job->region_end_s = req->repainting_end;
    debug_dumper_init(&job->dumper, synth->params.dump_dir);
    return job;
}

void ace_synth_job_free(AceSynthJob* job) {
    delete job;
}

const float* ace_synth_job_get_latent(const AceSynthJob* job, int index, int* frames) {
    if (frames) *frames = job->T;
    return job->output.data() + (int64_t)index * job->T * job->latent_channels;
}

void ace_audio_free(AceAudio* audio) {
    if (!audio || !audio->samples) return;
    std::free(audio->samples);
    audio->samples = nullptr;
    audio->n_samples = 0;
}

void ops_init_noise(const AceSynth* synth, const AceRequest* requests, int32_t batch, SynthState& st) {
    const int32_t ch = synth->latent_channels;
    const int64_t item = (int64_t)st.T * ch;
    st.noise.assign((size_t)(batch * item), 0.0f);
    st.seeds.assign((size_t)batch, 0);
    for (int32_t i = 0; i < batch; i++) {
        const int64_t seed = requests[i].seed;
        st.seeds[i] = seed;
        philox_randn(seed, st.noise.data() + i * item, (int32_t)item);
        std::fprintf(stderr, "[Init-Noise Batch%d] Philox noise seed=%lld, [%d, %d] solver=%s\n", i, (long long)seed,
                     st.T, ch, st.request.solver.c_str());
    }

    const float lambda = st.request.cover_noise_strength;
    if (st.use_source_context && st.has_src_latents && st.src_frames > 0 && lambda > 0.0f && !st.schedule.empty()) {
        const float target = 1.0f - lambda;
        size_t k_star = 0;
        for (size_t k = 1; k < st.schedule.size(); k++)
            if (std::fabs(st.schedule[k] - target) < std::fabs(st.schedule[k_star] - target)) k_star = k;
        const float t_star = st.schedule[k_star];
        const std::vector<float>& source = st.src_latents_orig.empty() ? st.src_latents : st.src_latents_orig;
        const int32_t s_src = st.src_frames;
        for (int32_t b = 0; b < batch; b++)
            for (int32_t t = 0; t < st.T; t++) {
                const int32_t ts = t < s_src - 1 ? t : s_src - 1;
                for (int32_t c = 0; c < ch; c++) {
                    float& n = st.noise[(size_t)(b * item + (int64_t)t * ch + c)];
                    n = t_star * n + (1.0f - t_star) * source[(size_t)((int64_t)ts * ch + c)];
                }
            }
        st.schedule.erase(st.schedule.begin(), st.schedule.begin() + (std::ptrdiff_t)k_star);
        st.steps = (int32_t)st.schedule.size();
        if (st.cover_switch_step >= 0)
            st.cover_switch_step = (int32_t)(st.request.audio_cover_strength * (float)st.steps);
        std::fprintf(stderr,
                     "[Init-Noise] cover_noise_strength=%.2f -> noise_level=%.4f, nearest_t=%.4f, remaining_steps=%d\n",
                     lambda, 1.0f - lambda, t_star, st.steps);
    }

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
