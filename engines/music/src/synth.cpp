/*
 * Turns the code and timestep texts of a request into numbers, and builds the handle and the job
 * that the synthesis stages work on. Loading checks the three required paths, fetches the DiT
 * metadata through the store and fills one key per module, without requiring any module yet. A job
 * copies the channel counts and the request, so its latents can be read back without the handle.
 * The handle only borrows the store, the metadata and the caller's path strings, so all of them
 * must outlive it.
 */
#include "synth.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "dit.h"

namespace {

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
    // One count covers the digits on both sides of the point, so "5." and ".5" pass while "." and
    // "+" give 0.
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
        // An exponent mark needs a digit after it: "1e-3" has length 4, but "1e+" rejects the
        // whole token instead of ending it after the 1.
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
            // Holding v at 2147483648 keeps the int64 from overflowing on a long run of digits,
            // while the flag remembers the excess. The value 2147483648 itself does not set the
            // flag, because "-2147483648" is a valid int32; without the sign it fails the range
            // test below.
            if (v > (int64_t)INT32_MAX + 1) overflow = true, v = (int64_t)INT32_MAX + 1;
            ++j, ++digits;
        }
        if (neg) v = -v;
        // The bad token contributes nothing, not even its leading digits: "7,12x,9" gives just 7.
        // A leading "+" also ends the parse, since it leaves digits at 0.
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
        // The spelling is vetted before strtod sees it, because strtod alone would also accept
        // "inf", "nan" and hexadecimal.
        const size_t n = number_token(s, i);
        if (n == 0) break;
        out.push_back((float)std::strtod(s.substr(i, n).c_str(), nullptr));
        i += n;
    }
    return out;
}

// The model paths start null and ace_synth_load refuses null ones, so the caller must set all
// three after this call.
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
    // The DiT's input channels beyond the latent ones are the context channels.
    s->context_channels = s->meta->cfg.in_channels - s->meta->cfg.audio_acoustic_hidden_dim;
    s->key_text_enc = key_of(STORE_KIND_TEXT_ENC, params->text_encoder_path);
    s->key_cond_enc = key_of(STORE_KIND_COND_ENC, params->dit_path);
    s->key_fsq_tok = key_of(STORE_KIND_FSQ_TOK, params->dit_path);
    s->key_fsq_detok = key_of(STORE_KIND_FSQ_DETOK, params->dit_path);
    s->key_dit = key_of(STORE_KIND_DIT, params->dit_path);
    // A std::string cannot be built from null, so no adapter becomes the empty string that the key
    // uses for none.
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
    // The product is widened to 64 bits before multiplying. With T = 100 and 8 channels, item 2
    // starts at float 1600.
    return job->output.data() + (int64_t)index * job->T * job->latent_channels;
}

void ace_audio_free(AceAudio* audio) {
    if (!audio || !audio->samples) return;
    std::free(audio->samples);
    // Clearing the pointer makes a second call a no-op. The AceAudio struct itself stays with the
    // caller.
    audio->samples = nullptr;
    audio->n_samples = 0;
}
