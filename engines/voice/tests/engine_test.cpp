// synthesize_speech through a fake library table: the settings and model
// configuration each family produces, the order of the checks, the cache.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine.h"
#include "usable_cpus.h"
#include "voice_fixture.h"
#include "wav.h"

using namespace voice_test;

namespace {

// Runs synthesize_speech with the library's function table swapped for fakes, so that a test
// decides what each library call returns or throws. The fixture points g_fake at its own Fake; the
// fake functions read their outcome from it and record there what they were given. A test sets
// those fields, runs a request, then compares the outcome, the recorded settings and the call
// counts. The engine cache lives as long as one test, so several requests in a row show when an
// engine is reused. The thread count tests at the end need none of this.
struct Fake {
    int creates = 0, destroys = 0, generates = 0, audio_frees = 0;
    bool create_fails = false, create_throws = false, generate_null = false, generate_throws = false;
    int32_t speakers = 3;
    std::vector<float> samples = {0.5f, -0.25f, 0.125f};
    int32_t rate = 24000;
    std::vector<float> progress = {0.5f, 1.0f};

    // What the engine passed last.
    SherpaOnnxOfflineTtsConfig config{};
    // Copies of the strings behind the pointers in config. The struct copy there is shallow, so
    // its pointers are only compared with null after the call.
    std::string kokoro_model, kokoro_lexicon, kokoro_lang, kitten_model, supertonic_vocoder, pocket_lm_flow;
    SherpaOnnxGenerationConfig gen{};
    std::string text, extra;
    std::vector<float> reference;
    const SherpaOnnxOfflineTts* created_handle = nullptr;
    const SherpaOnnxOfflineTts* last_destroyed = nullptr;

    // fake_generate hands out the address of this member, with its sample pointer leading into
    // samples, so no audio is allocated per call.
    SherpaOnnxGeneratedAudio audio{};
};

Fake* g_fake = nullptr;
// Only the addresses of these elements matter: they stand for engine handles and are never read.
// Consecutive creations get different addresses, which lets a test tell the held engine from its
// successor.
int g_engine_token[8];
int g_next_token = 0;

// Keeps a null pointer apart from an empty string. An expected lang of "" therefore also says that
// the engine passed a real, empty string.
std::string str(const char* s) {
    return s ? s : "<null>";
}

// Counts and records before it fails, so creates includes attempts that threw or returned null. A
// failed attempt leaves created_handle and g_next_token as they were.
const SherpaOnnxOfflineTts* fake_create(const SherpaOnnxOfflineTtsConfig* c) {
    Fake& f = *g_fake;
    f.creates++;
    f.config = *c;
    f.kokoro_model = str(c->model.kokoro.model);
    f.kokoro_lexicon = str(c->model.kokoro.lexicon);
    f.kokoro_lang = str(c->model.kokoro.lang);
    f.kitten_model = str(c->model.kitten.model);
    f.supertonic_vocoder = str(c->model.supertonic.vocoder);
    f.pocket_lm_flow = str(c->model.pocket.lm_flow);
    if (f.create_throws) throw std::runtime_error("bad model");
    if (f.create_fails) return nullptr;
    f.created_handle = reinterpret_cast<const SherpaOnnxOfflineTts*>(&g_engine_token[g_next_token++ % 8]);
    return f.created_handle;
}

int32_t fake_num_speakers(const SherpaOnnxOfflineTts*) {
    return g_fake->speakers;
}

// Reports all the progress values first and fails only afterwards, so a failing run has already
// sent its progress. The callback has to return 1, which tells the library to go on.
const SherpaOnnxGeneratedAudio* fake_generate(const SherpaOnnxOfflineTts*, const char* text,
                                              const SherpaOnnxGenerationConfig* gen,
                                              SherpaOnnxGeneratedAudioProgressCallbackWithArg cb, void* arg) {
    Fake& f = *g_fake;
    f.generates++;
    f.gen = *gen;
    f.text = text;
    f.extra = str(gen->extra);
    // The samples are copied because the pointer is the caller's. Without a reference the length
    // is 0 and the copy ends up empty.
    f.reference.assign(gen->reference_audio, gen->reference_audio + gen->reference_audio_len);
    for (float p : f.progress) EXPECT_EQ(cb(f.samples.data(), 1, p, arg), 1);
    if (f.generate_throws) throw std::runtime_error("run failed");
    if (f.generate_null) return nullptr;
    f.audio.samples = f.samples.empty() ? nullptr : f.samples.data();
    f.audio.n = static_cast<int32_t>(f.samples.size());
    f.audio.sample_rate = f.rate;
    return &f.audio;
}

// The audio belongs to Fake, so there is nothing to free; the count is compared with the number of
// audios handed out.
void fake_destroy_audio(const SherpaOnnxGeneratedAudio*) {
    g_fake->audio_frees++;
}
void fake_destroy(const SherpaOnnxOfflineTts* t) {
    g_fake->destroys++;
    g_fake->last_destroyed = t;
}

// Each test gets a fresh Fake, an empty cache and its own folder. The function table and the event
// output are global, so they are set before and put back after every test.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = &fake;
        saved = tts_library();
        tts_library() =
            TtsLibrary{&fake_create, &fake_num_speakers, &fake_generate, &fake_destroy_audio, &fake_destroy};
        // Events go to a temporary file instead of standard output, where event_text can read them
        // back.
        events = std::tmpfile();
        set_event_output(events);
    }
    void TearDown() override {
        // Comes first because the cached handle is a fake address: it has to reach fake_destroy,
        // not the real library, and fake_destroy still needs g_fake.
        release_engine(cache);
        tts_library() = saved;
        // The output is detached before the file is closed, so the engine is not left with a
        // closed stream.
        set_event_output(nullptr);
        std::fclose(events);
        g_fake = nullptr;
    }

    // A request that succeeds for every family with the default Fake: speaker 1 lies below its 3
    // speakers, and pocket gets the reference it can't do without.
    Request request(Family family) {
        Request r;
        r.text = "Hello world";
        r.family = family;
        r.model = "model.onnx";
        r.language = "en";
        r.speaker = 1;
        r.speed = 1.0f;
        r.pause = 1.0f;
        r.threads = 2;
        r.steps = 0;
        r.output = (dir.path / "out.wav").string();
        if (family == Family::pocket) r.reference = reference_path();
        return r;
    }

    // Writes the reference once per test and then returns the same path. Its 16000 Hz differs from
    // the fake's 24000 Hz output, so the two rates can't be mixed up unnoticed.
    std::string reference_path() {
        fs::path p = dir.path / "ref.wav";
        if (!fs::exists(p)) {
            const float s[3] = {0.5f, -0.5f, 0.25f};
            write_wav(p.string(), s, 3, 16000);
        }
        return p.string();
    }

    std::string event_text() {
        // The stream is both written and read, so it must be flushed and rewound before the first
        // read.
        std::fflush(events);
        std::rewind(events);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, events)) > 0) out.append(buf, n);
        return out;
    }

    // For requests that must fail. If one succeeds, the expectation reports it and the fallback
    // value lets the test go on instead of std::get throwing.
    ErrorCode error_of(const Request& r) {
        SynthesisOutcome o = synthesize_speech(r, cache);
        EXPECT_TRUE(std::holds_alternative<ErrorCode>(o));
        return std::holds_alternative<ErrorCode>(o) ? std::get<ErrorCode>(o) : ErrorCode::request;
    }

    Fake fake;
    TtsLibrary saved{};
    EngineCache cache;
    FILE* events = nullptr;
    TempDir dir{"engine"};
};

}  // namespace

TEST_F(EngineTest, DoneResultWritesWavAndReportsProgressLines) {
    SynthesisOutcome o = synthesize_speech(request(Family::kitten), cache);
    ASSERT_TRUE(std::holds_alternative<SpeechResult>(o));
    const SpeechResult& r = std::get<SpeechResult>(o);
    EXPECT_EQ(r.duration_ms, 0u);  // 3 samples at 24 kHz
    // Peaks are magnitudes, so -0.25 shows up as 0.25. With so few samples each one is its own
    // peak.
    EXPECT_EQ(r.peaks, (std::vector<float>{0.5f, 0.25f, 0.125f}));
    EXPECT_EQ(event_text(), "{\"event\":\"progress\",\"value\":0.5}\n{\"event\":\"progress\",\"value\":1}\n");
    // The engine added the full stop: the request said "Hello world".
    EXPECT_EQ(fake.text, "Hello world.");
    EXPECT_EQ(fake.audio_frees, 1);
    std::string wav = read_file(dir.path / "out.wav");
    // A 44 byte header and 3 samples of 2 bytes each.
    ASSERT_EQ(wav.size(), 44u + 6u);
    EXPECT_EQ(fs::status(dir.path / "out.wav").permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

TEST_F(EngineTest, GenerationSettingsPerFamily) {
    // The first fields are what the request asks for; those from silence_scale on are what the
    // library must receive.
    struct Case {
        Family family;
        float pause, speed;
        int32_t steps;
        float silence_scale, used_speed;
        int32_t num_steps;
        std::string extra;
    };
    // Speed is held between 0.5 and 2, so 3.0 becomes 2.0 and 0.1 becomes 0.5. A pause of 2
    // doubles silence_scale from 0.2 to 0.4, but for supertonic it stays 0.2 and the pause goes
    // into silence_duration, 0.3 times 2. Only supertonic follows the requested steps, with 5 for
    // zero or less; kokoro and kitten get 5 and pocket gets 2 whatever was asked. The long
    // decimals are floats widened to double.
    const Case cases[] = {
        {Family::kokoro, 2.0f, 3.0f, 9, 0.4f, 2.0f, 5, "{}"},
        {Family::kitten, 2.0f, 0.1f, 9, 0.4f, 0.5f, 5, "{}"},
        {Family::supertonic, 2.0f, 1.25f, 9, 0.2f, 1.25f, 9,
         "{\"lang\":\"en\",\"silence_duration\":0.6000000238418579}"},
        {Family::supertonic, 1.0f, 1.0f, 0, 0.2f, 1.0f, 5,
         "{\"lang\":\"en\",\"silence_duration\":0.30000001192092896}"},
        {Family::supertonic, 1.0f, 1.0f, -3, 0.2f, 1.0f, 5,
         "{\"lang\":\"en\",\"silence_duration\":0.30000001192092896}"},
        {Family::pocket, 2.0f, 1.0f, 10, 0.4f, 1.0f, 2, "{\"max_reference_audio_len\":20.0}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.family));
        Request r = request(c.family);
        r.pause = c.pause;
        r.speed = c.speed;
        r.steps = c.steps;
        ASSERT_TRUE(std::holds_alternative<SpeechResult>(synthesize_speech(r, cache)));
        EXPECT_EQ(fake.gen.silence_scale, c.silence_scale);
        EXPECT_EQ(fake.gen.speed, c.used_speed);
        EXPECT_EQ(fake.gen.sid, 1);
        EXPECT_EQ(fake.gen.num_steps, c.num_steps);
        EXPECT_EQ(fake.extra, c.extra);
        EXPECT_EQ(fake.gen.reference_text, nullptr);
        if (c.family == Family::pocket) {
            EXPECT_EQ(fake.gen.reference_sample_rate, 16000);
            ASSERT_EQ(fake.reference.size(), 3u);
            // The reference went through a 16 bit file: 0.5 times 32767 is 16383.5, stored as
            // 16383.
            EXPECT_EQ(fake.reference[0], 16383.0f / 32767.0f);
        } else {
            EXPECT_EQ(fake.gen.reference_sample_rate, 0);
            EXPECT_TRUE(fake.reference.empty());
        }
    }
}

TEST_F(EngineTest, SupertonicExtraCarriesTheLanguageAsJsonAndNullForInfinitePause) {
    Request r = request(Family::supertonic);
    r.language = "ko\"x";
    // JSON has no infinity, so the duration has to be written as null for the text to stay valid.
    // The quote in the language must be escaped for the same reason.
    r.pause = INFINITY;
    ASSERT_TRUE(std::holds_alternative<SpeechResult>(synthesize_speech(r, cache)));
    EXPECT_EQ(fake.extra, "{\"lang\":\"ko\\\"x\",\"silence_duration\":null}");
}

TEST_F(EngineTest, ModelConfigurationPerFamily) {
    struct Case {
        Family family;
        std::string language, lexicon, lang;
    };
    // Only the exact text "en-gb" selects the British lexicon. The two English codes leave lang
    // empty, while other text is passed on as it is, so "EN-GB" counts as an unknown language and
    // gets the US lexicon.
    const Case kokoro[] = {
        {Family::kokoro, "en-gb", "lexicon-gb-en.txt", ""},
        {Family::kokoro, "en-us", "lexicon-us-en.txt", ""},
        {Family::kokoro, "fr", "lexicon-us-en.txt", "fr"},
        {Family::kokoro, "EN-GB", "lexicon-us-en.txt", "EN-GB"},
    };
    for (const Case& c : kokoro) {
        Request r = request(c.family);
        r.language = c.language;
        ASSERT_TRUE(std::holds_alternative<SpeechResult>(synthesize_speech(r, cache)));
        EXPECT_EQ(fake.kokoro_lexicon, c.lexicon);
        EXPECT_EQ(fake.kokoro_lang, c.lang);
        EXPECT_EQ(fake.kokoro_model, "model.onnx");
        EXPECT_EQ(fake.config.model.kokoro.length_scale, 1.0f);
        EXPECT_EQ(fake.config.model.kitten.model, nullptr);
    }
    ModelConfig pocket;
    // Called directly, so the count of 7 arrives unchanged, whatever number of CPUs the machine
    // has.
    build_model_config(request(Family::pocket), 7, pocket);
    EXPECT_EQ(pocket.config.model.num_threads, 7);
    EXPECT_EQ(pocket.config.model.debug, 0);
    EXPECT_EQ(pocket.config.model.provider, nullptr);
    EXPECT_EQ(pocket.config.max_num_sentences, 1);
    EXPECT_EQ(pocket.config.silence_scale, 0.0f);
    EXPECT_EQ(pocket.config.rule_fsts, nullptr);
    EXPECT_EQ(pocket.config.model.pocket.voice_embedding_cache_capacity, 4);
    EXPECT_STREQ(pocket.config.model.pocket.token_scores_json, "token_scores.json");
    EXPECT_EQ(pocket.config.model.kokoro.model, nullptr);
    EXPECT_EQ(pocket.config.model.supertonic.vocoder, nullptr);

    ModelConfig huge;
    // 2^40 doesn't fit the library's 32 bit field and must stop at the largest value, not wrap
    // around.
    build_model_config(request(Family::kitten), uint64_t{1} << 40, huge);
    EXPECT_EQ(huge.config.model.num_threads, INT32_MAX);
}

TEST_F(EngineTest, CacheKeyDecidesReuse) {
    Request r = request(Family::kokoro);
    // All runs share the fixture's cache, so each count below depends on the runs before it.
    auto run = [&](const Request& q) { return std::holds_alternative<SpeechResult>(synthesize_speech(q, cache)); };
    ASSERT_TRUE(run(r));
    EXPECT_EQ(fake.creates, 1);

    Request same = r;  // nothing of the key changes
    same.speaker = 2;
    same.speed = 1.4f;
    same.pause = 3.0f;
    same.steps = 7;
    same.text = "Other words";
    same.output = (dir.path / "other.wav").string();
    ASSERT_TRUE(run(same));
    EXPECT_EQ(fake.creates, 1);

    Request lang = r;
    lang.language = "en-gb";
    ASSERT_TRUE(run(lang));
    EXPECT_EQ(fake.creates, 2) << "kokoro keys on the language";
    EXPECT_EQ(fake.destroys, 1) << "the old engine is freed first";

    Request st = request(Family::supertonic);
    ASSERT_TRUE(run(st));
    EXPECT_EQ(fake.creates, 3);
    st.language = "fr";
    ASSERT_TRUE(run(st));
    EXPECT_EQ(fake.creates, 3) << "supertonic ignores the language for the key";
    EXPECT_NE(fake.extra.find("\"lang\":\"fr\""), std::string::npos);
    st.model = "other";
    ASSERT_TRUE(run(st));
    EXPECT_EQ(fake.creates, 4);

    // The automatic count, then the same count given outright; a count is
    // another key unless the process may not run more threads than before
    // (a machine with fewer CPUs than the counts).
    int creates = 4;
    // Gives 1 if the change of st.threads from the earlier value needs a new engine, else 0. Keys
    // compare resolved counts: where the automatic choice is 2, going from 2 to 0 changes nothing.
    // It reads st.threads, so that must be set first.
    auto rebuilt = [&](uint64_t before) { return resolve_threads(st.threads) != resolve_threads(before) ? 1 : 0; };
    st.threads = 0;
    creates += rebuilt(2);
    ASSERT_TRUE(run(st));
    EXPECT_EQ(fake.creates, creates);
    EXPECT_EQ(static_cast<uint64_t>(fake.config.model.num_threads), resolve_threads(0));
    st.threads = resolve_threads(0);
    ASSERT_TRUE(run(st));
    EXPECT_EQ(fake.creates, creates);
    // One more than the automatic count. With a single usable CPU this asks for 2, is cut back to
    // 1 and keeps the engine.
    st.threads = resolve_threads(0) + 1;
    creates += rebuilt(0);
    ASSERT_TRUE(run(st));
    EXPECT_EQ(fake.creates, creates);

    release_engine(cache);
    EXPECT_FALSE(cache.has_value());
    // Every engine created has been freed exactly once; releasing the empty cache again must not
    // free anything.
    EXPECT_EQ(fake.destroys, creates);
    release_engine(cache);
    EXPECT_EQ(fake.destroys, creates);
}

TEST_F(EngineTest, FailuresInOrderAndWhatTheyLeaveInTheCache) {
    // Text and reference failures come before the engine is touched.
    Request silent_text = request(Family::pocket);
    // This request has two faults, no speakable text and no reference. Getting noSpeech shows that
    // the text is checked first.
    silent_text.text = " ... \n -- ";
    silent_text.reference = std::nullopt;
    EXPECT_EQ(error_of(silent_text), ErrorCode::noSpeech);
    Request no_ref = request(Family::pocket);
    no_ref.reference = std::nullopt;
    EXPECT_EQ(error_of(no_ref), ErrorCode::request);
    Request bad_ref = request(Family::pocket);
    bad_ref.reference = (dir.path / "missing.wav").string();
    EXPECT_EQ(error_of(bad_ref), ErrorCode::reference);
    EXPECT_EQ(fake.creates, 0);

    // A reference is never opened by the other families.
    Request kitten = request(Family::kitten);
    kitten.reference = (dir.path / "missing.wav").string();
    ASSERT_TRUE(std::holds_alternative<SpeechResult>(synthesize_speech(kitten, cache)));
    ASSERT_TRUE(cache.has_value());
    // Kept to show that the failures below leave this very engine in the cache, not an equal one
    // built anew.
    const SherpaOnnxOfflineTts* held = cache->engine;

    // These are pocket requests while a kitten engine is held. They fail before the keys are
    // compared, so the held engine survives.
    EXPECT_EQ(error_of(silent_text), ErrorCode::noSpeech);
    EXPECT_EQ(error_of(bad_ref), ErrorCode::reference);
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(cache->engine, held);

    Request speaker = kitten;
    // Valid speakers are 0 to 2, so 3 is the first one refused. The single generation counted
    // below is the earlier success: the speaker is checked before the library is asked to speak.
    speaker.speaker = fake.speakers;
    EXPECT_EQ(error_of(speaker), ErrorCode::request);
    speaker.speaker = -1;
    EXPECT_EQ(error_of(speaker), ErrorCode::request);
    EXPECT_EQ(fake.generates, 1);

    fake.generate_null = true;
    EXPECT_EQ(error_of(kitten), ErrorCode::noSpeech);
    fake.generate_null = false;
    fake.generate_throws = true;
    EXPECT_EQ(error_of(kitten), ErrorCode::noSpeech);
    fake.generate_throws = false;

    // Not zero, but so quiet that the result still counts as silence.
    fake.samples = {0.001f, -0.001f, 0.0f};
    EXPECT_EQ(error_of(kitten), ErrorCode::noSpeech);
    fake.samples.clear();
    EXPECT_EQ(error_of(kitten), ErrorCode::noSpeech);
    fake.samples = {0.5f};

    Request unwritable = kitten;
    unwritable.output = (dir.path / "no-such-folder" / "out.wav").string();
    EXPECT_EQ(error_of(unwritable), ErrorCode::output);
    Request nul_path = kitten;
    // The explicit length keeps the NUL and what follows it. Treated as a C string the path would
    // end at "out" and name another file.
    nul_path.output = std::string("out\0.wav", 8);
    EXPECT_EQ(error_of(nul_path), ErrorCode::output);

    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(cache->engine, held);
    EXPECT_EQ(fake.creates, 1);
    // The two generations without audio are the one that returned null and the one that threw.
    EXPECT_EQ(fake.audio_frees, fake.generates - 2) << "every audio given back is freed";

    // Another key: the held engine is freed before the new one fails.
    Request other = kitten;
    other.model = "other.onnx";
    fake.create_fails = true;
    EXPECT_EQ(error_of(other), ErrorCode::model);
    EXPECT_FALSE(cache.has_value());
    EXPECT_EQ(fake.last_destroyed, held);

    fake.create_fails = false;
    // A creation that throws must end like one that returns null: a model error and an empty
    // cache.
    fake.create_throws = true;
    EXPECT_EQ(error_of(other), ErrorCode::model);
    EXPECT_FALSE(cache.has_value());
}

TEST_F(EngineTest, ZeroSampleRateIsAModelFailureAndWritesNothing) {
    // The duration divides by the rate, so zero has to be caught before that. The audio is still
    // freed and the engine stays cached.
    fake.rate = 0;
    fs::path out = dir.path / "out.wav";
    Request r = request(Family::kitten);
    EXPECT_EQ(error_of(r), ErrorCode::model);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(fake.audio_frees, 1);
    EXPECT_TRUE(cache.has_value());
    fake.rate = -8000;
    EXPECT_EQ(error_of(r), ErrorCode::model);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(EngineTest, DurationIsTheIntegerQuotient) {
    fake.rate = 24000;
    // 24023 samples last 1000.96 ms and 23999 last 999.96 ms; both are cut down, not rounded.
    for (auto [count, expected] : {std::pair{24000, 1000u}, std::pair{24023, 1000u}, std::pair{23999, 999u}}) {
        fake.samples.assign(static_cast<size_t>(count), 0.25f);
        SynthesisOutcome o = synthesize_speech(request(Family::kitten), cache);
        ASSERT_TRUE(std::holds_alternative<SpeechResult>(o));
        EXPECT_EQ(std::get<SpeechResult>(o).duration_ms, expected);
        EXPECT_LE(std::get<SpeechResult>(o).peaks.size(), 160u);
    }
}

TEST(ResolveThreads, AutomaticChoiceByProcessorCount) {
    // Half the processors, rounded down and held between 1 and 4: 7 gives 3 and 64 gives 4. Counts
    // of 0 or -1 still give one thread.
    const std::pair<long, uint64_t> cases[] = {{-1, 1}, {0, 1}, {1, 1}, {3, 1},  {4, 2}, {5, 2},
                                               {6, 3},  {7, 3}, {8, 4}, {10, 4}, {64, 4}};
    for (auto [cpus, expected] : cases) EXPECT_EQ(threads_for_processors(cpus), expected) << cpus;
    EXPECT_EQ(resolve_threads(9), std::min<uint64_t>(9, usable_cpus()));
    EXPECT_GE(resolve_threads(0), 1u);
    EXPECT_LE(resolve_threads(0), 4u);
}

TEST(ResolveThreads, NeverMoreThanTheCpusTheProcessMayUse) {
    const uint64_t usable = usable_cpus();
    // The larger two don't fit a signed 32 bit integer, so the limit has to be applied before any
    // narrowing.
    for (uint64_t threads : {uint64_t{100000}, uint64_t{1} << 31, UINT64_MAX})
        EXPECT_EQ(resolve_threads(threads), usable);
    EXPECT_EQ(resolve_threads(1), 1u);

    // Confined to one CPU (taskset, a container), every count is one thread.
    cpu_set_t saved;
    // The affinity outlives this test within the process, so the old mask is saved here and
    // restored at the end. The checks in between are EXPECTs, as an ASSERT would return before the
    // restore.
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    // The allowed CPUs need not start at 0, and confining the thread to one outside the saved mask
    // could be refused.
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(resolve_threads(0), 1u);
    EXPECT_EQ(resolve_threads(4), 1u);
    EXPECT_EQ(resolve_threads(100000), 1u);
    EXPECT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}
