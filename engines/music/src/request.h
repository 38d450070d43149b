// AceRequest: the engine's description of one piece to generate, shared by
// the host, the language model and the synthesis, with its JSON file format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct yyjson_val;
struct yyjson_mut_doc;

struct AceRequest {
    std::string caption;
    std::string lyrics;
    int32_t bpm = 0;
    float duration = 0.0f;
    std::string keyscale;
    std::string timesignature;
    std::string vocal_language;
    int32_t lm_batch_size = 0;
    int32_t synth_batch_size = 0;
    int64_t seed = 0;
    float lm_temperature = 0.0f;
    float lm_cfg_scale = 0.0f;
    float lm_top_p = 0.0f;
    int32_t lm_top_k = 0;
    std::string lm_negative_prompt;
    int64_t lm_seed = 0;
    bool use_cot_caption = false;
    std::string audio_codes;
    int32_t inference_steps = 0;
    float guidance_scale = 0.0f;
    float shift = 0.0f;
    float dcw_scaler = 0.0f;
    float dcw_high_scaler = 0.0f;
    std::string dcw_mode;
    float audio_cover_strength = 0.0f;
    float cover_noise_strength = 0.0f;
    float repainting_start = 0.0f;
    float repainting_end = 0.0f;
    float latent_shift = 0.0f;
    float latent_rescale = 0.0f;
    std::string custom_timesteps;
    std::string task_type;
    std::string track;
    std::string solver;
    int32_t stork_substeps = 0;
    std::string lm_mode;
    std::string output_format;
    std::string synth_model;
    std::string lm_model;
    std::string adapter;
    float adapter_scale = 0.0f;
    std::string vae;
    int32_t peak_clip = 0;
    int32_t mp3_bitrate = 0;
};

// Members start zeroed; every record must go through request_init before use.
void request_init(AceRequest* r);

// A negative seed becomes one fresh 32-bit draw from /dev/urandom.
void request_resolve_seed(AceRequest* r);
void request_resolve_lm_seed(AceRequest* r);

// Readers. request_parse_obj applies one JSON object onto a record: only the
// first occurrence of a key counts, a value of the wrong type is skipped.
void request_parse_obj(yyjson_val* obj, AceRequest* r);
bool request_parse_json(AceRequest* r, const char* json);
bool request_parse(AceRequest* r, const char* path);
bool request_parse_json_array(const char* json, std::vector<AceRequest>* out);

// Writers. Sparse writes caption and seed plus every field that differs from
// its default. The caller frees the document with yyjson_mut_doc_free.
yyjson_mut_doc* request_build_doc(const AceRequest* r, bool sparse);
// Empty when the record cannot be written as strict JSON (a NaN or infinite
// float, a text that is not valid UTF-8).
std::string request_to_json(const AceRequest* r, bool sparse);
bool request_write(const AceRequest* r, const char* path);

// Human-readable summary, one "[Request]" line per item.
void request_dump(const AceRequest* r, FILE* out);
