// The part of the sherpa-onnx 1.13.8 flat C interface this engine uses. The
// package ships the shared library without its header, so the structures are
// declared here with the library's exact field order; every field is listed,
// also those the engine leaves zeroed, because the library reads the whole
// record. A layout test builds an engine with debug on and checks what the
// library prints back.
#pragma once

#include <cstdint>

extern "C" {

// Field order fixes the offsets the library reads. With 8-byte pointers the three floats end at
// byte 44 and dict_dir starts at 48, after 4 bytes of padding, so a dropped or moved field shifts
// what follows.
struct SherpaOnnxOfflineTtsVitsModelConfig {
    const char* model;
    const char* lexicon;
    const char* tokens;
    const char* data_dir;
    float noise_scale;
    float noise_scale_w;
    float length_scale;
    const char* dict_dir;
};

struct SherpaOnnxOfflineTtsMatchaModelConfig {
    const char* acoustic_model;
    const char* vocoder;
    const char* lexicon;
    const char* tokens;
    const char* data_dir;
    float noise_scale;
    float length_scale;
    const char* dict_dir;
};

// length_scale sits between pointers, unlike in the kitten record, where it comes last; the two
// cannot be swapped although their first five fields agree.
struct SherpaOnnxOfflineTtsKokoroModelConfig {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
    const char* dict_dir;
    const char* lexicon;
    const char* lang;
};

struct SherpaOnnxOfflineTtsKittenModelConfig {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
};

struct SherpaOnnxOfflineTtsZipvoiceModelConfig {
    const char* tokens;
    const char* encoder;
    const char* decoder;
    const char* vocoder;
    const char* data_dir;
    const char* lexicon;
    float feat_scale;
    float t_shift;
    float target_rms;
    float guidance_scale;
};

// Seven pointers and then one 32-bit integer; nothing here carries a length or scale.
struct SherpaOnnxOfflineTtsPocketModelConfig {
    const char* lm_flow;
    const char* lm_main;
    const char* encoder;
    const char* decoder;
    const char* text_conditioner;
    const char* vocab_json;
    const char* token_scores_json;
    int32_t voice_embedding_cache_capacity;
};

struct SherpaOnnxOfflineTtsSupertonicModelConfig {
    const char* duration_predictor;
    const char* text_encoder;
    const char* vector_estimator;
    const char* vocoder;
    const char* tts_json;
    const char* unicode_indexer;
    const char* voice_style;
};

// The family records are embedded by value, not pointed to, so a change of size in one moves all
// the fields after it. With 8-byte pointers vits takes 56 bytes, which puts num_threads at 56,
// provider at 64 and matcha at 72.
struct SherpaOnnxOfflineTtsModelConfig {
    SherpaOnnxOfflineTtsVitsModelConfig vits;
    int32_t num_threads;
    int32_t debug;
    const char* provider;
    SherpaOnnxOfflineTtsMatchaModelConfig matcha;
    SherpaOnnxOfflineTtsKokoroModelConfig kokoro;
    SherpaOnnxOfflineTtsKittenModelConfig kitten;
    SherpaOnnxOfflineTtsZipvoiceModelConfig zipvoice;
    SherpaOnnxOfflineTtsPocketModelConfig pocket;
    SherpaOnnxOfflineTtsSupertonicModelConfig supertonic;
};

struct SherpaOnnxOfflineTtsConfig {
    SherpaOnnxOfflineTtsModelConfig model;
    const char* rule_fsts;
    int32_t max_num_sentences;
    const char* rule_fars;
    float silence_scale;
};

// `n` counts samples, so 48000 of them at a sample_rate of 24000 last 2 seconds. The library
// allocates the record, and it goes back through SherpaOnnxDestroyOfflineTtsGeneratedAudio, not
// free or delete.
struct SherpaOnnxGeneratedAudio {
    const float* samples;
    int32_t n;
    int32_t sample_rate;
};

// Holds the settings of one generate call, whereas SherpaOnnxOfflineTtsConfig is fixed when the
// engine is created. The reference audio is a bare pointer, so its length and sample rate must be
// set along with it.
struct SherpaOnnxGenerationConfig {
    float silence_scale;
    float speed;
    int32_t sid;
    const float* reference_audio;
    int32_t reference_audio_len;
    int32_t reference_sample_rate;
    const char* reference_text;
    int32_t num_steps;
    const char* extra;
};

// Left incomplete because callers only hold pointers to it; create makes one and
// SherpaOnnxDestroyOfflineTts ends it.
struct SherpaOnnxOfflineTts;

// `arg` is the pointer given to the generate call, handed back unchanged. A return of 1 lets
// generation go on and 0 asks it to stop.
typedef int32_t (*SherpaOnnxGeneratedAudioProgressCallbackWithArg)(const float* samples, int32_t n, float p, void* arg);

const SherpaOnnxOfflineTts* SherpaOnnxCreateOfflineTts(const SherpaOnnxOfflineTtsConfig* config);
void SherpaOnnxDestroyOfflineTts(const SherpaOnnxOfflineTts* tts);
int32_t SherpaOnnxOfflineTtsNumSpeakers(const SherpaOnnxOfflineTts* tts);
const SherpaOnnxGeneratedAudio* SherpaOnnxOfflineTtsGenerateWithConfig(
    const SherpaOnnxOfflineTts* tts, const char* text, const SherpaOnnxGenerationConfig* config,
    SherpaOnnxGeneratedAudioProgressCallbackWithArg callback, void* arg);
void SherpaOnnxDestroyOfflineTtsGeneratedAudio(const SherpaOnnxGeneratedAudio* p);

}  // extern "C"
