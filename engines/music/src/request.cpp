#include "request.h"

#include <yyjson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "saturate.h"

static_assert(std::numeric_limits<float>::is_iec559, "float fields rely on IEEE conversions");

void request_init(AceRequest* r) {
    r->caption.clear();
    r->lyrics.clear();
    r->bpm = 0;
    r->duration = 0.0f;
    r->keyscale.clear();
    r->timesignature.clear();
    r->vocal_language.clear();
    r->lm_batch_size = 1;
    r->synth_batch_size = 1;
    r->seed = -1;
    r->lm_temperature = 0.85f;
    r->lm_cfg_scale = 2.0f;
    r->lm_top_p = 0.9f;
    r->lm_top_k = 0;
    r->lm_negative_prompt.clear();
    r->lm_seed = -1;
    r->use_cot_caption = true;
    r->audio_codes.clear();
    r->inference_steps = 0;
    r->guidance_scale = 0.0f;
    r->shift = 0.0f;
    r->dcw_scaler = 0.0f;
    r->dcw_high_scaler = 0.0f;
    r->dcw_mode = "low";
    r->audio_cover_strength = 1.0f;
    r->cover_noise_strength = 0.0f;
    r->repainting_start = 0.0f;
    r->repainting_end = -1.0f;
    r->latent_shift = 0.0f;
    r->latent_rescale = 1.0f;
    r->custom_timesteps.clear();
    r->task_type = "text2music";
    r->track.clear();
    r->solver = "euler";
    r->stork_substeps = 10;
    r->lm_mode = "generate";
    r->output_format = "mp3";
    r->synth_model.clear();
    r->lm_model.clear();
    r->adapter.clear();
    r->adapter_scale = 1.0f;
    r->vae.clear();
    r->peak_clip = 10;
    r->mp3_bitrate = 128;
}

static void resolve(int64_t* seed) {
    if (*seed >= 0) return;
    uint32_t v = 0;
    FILE* f = std::fopen("/dev/urandom", "rb");
    if (f) {
        if (std::fread(&v, sizeof v, 1, f) != 1) v = 0;
        std::fclose(f);
    }
    *seed = static_cast<int64_t>(v);
}

void request_resolve_seed(AceRequest* r) {
    resolve(&r->seed);
}
void request_resolve_lm_seed(AceRequest* r) {
    resolve(&r->lm_seed);
}

// ---- reading ----------------------------------------------------------------

namespace {

// The first occurrence of a key, or null.
yyjson_val* field(yyjson_val* obj, const char* key) {
    return yyjson_obj_getn(obj, key, std::strlen(key));
}

void read_text(yyjson_val* obj, const char* key, std::string* dst) {
    yyjson_val* v = field(obj, key);
    if (yyjson_is_str(v)) dst->assign(yyjson_get_str(v), yyjson_get_len(v));
}

void read_nonempty_text(yyjson_val* obj, const char* key, std::string* dst) {
    yyjson_val* v = field(obj, key);
    if (yyjson_is_str(v) && yyjson_get_len(v) > 0) dst->assign(yyjson_get_str(v), yyjson_get_len(v));
}

// Integers and fractions alike go through double precision, then truncate;
// values beyond the target range saturate.
void read_i32(yyjson_val* obj, const char* key, int32_t* dst) {
    yyjson_val* v = field(obj, key);
    if (yyjson_is_num(v)) *dst = saturate_i32(yyjson_get_num(v));
}

void read_i64(yyjson_val* obj, const char* key, int64_t* dst) {
    yyjson_val* v = field(obj, key);
    if (yyjson_is_num(v)) *dst = saturate_i64(yyjson_get_num(v));
}

void read_f32(yyjson_val* obj, const char* key, float* dst) {
    yyjson_val* v = field(obj, key);
    if (yyjson_is_num(v)) *dst = static_cast<float>(yyjson_get_num(v));
}

// JSON integers only; the low 32 bits as a signed value.
void read_low32(yyjson_val* obj, const char* key, int32_t* dst) {
    yyjson_val* v = field(obj, key);
    if (yyjson_is_uint(v))
        *dst = static_cast<int32_t>(static_cast<uint32_t>(yyjson_get_uint(v)));
    else if (yyjson_is_sint(v))
        *dst = static_cast<int32_t>(static_cast<uint32_t>(yyjson_get_sint(v)));
}

bool bytes_equal(yyjson_val* v, const char* s) {
    size_t n = std::strlen(s);
    return yyjson_get_len(v) == n && std::memcmp(yyjson_get_str(v), s, n) == 0;
}

}  // namespace

void request_parse_obj(yyjson_val* obj, AceRequest* r) {
    read_text(obj, "caption", &r->caption);
    read_text(obj, "lyrics", &r->lyrics);
    read_i32(obj, "bpm", &r->bpm);
    read_f32(obj, "duration", &r->duration);
    read_text(obj, "keyscale", &r->keyscale);
    read_text(obj, "timesignature", &r->timesignature);
    read_text(obj, "vocal_language", &r->vocal_language);
    read_i32(obj, "lm_batch_size", &r->lm_batch_size);
    read_i32(obj, "synth_batch_size", &r->synth_batch_size);
    read_i64(obj, "seed", &r->seed);
    read_f32(obj, "lm_temperature", &r->lm_temperature);
    read_f32(obj, "lm_cfg_scale", &r->lm_cfg_scale);
    read_f32(obj, "lm_top_p", &r->lm_top_p);
    read_i32(obj, "lm_top_k", &r->lm_top_k);
    read_text(obj, "lm_negative_prompt", &r->lm_negative_prompt);
    read_i64(obj, "lm_seed", &r->lm_seed);
    if (yyjson_val* v = field(obj, "use_cot_caption")) {
        if (yyjson_is_bool(v))
            r->use_cot_caption = yyjson_get_bool(v);
        else if (yyjson_is_str(v))
            r->use_cot_caption = bytes_equal(v, "true") || bytes_equal(v, "1");
    }
    read_text(obj, "audio_codes", &r->audio_codes);
    read_i32(obj, "inference_steps", &r->inference_steps);
    read_f32(obj, "guidance_scale", &r->guidance_scale);
    read_f32(obj, "shift", &r->shift);
    read_f32(obj, "dcw_scaler", &r->dcw_scaler);
    read_f32(obj, "dcw_high_scaler", &r->dcw_high_scaler);
    if (yyjson_val* v = field(obj, "dcw_mode"); yyjson_is_str(v)) r->dcw_mode = yyjson_get_str(v);
    read_f32(obj, "audio_cover_strength", &r->audio_cover_strength);
    read_f32(obj, "cover_noise_strength", &r->cover_noise_strength);
    read_f32(obj, "repainting_start", &r->repainting_start);
    read_f32(obj, "repainting_end", &r->repainting_end);
    read_f32(obj, "latent_shift", &r->latent_shift);
    read_f32(obj, "latent_rescale", &r->latent_rescale);
    read_text(obj, "custom_timesteps", &r->custom_timesteps);
    read_nonempty_text(obj, "task_type", &r->task_type);
    read_text(obj, "track", &r->track);
    read_nonempty_text(obj, "solver", &r->solver);
    read_low32(obj, "stork_substeps", &r->stork_substeps);
    read_nonempty_text(obj, "lm_mode", &r->lm_mode);
    read_nonempty_text(obj, "output_format", &r->output_format);
    read_text(obj, "synth_model", &r->synth_model);
    read_text(obj, "lm_model", &r->lm_model);
    read_text(obj, "adapter", &r->adapter);
    read_f32(obj, "adapter_scale", &r->adapter_scale);
    read_text(obj, "vae", &r->vae);
    read_i32(obj, "peak_clip", &r->peak_clip);
    read_i32(obj, "mp3_bitrate", &r->mp3_bitrate);

    if (r->lyrics == "[Instrumental]" && r->vocal_language != "unknown") r->vocal_language = "unknown";
}

bool request_parse_json(AceRequest* r, const char* json) {
    request_init(r);
    yyjson_doc* doc = yyjson_read(json, std::strlen(json), 0);
    if (!doc) return false;
    yyjson_val* root = yyjson_doc_get_root(doc);
    bool ok = yyjson_is_obj(root);
    if (ok) request_parse_obj(root, r);
    yyjson_doc_free(doc);
    return ok;
}

bool request_parse(AceRequest* r, const char* path) {
    std::string data;
    if (FILE* f = std::fopen(path, "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        std::fclose(f);
    }
    if (data.empty()) {
        std::fprintf(stderr, "[Request] ERROR: cannot read %s\n", path);
        return false;
    }
    // c_str() ends the text at its first zero byte, if any.
    if (request_parse_json(r, data.c_str())) {
        std::fprintf(stderr, "[Request] Parsed %s\n", path);
        return true;
    }
    std::fprintf(stderr, "[Request] ERROR: malformed JSON in %s\n", path);
    return false;
}

bool request_parse_json_array(const char* json, std::vector<AceRequest>* out) {
    yyjson_doc* doc = yyjson_read(json, std::strlen(json), 0);
    if (!doc) return false;
    yyjson_val* root = yyjson_doc_get_root(doc);
    bool ok = false;
    if (yyjson_is_arr(root)) {
        ok = true;
        size_t idx, max;
        yyjson_val* item;
        yyjson_arr_foreach(root, idx, max, item) {
            if (!yyjson_is_obj(item)) {
                ok = false;
                break;
            }
            AceRequest r;
            request_init(&r);
            request_parse_obj(item, &r);
            out->push_back(std::move(r));
        }
        ok = ok && !out->empty();
    } else if (yyjson_is_obj(root)) {
        AceRequest r;
        request_init(&r);
        request_parse_obj(root, &r);
        out->push_back(std::move(r));
        ok = true;
    }
    yyjson_doc_free(doc);
    return ok;
}

// ---- writing ----------------------------------------------------------------

namespace {

struct Writer {
    yyjson_mut_doc* doc;
    yyjson_mut_val* root;
    bool sparse;

    void text(const char* key, const std::string& v, const char* def) {
        if (sparse && v == def) return;
        const char* s = v.c_str();  // written up to the first zero byte
        yyjson_mut_obj_add(root, yyjson_mut_str(doc, key), yyjson_mut_strncpy(doc, s, std::strlen(s)));
    }
    void text_always(const char* key, const std::string& v) {
        const char* s = v.c_str();
        yyjson_mut_obj_add(root, yyjson_mut_str(doc, key), yyjson_mut_strncpy(doc, s, std::strlen(s)));
    }
    void i64(const char* key, int64_t v, int64_t def) {
        if (sparse && v == def) return;
        yyjson_mut_obj_add(root, yyjson_mut_str(doc, key), yyjson_mut_sint(doc, v));
    }
    void f32(const char* key, float v, float def) {
        if (sparse && v == def) return;  // NaN never equals, so it is written
        yyjson_mut_obj_add(root, yyjson_mut_str(doc, key), yyjson_mut_real(doc, v));
    }
    void boolean(const char* key, bool v, bool def) {
        if (sparse && v == def) return;
        yyjson_mut_obj_add(root, yyjson_mut_str(doc, key), yyjson_mut_bool(doc, v));
    }
};

constexpr yyjson_write_flag kWriteFlags = YYJSON_WRITE_PRETTY_TWO_SPACES | YYJSON_WRITE_FP_TO_FLOAT;

}  // namespace

yyjson_mut_doc* request_build_doc(const AceRequest* r, bool sparse) {
    AceRequest d;
    request_init(&d);
    yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val* root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    Writer w{doc, root, sparse};

    w.text_always("caption", r->caption);
    yyjson_mut_obj_add(root, yyjson_mut_str(doc, "seed"), yyjson_mut_sint(doc, r->seed));
    w.text("lyrics", r->lyrics, d.lyrics.c_str());
    w.text("audio_codes", r->audio_codes, d.audio_codes.c_str());
    w.i64("bpm", r->bpm, d.bpm);
    w.f32("duration", r->duration, d.duration);
    w.text("keyscale", r->keyscale, d.keyscale.c_str());
    w.text("timesignature", r->timesignature, d.timesignature.c_str());
    w.text("vocal_language", r->vocal_language, d.vocal_language.c_str());
    w.i64("lm_batch_size", r->lm_batch_size, d.lm_batch_size);
    w.f32("lm_temperature", r->lm_temperature, d.lm_temperature);
    w.f32("lm_cfg_scale", r->lm_cfg_scale, d.lm_cfg_scale);
    w.f32("lm_top_p", r->lm_top_p, d.lm_top_p);
    w.i64("lm_top_k", r->lm_top_k, d.lm_top_k);
    w.text("lm_negative_prompt", r->lm_negative_prompt, d.lm_negative_prompt.c_str());
    w.i64("lm_seed", r->lm_seed, d.lm_seed);
    w.boolean("use_cot_caption", r->use_cot_caption, d.use_cot_caption);
    w.i64("inference_steps", r->inference_steps, d.inference_steps);
    w.f32("guidance_scale", r->guidance_scale, d.guidance_scale);
    w.f32("shift", r->shift, d.shift);
    w.f32("dcw_scaler", r->dcw_scaler, d.dcw_scaler);
    w.f32("dcw_high_scaler", r->dcw_high_scaler, d.dcw_high_scaler);
    w.text("dcw_mode", r->dcw_mode, d.dcw_mode.c_str());
    w.text("solver", r->solver, d.solver.c_str());
    w.i64("stork_substeps", r->stork_substeps, d.stork_substeps);
    w.text("lm_mode", r->lm_mode, d.lm_mode.c_str());
    w.text("output_format", r->output_format, d.output_format.c_str());
    w.i64("synth_batch_size", r->synth_batch_size, d.synth_batch_size);
    w.f32("audio_cover_strength", r->audio_cover_strength, d.audio_cover_strength);
    w.f32("cover_noise_strength", r->cover_noise_strength, d.cover_noise_strength);
    w.f32("repainting_start", r->repainting_start, d.repainting_start);
    w.f32("repainting_end", r->repainting_end, d.repainting_end);
    w.f32("latent_shift", r->latent_shift, d.latent_shift);
    w.f32("latent_rescale", r->latent_rescale, d.latent_rescale);
    w.text("custom_timesteps", r->custom_timesteps, d.custom_timesteps.c_str());
    w.text("task_type", r->task_type, d.task_type.c_str());
    w.text("track", r->track, d.track.c_str());
    w.i64("peak_clip", r->peak_clip, d.peak_clip);
    w.i64("mp3_bitrate", r->mp3_bitrate, d.mp3_bitrate);
    w.text("synth_model", r->synth_model, d.synth_model.c_str());
    w.text("lm_model", r->lm_model, d.lm_model.c_str());
    w.text("adapter", r->adapter, d.adapter.c_str());
    w.f32("adapter_scale", r->adapter_scale, d.adapter_scale);
    w.text("vae", r->vae, d.vae.c_str());
    return doc;
}

std::string request_to_json(const AceRequest* r, bool sparse) {
    yyjson_mut_doc* doc = request_build_doc(r, sparse);
    size_t len = 0;
    char* json = yyjson_mut_write(doc, kWriteFlags, &len);
    yyjson_mut_doc_free(doc);
    std::string out;
    if (json) {
        out.assign(json, len);
        std::free(json);
    }
    return out;
}

bool request_write(const AceRequest* r, const char* path) {
    // Built before the file is touched, so a record that cannot be written
    // leaves an existing file as it was.
    std::string json = request_to_json(r, true);
    FILE* f = json.empty() ? nullptr : std::fopen(path, "w");
    if (!f) {
        std::fprintf(stderr, "[Request] ERROR: cannot write %s\n", path);
        return false;
    }
    json.push_back('\n');
    bool ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        std::fprintf(stderr, "[Request] ERROR: cannot write %s\n", path);
        return false;
    }
    std::fprintf(stderr, "[Request] Wrote %s\n", path);
    return true;
}

void request_dump(const AceRequest* r, FILE* out) {
    std::fprintf(out, "[Request] seed=%lld lm_batch=%d synth_batch=%d\n", static_cast<long long>(r->seed),
                 r->lm_batch_size, r->synth_batch_size);
    std::fprintf(out, "[Request] caption: %.60s%s\n", r->caption.c_str(), r->caption.size() > 60 ? "..." : "");
    std::fprintf(out, "[Request] lyrics: %zu bytes\n", r->lyrics.size());
    std::fprintf(out, "[Request] bpm=%d dur=%.0f key=%s ts=%s lang=%s\n", r->bpm, r->duration, r->keyscale.c_str(),
                 r->timesignature.c_str(), r->vocal_language.c_str());
    std::fprintf(out, "[Request] lm: temp=%.2f cfg=%.1f top_p=%.2f top_k=%d\n", r->lm_temperature, r->lm_cfg_scale,
                 r->lm_top_p, r->lm_top_k);
    std::fprintf(out, "[Request] dit: steps=%d guidance=%.1f shift=%.1f\n", r->inference_steps, r->guidance_scale,
                 r->shift);
    if (r->dcw_scaler > 0 || r->dcw_high_scaler > 0)
        std::fprintf(out, "[Request] dit: dcw_mode=%s scaler=%.3f high_scaler=%.3f\n", r->dcw_mode.c_str(),
                     r->dcw_scaler, r->dcw_high_scaler);
    if (r->audio_cover_strength != 1.0f || r->cover_noise_strength != 0.0f)
        std::fprintf(out, "[Request] cover: strength=%.2f noise_strength=%.2f\n", r->audio_cover_strength,
                     r->cover_noise_strength);
    if (r->repainting_start != 0.0f || r->repainting_end >= 0.0f)
        std::fprintf(out, "[Request] repaint: start=%.1f end=%.1f\n", r->repainting_start, r->repainting_end);
    if (r->latent_shift != 0.0f || r->latent_rescale != 1.0f)
        std::fprintf(out, "[Request] latent post: shift=%.3f rescale=%.3f\n", r->latent_shift, r->latent_rescale);
    if (!r->custom_timesteps.empty())
        std::fprintf(out, "[Request] custom_timesteps: %s\n", r->custom_timesteps.c_str());
    std::fprintf(out, "[Request] task_type: %s\n", r->task_type.c_str());
    if (!r->track.empty()) std::fprintf(out, "[Request] track: %s\n", r->track.c_str());
    std::fprintf(out, "[Request] solver: %s (stork_substeps=%d)\n", r->solver.c_str(), r->stork_substeps);
    std::fprintf(out, "[Request] lm_mode: %s\n", r->lm_mode.c_str());
    std::fprintf(out, "[Request] output_format: %s\n", r->output_format.c_str());
    if (r->peak_clip != 10) std::fprintf(out, "[Request] peak_clip: %d\n", r->peak_clip);
    if (r->output_format == "mp3" && r->mp3_bitrate != 128)
        std::fprintf(out, "[Request] mp3_bitrate: %d kbps\n", r->mp3_bitrate);
    if (!r->synth_model.empty()) std::fprintf(out, "[Request] synth_model: %s\n", r->synth_model.c_str());
    if (!r->lm_model.empty()) std::fprintf(out, "[Request] lm_model: %s\n", r->lm_model.c_str());
    if (!r->adapter.empty())
        std::fprintf(out, "[Request] adapter: %s (scale=%.2f)\n", r->adapter.c_str(), r->adapter_scale);
    if (!r->vae.empty()) std::fprintf(out, "[Request] vae: %s\n", r->vae.c_str());
    std::fprintf(out, "[Request] audio_codes: %s\n", r->audio_codes.empty() ? "(none)" : "(present)");
}
