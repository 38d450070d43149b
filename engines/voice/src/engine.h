// One speech request carried out through sherpa-onnx, with the one cached
// synthesis engine that consecutive requests share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol.h"
#include "sherpa_api.h"

// The five library calls the engine makes, behind pointers so that tests can
// count engine creations and make the library fail.
struct TtsLibrary {
    const SherpaOnnxOfflineTts* (*create)(const SherpaOnnxOfflineTtsConfig*);
    int32_t (*num_speakers)(const SherpaOnnxOfflineTts*);
    const SherpaOnnxGeneratedAudio* (*generate)(const SherpaOnnxOfflineTts*, const char*,
                                                const SherpaOnnxGenerationConfig*,
                                                SherpaOnnxGeneratedAudioProgressCallbackWithArg, void*);
    void (*destroy_audio)(const SherpaOnnxGeneratedAudio*);
    void (*destroy)(const SherpaOnnxOfflineTts*);
};

// The table in use; it starts out as the real library.
TtsLibrary& tts_library();
TtsLibrary real_tts_library();

struct CachedEngine {
    std::string model;
    std::string language_key;
    uint64_t threads = 0;
    Family family = Family::kokoro;
    const SherpaOnnxOfflineTts* engine = nullptr;
};
using EngineCache = std::optional<CachedEngine>;

struct SpeechResult {
    uint64_t duration_ms = 0;
    std::vector<float> peaks;
};
using SynthesisOutcome = std::variant<SpeechResult, ErrorCode>;

// Told as each stage of a request begins, with the code that a failure in it
// is answered with; text preparation comes first ("noSpeech").
using StageHook = void (*)(ErrorCode);

SynthesisOutcome synthesize_speech(const Request& request, EngineCache& cache, StageHook stage = nullptr);

void release_engine(EngineCache& cache);

// The thread count to use: the request's, or the automatic choice for 0, and
// never more than the CPUs the process may use.
uint64_t resolve_threads(uint64_t threads);
// The automatic choice for a machine with `processors` online (0 or less: unknown).
uint64_t threads_for_processors(long processors);

// The library's model configuration for a request, with the strings it
// points at; the engine passes `config` to the library unchanged.
struct ModelConfig {
    ModelConfig() = default;
    ModelConfig(const ModelConfig&) = delete;
    ModelConfig& operator=(const ModelConfig&) = delete;
    SherpaOnnxOfflineTtsConfig config{};
    std::string model, lexicon, lang;
};
void build_model_config(const Request& request, uint64_t threads, ModelConfig& out);
