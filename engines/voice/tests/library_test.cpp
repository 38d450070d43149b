// The engine against the real sherpa-onnx library and generated model packs.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "engine.h"
#include "voice_fixture.h"
#include "wav.h"

using namespace voice_test;

namespace {

// Runs the engine's code against the real sherpa-onnx library. The first two tests compare what
// the library prints in debug mode with the values that were set, to show that both sides agree on
// where each field lies. The others synthesize inside generated model packs and check the outcome,
// the bytes of the WAV file and how many engines were created. Model files are named relative to
// the pack, so every such call runs with the pack as its working folder. Packs are shared between
// tests, while the cache and the output folder belong to one test.
Request base_request(Family family, const fs::path& out) {
    Request r;
    r.text = "Hello there, Dr. Smith.";
    r.family = family;
    r.model = "model.onnx";
    r.language = "en";
    r.speaker = 1;
    r.threads = 1;
    r.output = out.string();
    return r;
}

// What the library prints back for a configuration built by the engine, with
// marker values in fields the engine leaves zeroed, so that every field is
// seen where the library reads it.
std::string printed_config(const Request& r) {
    // The thread count of 3 is an arbitrary value that must show up again in the printed text.
    ModelConfig config;
    build_model_config(r, 3, config);
    // A plain struct copy: its string pointers still lead where those of config do, so config has
    // to stay alive until the library has read them.
    SherpaOnnxOfflineTtsConfig c = config.config;
    // Debug makes the library print its configuration while it creates the engine.
    c.model.debug = 1;
    // The markers sit in model types the engine doesn't fill. If the two sides disagreed on the
    // layout, they would be printed under another name or not at all.
    c.model.vits.model = "vits-marker";
    c.model.vits.noise_scale_w = 0.375f;
    c.model.vits.length_scale = 1.625f;
    c.model.matcha.vocoder = "matcha-marker";
    c.model.matcha.noise_scale = 0.875f;
    c.model.zipvoice.lexicon = "zipvoice-marker";
    c.model.zipvoice.guidance_scale = 3.5f;
    c.silence_scale = 0.75f;
    // Capturing starts right before the creation and ends right after it, so the text holds little
    // besides the library's own output.
    StderrCapture capture;
    const SherpaOnnxOfflineTts* tts = SherpaOnnxCreateOfflineTts(&c);
    std::string text = capture.finish();
    // Creation may fail, as it does where the model files are missing; the printed text is wanted
    // either way.
    if (tts) SherpaOnnxDestroyOfflineTts(tts);
    return text;
}

// Doesn't stop the test, so one run reports every missing part together with the full text.
void expect_contains(const std::string& text, const std::string& part) {
    EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin: " << text;
}

// The real library with its engine creations counted.
int g_creates = 0;
// Stands in for the table's create function only. The count includes attempts in which the library
// returns null.
const SherpaOnnxOfflineTts* counting_create(const SherpaOnnxOfflineTtsConfig* c) {
    ++g_creates;
    return SherpaOnnxCreateOfflineTts(c);
}

// The packs are made once for the suite and kept in root, because they don't change; everything a
// test can alter is set up anew for each.
class RealPack : public ::testing::Test {
protected:
    static void SetUpTestSuite() { root = new TempDir("packs"); }
    // Each pack is written on first use (ctest runs every case on its own).
    static fs::path pack(const std::string& name) {
        // Maps a pack's name to its family and extra generator options. Several packs share a
        // family and differ in one trait, such as silent audio or a sample rate of 0.
        static const std::map<std::string, std::pair<std::string, std::string>> recipes = {
            {"supertonic", {"supertonic", ""}},
            {"silent", {"supertonic", "--amplitude 0"}},
            {"failing", {"supertonic", "--vocoder-fails"}},
            {"kitten", {"kitten", "--sample-rate 16000"}},
            {"kitten-rate0", {"kitten", "--sample-rate 0"}},
            {"kokoro", {"kokoro", "--sample-rate 22050"}},
            {"pocket", {"pocket", ""}},
        };
        fs::path folder = root->path / name;
        if (!fs::exists(folder)) {
            // An unknown name makes at() throw, so a misspelt pack fails its test at once.
            const auto& [family, extra] = recipes.at(name);
            EXPECT_TRUE(make_pack(family, folder, extra));
        }
        return folder;
    }
    static void TearDownTestSuite() {
        delete root;
        root = nullptr;
    }
    void SetUp() override {
        saved = tts_library();
        // Only create is replaced; speaking and freeing still go straight to the library.
        tts_library().create = &counting_create;
        g_creates = 0;
        events = std::tmpfile();
        set_event_output(events);
    }
    void TearDown() override {
        // Released while the table is still the one the engine was created through. The event
        // output is then detached before its file is closed.
        release_engine(cache);
        tts_library() = saved;
        set_event_output(nullptr);
        std::fclose(events);
    }

    // The pack is made before the folder is entered, and the result of the call is passed through.
    // A relative reference path is looked up in the pack as well.
    SynthesisOutcome run_in(const std::string& name, const Request& r) {
        return in_folder(RealPack::pack(name), [&] { return synthesize_speech(r, cache); });
    }

    static TempDir* root;
    TtsLibrary saved{};
    EngineCache cache;
    FILE* events = nullptr;
    TempDir out{"out"};
};
TempDir* RealPack::root = nullptr;

}  // namespace

TEST(LibraryLayout, PrintsBackEveryFieldWhereTheEngineSetIt) {
    // A folder without model files: this test needs only the printed text, not a working engine.
    TempDir empty("layout");
    in_folder(empty.path, [] {
        const fs::path out = "o.wav";
        // Expected for every family. Where the engine leaves a zero or a null the library prints
        // its own default, such as noise_scale=0.667 or provider "cpu"; the other values are the
        // markers, the 3 threads and the engine's max_num_sentences of 1.
        const std::string common[] = {
            "vits=OfflineTtsVitsModelConfig(model=\"vits-marker\", lexicon=\"\", tokens=\"\", data_dir=\"\", "
            "noise_scale=0.667, noise_scale_w=0.375, length_scale=1.625)",
            "matcha=OfflineTtsMatchaModelConfig(acoustic_model=\"\", vocoder=\"matcha-marker\", lexicon=\"\", "
            "tokens=\"\", data_dir=\"\", noise_scale=0.875, length_scale=1)",
            "zipvoice=OfflineTtsZipvoiceModelConfig(tokens=\"\", encoder=\"\", decoder=\"\", vocoder=\"\", "
            "data_dir=\"\", lexicon=\"zipvoice-marker\", feat_scale=0.1, t_shift=0.5, target_rms=0.1, "
            "guidance_scale=3.5)",
            "num_threads=3, debug=True, provider=\"cpu\"), rule_fsts=\"\", rule_fars=\"\", "
            "max_num_sentences=1, silence_scale=0.75)",
        };
        // What a family's section looks like when it was left zeroed. Finding it proves that
        // choosing one family doesn't spill into the fields of another. The length_scale of 1 is
        // again a library default.
        const std::string empty_kokoro =
            "kokoro=OfflineTtsKokoroModelConfig(model=\"\", voices=\"\", tokens=\"\", lexicon=\"\", "
            "data_dir=\"\", length_scale=1, lang=\"\")";
        const std::string empty_kitten =
            "kitten=OfflineTtsKittenModelConfig(model=\"\", voices=\"\", tokens=\"\", data_dir=\"\", length_scale=1)";
        const std::string empty_pocket =
            "pocket=OfflineTtsPocketModelConfig(lm_flow=\"\", lm_main=\"\", encoder=\"\", decoder=\"\", "
            "text_conditioner=\"\", vocab_json=\"\", token_scores_json=\"\", voice_embedding_cache_capacity=0)";
        const std::string empty_supertonic =
            "supertonic=OfflineTtsSupertonicModelConfig(duration_predictor=\"\", text_encoder=\"\", "
            "vector_estimator=\"\", vocoder=\"\", tts_json=\"\", unicode_indexer=\"\", voice_style=\"\")";

        struct Case {
            Family family;
            std::string model, language;
            std::vector<std::string> expected;
        };
        // The model name reaches only kokoro and kitten. Supertonic and pocket use fixed file
        // names, so "ignored" must not turn up in their sections. The second kokoro case is there
        // for the British lexicon and its empty lang.
        const Case cases[] = {
            {Family::kokoro,
             "kokoro.onnx",
             "fr",
             {"kokoro=OfflineTtsKokoroModelConfig(model=\"kokoro.onnx\", voices=\"voices.bin\", "
              "tokens=\"tokens.txt\", lexicon=\"lexicon-us-en.txt\", data_dir=\"espeak-ng-data\", "
              "length_scale=1, lang=\"fr\")",
              empty_kitten, empty_pocket, empty_supertonic}},
            {Family::kokoro,
             "k.onnx",
             "en-gb",
             {"kokoro=OfflineTtsKokoroModelConfig(model=\"k.onnx\", voices=\"voices.bin\", "
              "tokens=\"tokens.txt\", lexicon=\"lexicon-gb-en.txt\", data_dir=\"espeak-ng-data\", "
              "length_scale=1, lang=\"\")"}},
            {Family::kitten,
             "kitten.onnx",
             "en",
             {"kitten=OfflineTtsKittenModelConfig(model=\"kitten.onnx\", voices=\"voices.bin\", "
              "tokens=\"tokens.txt\", data_dir=\"espeak-ng-data\", length_scale=1)",
              empty_kokoro, empty_pocket, empty_supertonic}},
            {Family::supertonic,
             "ignored",
             "en",
             {"supertonic=OfflineTtsSupertonicModelConfig(duration_predictor=\"duration_predictor.int8.onnx\", "
              "text_encoder=\"text_encoder.int8.onnx\", vector_estimator=\"vector_estimator.int8.onnx\", "
              "vocoder=\"vocoder.int8.onnx\", tts_json=\"tts.json\", unicode_indexer=\"unicode_indexer.bin\", "
              "voice_style=\"voice.bin\")",
              empty_kokoro, empty_kitten, empty_pocket}},
            {Family::pocket,
             "ignored",
             "en",
             {"pocket=OfflineTtsPocketModelConfig(lm_flow=\"lm_flow.int8.onnx\", lm_main=\"lm_main.int8.onnx\", "
              "encoder=\"encoder.onnx\", decoder=\"decoder.int8.onnx\", text_conditioner=\"text_conditioner.onnx\", "
              "vocab_json=\"vocab.json\", token_scores_json=\"token_scores.json\", "
              "voice_embedding_cache_capacity=4)",
              empty_kokoro, empty_kitten, empty_supertonic}},
        };
        for (const Case& c : cases) {
            Request r = base_request(c.family, out);
            r.model = c.model;
            r.language = c.language;
            std::string printed = printed_config(r);
            for (const std::string& part : common) expect_contains(printed, part);
            for (const std::string& part : c.expected) expect_contains(printed, part);
        }
        // in_folder returns what its callable returns, so the lambda hands back a value nobody
        // uses.
        return 0;
    });
}

TEST_F(RealPack, GenerationSettingsReachTheLibraryFieldByField) {
    // An engine built with debug on prints the settings of every generation.
    in_folder(pack("kitten"), [] {
        // Goes round synthesize_speech, which would choose most of these settings itself, so that
        // each field can hold a value of its own.
        ModelConfig config;
        build_model_config(base_request(Family::kitten, "o.wav"), 1, config);
        config.config.model.debug = 1;
        const SherpaOnnxOfflineTts* tts = SherpaOnnxCreateOfflineTts(&config.config);
        EXPECT_NE(tts, nullptr);
        // A failed creation has been reported already; going on would pass a null engine to the
        // library.
        if (!tts) return 0;
        const float reference[3] = {0.1f, 0.2f, 0.3f};
        SherpaOnnxGenerationConfig gen{};
        gen.silence_scale = 0.375f;
        gen.speed = 1.25f;
        gen.sid = 1;
        gen.reference_audio = reference;
        gen.reference_audio_len = 3;
        // An unusual rate that can't be mistaken for a default.
        gen.reference_sample_rate = 12345;
        gen.reference_text = "spoken";
        gen.num_steps = 7;
        // Passed as JSON text and printed as the library's parsed map, so the check covers the
        // parsing too.
        gen.extra = "{\"marker\":\"x9\"}";
        // Started only after the engine exists, which keeps the configuration printed at creation
        // out of this text.
        StderrCapture capture;
        const SherpaOnnxGeneratedAudio* audio =
            SherpaOnnxOfflineTtsGenerateWithConfig(tts, "Hello there.", &gen, nullptr, nullptr);
        std::string printed = capture.finish();
        expect_contains(printed,
                        "GenerationConfig(silence_scale=0.375, speed=1.25, sid=1, num_steps=7, "
                        "reference_audio_len=3, reference_sample_rate=12345, reference_text=\"spoken\", "
                        "extra={marker: \"x9\"})");
        EXPECT_NE(audio, nullptr);
        // The audio is freed before the engine that made it.
        SherpaOnnxDestroyOfflineTtsGeneratedAudio(audio);
        SherpaOnnxDestroyOfflineTts(tts);
        return 0;
    });
}

TEST_F(RealPack, SupertonicSpeaksAndReusesItsEngine) {
    Request r = base_request(Family::supertonic, out.path / "a.wav");
    SynthesisOutcome o = run_in("supertonic", r);
    ASSERT_TRUE(std::holds_alternative<SpeechResult>(o));
    const SpeechResult& res = std::get<SpeechResult>(o);

    // The tone graph gives 0.01 s per symbol of "<en>Hello there, Doctor Smith.</en>".
    std::string wav = read_file(out.path / "a.wav");
    // At least the 44 byte header and one 16 bit sample, so that the copies below stay inside the
    // string.
    ASSERT_GE(wav.size(), 46u);
    uint32_t rate, data;
    // In this header the sample rate is at byte 24 and the size of the sample data at byte 40.
    // memcpy avoids reading an integer from an unaligned address.
    std::memcpy(&rate, wav.data() + 24, 4);
    std::memcpy(&data, wav.data() + 40, 4);
    EXPECT_EQ(rate, 24000u);
    EXPECT_EQ(wav.size(), 44u + data);
    EXPECT_EQ(res.duration_ms, static_cast<uint64_t>(data / 2) * 1000 / 24000);
    // The marked text has 35 symbols, counting the language tags and "Dr." spoken as "Doctor": 35
    // times 10 ms.
    EXPECT_EQ(res.duration_ms, 350u);
    // At most 160 peaks are wanted: 8400 / 160 is 52.5, so a chunk takes 53 samples, and 8400 / 53
    // is 158.5, which makes 159 chunks with a shorter last one.
    ASSERT_EQ(res.peaks.size(), 159u);  // 8400 samples in chunks of 53
    EXPECT_FLOAT_EQ(res.peaks[0], 0.5f);
    int16_t first;
    std::memcpy(&first, wav.data() + 44, 2);
    // The 0.5 tone as a 16 bit sample: 16383.5 with the fraction dropped.
    EXPECT_EQ(first, 16383);
    EXPECT_EQ(g_creates, 1);

    r.language = "fr";  // not part of the supertonic key
    r.speaker = 0;
    r.steps = 3;
    ASSERT_TRUE(std::holds_alternative<SpeechResult>(run_in("supertonic", r)));
    EXPECT_EQ(g_creates, 1);
    r.threads = 2;
    ASSERT_TRUE(std::holds_alternative<SpeechResult>(run_in("supertonic", r)));
    EXPECT_EQ(g_creates, 2);

    // Speakers 0 and 1 exist. The refusal comes from the request, not the engine, so the engine
    // stays cached.
    r.speaker = 2;  // the pack holds two voices
    EXPECT_EQ(std::get<ErrorCode>(run_in("supertonic", r)), ErrorCode::request);
    EXPECT_TRUE(cache.has_value());
}

TEST_F(RealPack, SilentAudioIsNoSpeechAndWritesNothing) {
    Request r = base_request(Family::supertonic, out.path / "s.wav");
    // The pack's amplitude of 0 makes the library succeed with samples that are all silent. The
    // check comes before the file is written, and the engine is kept for the next request.
    EXPECT_EQ(std::get<ErrorCode>(run_in("silent", r)), ErrorCode::noSpeech);
    EXPECT_FALSE(fs::exists(out.path / "s.wav"));
    EXPECT_TRUE(cache.has_value());
}

TEST_F(RealPack, GraphFailingAtRunTimeIsNoSpeechAndKeepsTheEngine) {
    Request r = base_request(Family::supertonic, out.path / "f.wav");
    EXPECT_EQ(std::get<ErrorCode>(run_in("failing", r)), ErrorCode::noSpeech);
    // The same request again: one creation for both shows that a failed run doesn't cost a reload
    // of the model.
    EXPECT_EQ(std::get<ErrorCode>(run_in("failing", r)), ErrorCode::noSpeech);
    EXPECT_EQ(g_creates, 1);
    EXPECT_FALSE(fs::exists(out.path / "f.wav"));
}

TEST_F(RealPack, KittenSpeaksThroughEspeak) {
    Request r = base_request(Family::kitten, out.path / "k.wav");
    SynthesisOutcome o = run_in("kitten", r);
    ASSERT_TRUE(std::holds_alternative<SpeechResult>(o));
    std::string wav = read_file(out.path / "k.wav");
    uint32_t rate;
    std::memcpy(&rate, wav.data() + 24, 4);
    // The rate comes from the pack's recipe, not from a constant of the engine.
    EXPECT_EQ(rate, 16000u);
    EXPECT_GT(std::get<SpeechResult>(o).duration_ms, 0u);
    EXPECT_EQ(g_creates, 1);
    // The language is no part of the kitten key, so the second request finds the same engine.
    r.language = "de";
    ASSERT_TRUE(std::holds_alternative<SpeechResult>(run_in("kitten", r)));
    EXPECT_EQ(g_creates, 1);
}

TEST_F(RealPack, KokoroSpeaksAndKeysOnTheLanguage) {
    Request r = base_request(Family::kokoro, out.path / "k.wav");
    // The highest speaker of this pack; 3 is refused further down.
    r.speaker = 2;
    const char* languages[] = {"en-gb", "en-us", "fr"};
    int expected_creates = 0;
    for (const char* language : languages) {
        r.language = language;
        SynthesisOutcome o = run_in("kokoro", r);
        ASSERT_TRUE(std::holds_alternative<SpeechResult>(o)) << language;
        // Each language is a new key and the cache holds one engine, so every pass builds another.
        // Even "en-gb" and "en-us" differ, as they load different lexicons.
        EXPECT_EQ(g_creates, ++expected_creates) << language;
        std::string wav = read_file(out.path / "k.wav");
        uint32_t rate;
        std::memcpy(&rate, wav.data() + 24, 4);
        EXPECT_EQ(rate, 22050u);
    }
    r.speaker = 3;
    EXPECT_EQ(std::get<ErrorCode>(run_in("kokoro", r)), ErrorCode::request);
    // The refused speaker used the engine already held for the last language.
    EXPECT_EQ(g_creates, expected_creates);
}

TEST_F(RealPack, PocketSpeaksWithItsReference) {
    Request r = base_request(Family::pocket, out.path / "p.wav");
    // base_request asks for speaker 1, which a pocket model doesn't have.
    r.speaker = 0;
    r.steps = 10;
    r.reference = "reference.wav";  // 16 kHz: the library resamples it
    SynthesisOutcome o = run_in("pocket", r);
    ASSERT_TRUE(std::holds_alternative<SpeechResult>(o));
    // The generated decoder gives 8 frames of 240 samples at 24 kHz.
    EXPECT_EQ(std::get<SpeechResult>(o).duration_ms, 80u);
    std::string wav = read_file(out.path / "p.wav");
    uint32_t rate;
    std::memcpy(&rate, wav.data() + 24, 4);
    EXPECT_EQ(rate, 24000u);
    EXPECT_EQ(wav.size(), 44u + 2u * 1920u);

    r.speaker = 1;  // a pocket model has a single speaker
    EXPECT_EQ(std::get<ErrorCode>(run_in("pocket", r)), ErrorCode::request);
    r.speaker = 0;
    // A missing reference has its own error code, unlike a wrong speaker. Neither failure led to
    // another creation.
    r.reference = "missing.wav";
    EXPECT_EQ(std::get<ErrorCode>(run_in("pocket", r)), ErrorCode::reference);
    EXPECT_EQ(g_creates, 1);
}

TEST_F(RealPack, ZeroSampleRateFromTheModelIsAModelFailure) {
    Request r = base_request(Family::kitten, out.path / "z.wav");
    // The model loads and speaks, but audio without a rate has no duration and can't be played, so
    // the model gets the blame and no file is left.
    EXPECT_EQ(std::get<ErrorCode>(run_in("kitten-rate0", r)), ErrorCode::model);
    EXPECT_FALSE(fs::exists(out.path / "z.wav"));
}

TEST_F(RealPack, MissingOrCorruptModelFilesAreModelFailures) {
    TempDir broken("broken");
    // Works on a copy, because the packs are shared by the suite and this test damages its files.
    fs::copy(pack("supertonic"), broken.path, fs::copy_options::recursive);
    Request r = base_request(Family::supertonic, out.path / "b.wav");
    // Captures by reference, so every call uses the same request and cache, and only the files on
    // disk change in between.
    auto run = [&] { return in_folder(broken.path, [&] { return synthesize_speech(r, cache); }); };

    // Set aside under another name, so the good file can be put back for the last step.
    fs::rename(broken.path / "vocoder.int8.onnx", broken.path / "vocoder.keep");
    EXPECT_EQ(std::get<ErrorCode>(run()), ErrorCode::model);
    EXPECT_FALSE(cache.has_value());

    // The file exists now but can't be parsed. Both kinds of damage must give the same error and
    // leave no engine behind.
    write_file(broken.path / "vocoder.int8.onnx", "this is not an onnx graph");
    EXPECT_EQ(std::get<ErrorCode>(run()), ErrorCode::model);
    EXPECT_FALSE(cache.has_value());
    EXPECT_FALSE(fs::exists(out.path / "b.wav"));

    // The rename replaces the corrupt file. Success with the same cache shows that a failed load
    // isn't remembered: the next request tries again.
    fs::rename(broken.path / "vocoder.keep", broken.path / "vocoder.int8.onnx");
    EXPECT_TRUE(std::holds_alternative<SpeechResult>(run()));
}
