/*
 * Turns a text request into a WAV file plus peaks and a duration, using a sherpa-onnx engine that
 * is kept loaded between calls. The request is checked and its generation settings built first, so
 * bad input is refused before a model is loaded. The caller's cache then supplies the engine or is
 * refilled, and the generated samples are tested for sound, written and measured. Calls into the
 * library go through one shared table of function pointers, which also frees what the library
 * returned. Failures come back as an error code in the outcome.
 */
#include "engine.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "text.h"
#include "usable_cpus.h"
#include "wav.h"

namespace {

struct HookState {
    int calls = 0;
};

// The library calls this while it generates, with the HookState given to generate as arg. The
// returned value goes back to the library, which stops generating on 0.
int32_t generation_hook(const float*, int32_t, float progress, void* arg) {
    static_cast<HookState*>(arg)->calls++;
    return progress_callback(progress);
}

// {"lang":…,"silence_duration":…} with the float product widened to double.
std::string supertonic_extra(const std::string& language, float pause) {
    // The product is computed in float and widened only for printing, so a pause of 1.0 is written
    // as 0.30000001192092896, not 0.3.
    float silence = pause * 0.3f;
    std::string out = "{\"lang\":";
    // The replace handler swaps invalid UTF-8 for the replacement character, where the default
    // handler would throw.
    out += nlohmann::json(language).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ",\"silence_duration\":";
    if (std::isfinite(silence)) {
        // The shortest form of a double needs at most 24 characters, so to_chars cannot run out of
        // room here.
        char buf[40];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(silence));
        out.append(buf, r.ptr);
    } else {
        // JSON has no notation for infinity or NaN, so such a pause becomes null and the object
        // still parses.
        out += "null";
    }
    out += "}";
    return out;
}

// The library lets some C++ exceptions out of its C functions (a model file
// that does not parse, for one); left alone they would end the process.
const SherpaOnnxOfflineTts* create_engine(const TtsLibrary& lib, const SherpaOnnxOfflineTtsConfig& config) {
    try {
        return lib.create(&config);
    } catch (...) {
        return nullptr;
    }
}

const SherpaOnnxGeneratedAudio* generate_audio(const TtsLibrary& lib, const SherpaOnnxOfflineTts* engine,
                                               const std::string& text, const SherpaOnnxGenerationConfig& gen,
                                               HookState* hook) {
    try {
        // An exception and a null result from the library look the same to the caller. The text is
        // passed as a C string, so it ends at its first NUL.
        return lib.generate(engine, text.c_str(), &gen, &generation_hook, hook);
    } catch (...) {
        return nullptr;
    }
}

// Compares what is fixed when an engine is created. Speaker, speed and steps are left out because
// they travel with each generation and need no reload.
bool same_key(const CachedEngine& c, Family family, const std::string& model, const std::string& language_key,
              uint64_t threads) {
    return c.family == family && c.model == model && c.language_key == language_key && c.threads == threads;
}

}  // namespace

TtsLibrary real_tts_library() {
    return TtsLibrary{&SherpaOnnxCreateOfflineTts, &SherpaOnnxOfflineTtsNumSpeakers,
                      &SherpaOnnxOfflineTtsGenerateWithConfig, &SherpaOnnxDestroyOfflineTtsGeneratedAudio,
                      &SherpaOnnxDestroyOfflineTts};
}

// Built on the first call and returned by reference, so a change made to the table is seen by
// later calls. An engine has to be destroyed through a table matching the one that created it.
TtsLibrary& tts_library() {
    static TtsLibrary library = real_tts_library();
    return library;
}

// Half the processors, held between 1 and 4: 1 gives 1, 6 gives 3, 16 gives 4. A failed sysconf
// returns -1, which also ends as 1.
uint64_t threads_for_processors(long processors) {
    if (processors <= 0) return 1;
    long half = processors / 2;
    if (half > 4) half = 4;
    if (half < 1) half = 1;
    return static_cast<uint64_t>(half);
}

// A request of 0 means choose automatically; either way the result is capped by usable_cpus.
uint64_t resolve_threads(uint64_t threads) {
    const uint64_t wanted = threads > 0 ? threads : threads_for_processors(sysconf(_SC_NPROCESSORS_ONLN));
    // The library starts that many threads per model without asking: more
    // than the process may run only slow it down, and a few thousand end it.
    return std::min<uint64_t>(wanted, usable_cpus());
}

// The config holds raw pointers into the strings of out, so out must stay alive, unmoved and
// unchanged until the engine has been created. Each string is therefore assigned before its c_str
// is taken. File names without a directory resolve against the working directory.
void build_model_config(const Request& request, uint64_t threads, ModelConfig& out) {
    // Clearing everything leaves the fields of the families not selected null.
    out.config = SherpaOnnxOfflineTtsConfig{};
    SherpaOnnxOfflineTtsModelConfig& m = out.config.model;
    // A count beyond the library's signed field would turn negative.
    m.num_threads = threads > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(threads);
    m.debug = 0;
    out.config.max_num_sentences = 1;
    out.model = request.model;
    switch (request.family) {
        case Family::kokoro:
            out.lexicon = request.language == "en-gb" ? "lexicon-gb-en.txt" : "lexicon-us-en.txt";
            // English is expressed through the lexicon and leaves lang empty: en-gb takes the
            // British file. Another language, such as fr, gets the US lexicon and its own code in
            // lang.
            out.lang = is_english(request.language) ? std::string() : request.language;
            m.kokoro.model = out.model.c_str();
            m.kokoro.voices = "voices.bin";
            m.kokoro.tokens = "tokens.txt";
            m.kokoro.data_dir = "espeak-ng-data";
            m.kokoro.lexicon = out.lexicon.c_str();
            m.kokoro.lang = out.lang.c_str();
            m.kokoro.length_scale = 1.0f;
            break;
        case Family::kitten:
            m.kitten.model = out.model.c_str();
            m.kitten.voices = "voices.bin";
            m.kitten.tokens = "tokens.txt";
            m.kitten.data_dir = "espeak-ng-data";
            m.kitten.length_scale = 1.0f;
            break;
        case Family::supertonic:
            m.supertonic.duration_predictor = "duration_predictor.int8.onnx";
            m.supertonic.text_encoder = "text_encoder.int8.onnx";
            m.supertonic.vector_estimator = "vector_estimator.int8.onnx";
            m.supertonic.vocoder = "vocoder.int8.onnx";
            m.supertonic.tts_json = "tts.json";
            m.supertonic.unicode_indexer = "unicode_indexer.bin";
            m.supertonic.voice_style = "voice.bin";
            break;
        case Family::pocket:
            m.pocket.lm_flow = "lm_flow.int8.onnx";
            m.pocket.lm_main = "lm_main.int8.onnx";
            m.pocket.encoder = "encoder.onnx";
            m.pocket.decoder = "decoder.int8.onnx";
            m.pocket.text_conditioner = "text_conditioner.onnx";
            m.pocket.vocab_json = "vocab.json";
            m.pocket.token_scores_json = "token_scores.json";
            m.pocket.voice_embedding_cache_capacity = 4;
            break;
    }
}

// Does nothing on an empty cache. The engine is destroyed before the reset, which would otherwise
// drop the last pointer to it.
void release_engine(EngineCache& cache) {
    if (!cache) return;
    if (cache->engine) tts_library().destroy(cache->engine);
    cache.reset();
}

SynthesisOutcome synthesize_speech(const Request& request, EngineCache& cache, StageHook stage) {
    // Tells the optional hook which error code belongs to the step about to run.
    auto begin = [stage](ErrorCode failure) {
        if (stage) stage(failure);
    };
    begin(ErrorCode::noSpeech);
    const std::string text = prepare_text(request.text, request.language, request.family);
    if (!has_alphanumeric(text)) return ErrorCode::noSpeech;

    SherpaOnnxGenerationConfig gen{};
    // Speed is clamped to 0.5 through 2.0, so 3.0 becomes 2.0.
    gen.speed = request.speed < 0.5f ? 0.5f : (request.speed > 2.0f ? 2.0f : request.speed);
    gen.sid = request.speaker;
    gen.silence_scale = 0.2f;
    gen.num_steps = 5;
    gen.reference_sample_rate = 0;
    std::string extra = "{}";

    if (request.family == Family::supertonic) {
        // This family receives its pause through the extra JSON, so silence_scale keeps 0.2. The
        // others scale it: a pause of 1.5 gives 0.3.
        extra = supertonic_extra(request.language, request.pause);
        if (request.steps > 0) gen.num_steps = request.steps;
    } else {
        gen.silence_scale = request.pause * 0.2f;
    }

    // Declared outside the branch because gen points into its samples until generation has
    // finished.
    ReferenceAudio reference;
    if (request.family == Family::pocket) {
        if (!request.reference) return ErrorCode::request;
        begin(ErrorCode::reference);
        std::optional<ReferenceAudio> read = read_reference_wav(*request.reference);
        // The library counts samples in a signed 32-bit field.
        if (!read || read->samples.size() > static_cast<size_t>(INT32_MAX)) return ErrorCode::reference;
        reference = std::move(*read);
        gen.reference_audio = reference.samples.data();
        gen.reference_audio_len = static_cast<int32_t>(reference.samples.size());
        gen.reference_sample_rate = reference.rate;
        // Replaces the default of 5; request.steps is not consulted for this family.
        gen.num_steps = 2;
        extra = "{\"max_reference_audio_len\":20.0}";
    }
    // Taken only after the last assignment to extra, since assigning to the string can invalidate
    // the pointer.
    gen.extra = extra.c_str();

    // Only kokoro builds the language into its engine; for other families the key stays empty, so
    // changing language reuses the loaded model.
    const std::string language_key = request.family == Family::kokoro ? request.language : std::string();
    const uint64_t threads = resolve_threads(request.threads);
    TtsLibrary& lib = tts_library();

    if (!cache || !same_key(*cache, request.family, request.model, language_key, threads)) {
        begin(ErrorCode::model);
        // The old engine goes first, so two models are not held in memory together. If creation
        // then fails, the cache is empty and the next call tries again.
        release_engine(cache);
        ModelConfig config;
        build_model_config(request, threads, config);
        const SherpaOnnxOfflineTts* engine = create_engine(lib, config.config);
        if (!engine) return ErrorCode::model;
        cache = CachedEngine{request.model, language_key, threads, request.family, engine};
    }

    begin(ErrorCode::noSpeech);
    // The speaker count is known only once an engine is loaded. With 10 speakers, 0 to 9 are
    // valid; a refused speaker leaves the engine cached.
    const int32_t speakers = lib.num_speakers(cache->engine);
    if (request.speaker < 0 || request.speaker >= speakers) return ErrorCode::request;

    HookState hook;
    const SherpaOnnxGeneratedAudio* audio = generate_audio(lib, cache->engine, text, gen, &hook);
    if (!audio) return ErrorCode::noSpeech;

    const float* samples = audio->samples;
    // Null samples or a non-positive count become 0, so the loop is skipped and the result is
    // handled as silence.
    const int32_t n = samples && audio->n >= 1 ? audio->n : 0;
    bool audible = false;
    for (int32_t i = 0; i < n; ++i) {
        // One sample above the threshold in either direction is enough, so the scan stops there.
        if (std::fabs(samples[i]) > 0.001f) {
            audible = true;
            break;
        }
    }
    if (!audible) {
        lib.destroy_audio(audio);
        return ErrorCode::noSpeech;
    }
    // No duration or playable header exists without a positive rate; answer
    // before a file is written.
    const int32_t rate = audio->sample_rate;
    if (rate <= 0) {
        lib.destroy_audio(audio);
        return ErrorCode::model;
    }
    begin(ErrorCode::output);
    if (!write_wav(request.output, samples, n, rate)) {
        lib.destroy_audio(audio);
        return ErrorCode::output;
    }
    SpeechResult result;
    // The peaks are read from the library's buffer and must be computed before destroy_audio frees
    // it.
    result.peaks = compute_peaks(samples, n);
    // Widening before the multiplication keeps long audio from overflowing 32 bits. The division
    // rounds down: 36001 samples at 24000 give 1500 ms.
    result.duration_ms = static_cast<uint64_t>(n) * 1000u / static_cast<uint64_t>(rate);
    lib.destroy_audio(audio);
    return result;
}
