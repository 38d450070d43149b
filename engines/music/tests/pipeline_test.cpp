// The synthesis pipeline: parsing of codes and timesteps, the resolved
// numbers, the job's length and schedule, the task dispatch, whole jobs on a
// small complete model set, and that every failure leaves no module loaded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "loaders.h"
#include "music_models.h"
#include "dit.h"
#include "ops.h"
#include "pipeline.h"
#include "store.h"
#include "synth.h"

// One CPU thread for every network of this program (see held_backend_references).
[[maybe_unused]] static const int kHeld = fixture::held_backend_references();

namespace {

// Enough of an AceSynth for the steps that run no network. synth.meta points at the meta member
// beside it, so pass the object by reference: a copy would still point into the original.
struct FakeSynth {
    DiTMeta meta;
    AceSynth synth{};
    explicit FakeSynth(bool turbo, int patch = 2) {
        meta.cfg.patch_size = patch;
        meta.is_turbo = turbo;
        synth.meta = &meta;
        synth.latent_channels = 64;
        synth.context_channels = 128;
    }
};

AceRequest request() {
    AceRequest r;
    request_init(&r);
    r.caption = "warm pads";
    r.lyrics = "[Instrumental]";
    return r;
}

// Builds "0,1,2" for n = 3 and an empty string for n = 0, which the tests use for "no codes". The
// remainder keeps each value below 64000 however long the list is.
std::string codes_text(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i % 64000);
    return s;
}

struct Resolved {
    int rc_params, rc_T;
    SynthState job;
};

// Runs the resolving steps in their required order, each only after the one before it returned 0.
// After a refused length the schedule is not built, but T and S can still be read from the copied
// job.
Resolved resolve(const FakeSynth& f, const AceRequest& r) {
    Resolved out{};
    SynthState* job = synth_job_create(&f.synth, &r, 1);
    // Set by hand because no task dispatch runs here. It follows the text, not the parsed codes,
    // so text without one valid code still asks for a source.
    job->use_source_context = !r.audio_codes.empty();
    out.rc_params = ops_resolve_params(&f.synth, &r, 1, *job);
    out.rc_T = out.rc_params == 0 ? ops_resolve_T(&f.synth, *job) : -1;
    if (out.rc_T == 0) ops_build_schedule(&f.synth, *job);
    // The state is copied out before the job is freed, so the result does not depend on the job's
    // lifetime.
    out.job = *job;
    ace_synth_job_free(job);
    return out;
}

}  // namespace

// Any run of commas and spaces separates codes. Parsing ends at the first piece that is not a
// whole int32 and keeps what came before: "1,2x,3" gives only 1, and 2147483648, one past the
// largest int32, also drops the 1 after it.
TEST(Pipeline, AudioCodeParsing) {
    struct Case {
        const char* text;
        std::vector<int32_t> codes;
    } cases[] = {
        {"", {}},
        {"1,2,3", {1, 2, 3}},
        {"1, 2,,3   4", {1, 2, 3, 4}},
        {",, 5", {5}},
        {"-5,7", {-5, 7}},
        {"1,2,word,3", {1, 2}},
        {"1,2x,3", {1}},
        {"2147483647,2147483648,1", {2147483647}},
        {"-2147483648", {INT32_MIN}},
        {"7,", {7}},
        {"-", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(synth_parse_codes(c.text), c.codes) << '"' << c.text << '"';
}

// Stops at the first piece that is not a plain finite decimal number. strtof alone would accept
// nan, inf and hexadecimal, and would read the 1 of "1e"; here none of these gives a value, not
// even the leading 0 of "0x1p0".
TEST(Pipeline, TimestepParsing) {
    struct Case {
        const char* text;
        std::vector<float> values;
    } cases[] = {
        {"1, 0.75, 0.5, 0.25, 0", {1, 0.75f, 0.5f, 0.25f, 0}},
        {".5 5. 1e-1,2E+0", {0.5f, 5, 0.1f, 2}},
        {"+1 -0.5", {1, -0.5f}},
        {"1 nan 0", {1}},
        {"1 inf", {1}},
        {"0.5 1e", {0.5f}},
        {"0x1p0", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(synth_parse_timesteps(c.text), c.values) << '"' << c.text << '"';
}

// Lengths are in frames, 25 a second or 5 per code, rounded up to the patch of 2; S is T / 2. So
// 30 s gives 750 and 375, and 97 codes give 485, rounded to 486 and 243. The limit is 15000
// frames, and a length too large for an int32 is held at INT32_MAX.
TEST(Pipeline, ResolvedNumbersAndLength) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // rc is the expected result of the length step, and T and S are compared even when it is -1.
    // Zero, negative or NaN numbers stand for "not given": a turbo model then takes 8 steps and
    // shift 3, a base model 50 steps and shift 1, both with guidance 1.
    struct Case {
        const char* what;
        bool turbo;
        float duration;
        int codes;
        int steps;
        float guidance, shift;
        int rc, T, S, want_steps;
        float want_guidance, want_shift, want_duration;
    } cases[] = {
        {"duration 0, no codes: 30 s", true, 0, 0, 0, 0, 0, 0, 750, 375, 8, 1, 3, 30},
        {"97 codes round up to the patch", true, 0, 97, 8, 0, 0, 0, 486, 243, 8, 1, 3, 30},
        {"3,000 codes: 600 s pass", true, 0, 3000, 8, 0, 0, 0, 15000, 7500, 8, 1, 3, 30},
        {"3,001 codes are too long", true, 0, 3001, 8, 0, 0, -1, 15006, 7503, 8, 1, 3, 30},
        {"base model defaults", false, 10, 0, 0, -2, -1, 0, 250, 125, 50, 1, 1, 10},
        {"steps clamp to 100", false, 10, 0, 500, 7, 2, 0, 250, 125, 100, 7, 2, 10},
        {"an infinite duration is too long, not undefined", true, inf, 0, 8, 0, 0, -1, INT32_MAX, INT32_MAX / 2, 8, 1,
         3, 30},
        {"a huge duration is too long", true, 1e30f, 0, 8, 0, 0, -1, INT32_MAX, INT32_MAX / 2, 8, 1, 3, 30},
        {"NaN numbers count as not given", true, nan, 0, 8, nan, nan, 0, 750, 375, 8, 1, 3, 30},
    };
    for (const Case& c : cases) {
        FakeSynth f(c.turbo);
        AceRequest r = request();
        r.duration = c.duration;
        r.audio_codes = codes_text(c.codes);
        r.inference_steps = c.steps;
        r.guidance_scale = c.guidance;
        r.shift = c.shift;
        testing::internal::CaptureStderr();
        Resolved got = resolve(f, r);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got.rc_T, c.rc) << c.what;
        EXPECT_EQ(got.job.T, c.T) << c.what;
        EXPECT_EQ(got.job.S, c.S) << c.what;
        EXPECT_EQ(got.job.steps, c.want_steps) << c.what;
        EXPECT_EQ(got.job.guidance_scale, c.want_guidance) << c.what;
        EXPECT_EQ(got.job.shift, c.want_shift) << c.what;
        // duration_s is compared only where the length was accepted. It stays at 30 even when
        // codes decide the length, as with 3,000 codes, which last 600 s.
        if (c.rc == 0) {
            EXPECT_EQ(got.job.duration_s, c.want_duration) << c.what;
        }
        EXPECT_EQ(got.job.has_codes, c.codes > 0) << c.what;
        if (c.rc != 0) {
            EXPECT_NE(log.find("[Resolve-T] ERROR: T=" + std::to_string(c.T) +
                               " exceeds silence_latent max 15000, skipping\n"),
                      std::string::npos)
                << log;
        }
        // The message has 500 written into it, so another row above 100 steps would need its own
        // text here.
        if (c.steps > 100) {
            EXPECT_NE(log.find("[Resolve-Params] WARNING: inference_steps 500 clamped to 100\n"), std::string::npos);
        }
    }
}

TEST(Pipeline, EveryParsedCodeIsKept) {
    // The language model samples codes up to 65,534 and the parser takes any
    // int32: all of them decode, so none fails the job.
    FakeSynth f(true);
    // T is 5 frames per code, rounded up to an even number: three codes give 15, then 16; one
    // gives 5, then 6; two give 10 as they are.
    struct Case {
        const char* text;
        std::vector<int32_t> codes;
        int T;
    } cases[] = {
        {"1,-5,7", {1, -5, 7}, 16},
        {"64000", {64000}, 6},
        {"65534,63999", {65534, 63999}, 10},
        {"2,2147483647", {2, 2147483647}, 10},
    };
    for (const Case& c : cases) {
        AceRequest r = request();
        r.audio_codes = c.text;
        testing::internal::CaptureStderr();
        Resolved got = resolve(f, r);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got.rc_params, 0) << c.text << "\n" << log;
        EXPECT_EQ(got.rc_T, 0) << c.text << "\n" << log;
        EXPECT_EQ(got.job.codes[0], c.codes) << c.text;
        EXPECT_EQ(got.job.T, c.T) << c.text;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    }
    AceRequest r = request();
    r.audio_codes = "word";  // codes were asked for but none parse
    testing::internal::CaptureStderr();
    Resolved got = resolve(f, r);
    const std::string log = testing::internal::GetCapturedStderr();
    // The text is not empty, so resolve asks for a source, yet the parser returns no codes. The
    // job must fail instead of falling back to the default duration.
    EXPECT_EQ(got.rc_T, -1);
    EXPECT_NE(log.find("[Resolve-T] FATAL: use_source_context but no cover_latents and no audio_codes\n"),
              std::string::npos);
}

// An entry is shift * t / (1 + (shift - 1) * t) with t = 1 - i / steps. For 8 steps and shift 3
// the second is 2.625 / 2.75 = 0.954545 and the third 2.25 / 2.5 = 0.9; shift 1 leaves t as it is.
// Custom values must fall strictly and not exceed 1, or this formula is used instead.
TEST(Pipeline, Schedules) {
    struct Case {
        const char* what;
        const char* custom;
        float shift;
        int steps;
        std::vector<float> head;  // the first entries
        int want_steps;
        const char* line;
    } cases[] = {
        {"turbo defaults", "", 0, 0, {1.0f, 0.95454545f, 0.9f}, 8, nullptr},
        {"linear with shift 1", "", 1, 4, {1, 0.75f, 0.5f, 0.25f}, 4, nullptr},
        {"custom",
         "1, 0.75, 0.5, 0.25, 0",
         0,
         8,
         {1, 0.75f, 0.5f, 0.25f},
         4,
         "[Build-Schedule] Custom timesteps: 4 steps\n"},
        {"one value falls back",
         "0.5",
         1,
         4,
         {1, 0.75f},
         4,
         "[Build-Schedule] WARN: custom_timesteps needs >= 2 values, falling back to shift\n"},
        {"rising values fall back", "0.2 0.8 0", 1, 4, {1, 0.75f}, 4, "falling back to shift\n"},
        {"values past 1 fall back", "1.5 0.5 0", 1, 4, {1, 0.75f}, 4, "falling back to shift\n"},
        {"repeated values fall back", "1 0.5 0.5 0", 1, 4, {1, 0.75f}, 4, "falling back to shift\n"},
    };
    for (const Case& c : cases) {
        FakeSynth f(true);
        AceRequest r = request();
        r.custom_timesteps = c.custom;
        r.shift = c.shift;
        r.inference_steps = c.steps;
        testing::internal::CaptureStderr();
        Resolved got = resolve(f, r);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(got.rc_T, 0) << c.what;
        EXPECT_EQ(got.job.steps, c.want_steps) << c.what;
        // The closing 0 is not stored, so five custom values make four steps, whatever step count
        // was requested. Stopping on a wrong size also protects the indexing below.
        ASSERT_EQ(got.job.schedule.size(), (size_t)c.want_steps) << c.what;
        for (size_t i = 0; i < c.head.size(); ++i)
            EXPECT_FLOAT_EQ(got.job.schedule[i], c.head[i]) << c.what << " " << i;
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
        }
    }
    // More than 101 values would escape the step bound.
    std::string many;
    // Writes 102 values falling evenly from 1 to 0, valid in every respect but their number. 101
    // values would make 100 steps, the same limit that inference_steps has.
    for (int i = 0; i <= 101; ++i) many += std::to_string(1.0 - i / 101.0) + " ";
    FakeSynth f(true);
    AceRequest r = request();
    r.custom_timesteps = many;
    Resolved got = resolve(f, r);
    EXPECT_EQ(got.job.steps, 8);
}

namespace {

struct ModelSet {
    std::string dir = fixture::make_temp_dir("pipeline");
    std::string text, dit, vae;
    ModelSet() {
        // EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(fixture::write_music_models(dir));
        text = dir + "/" + fixture::kTextEncoderFile;
        dit = dir + "/" + fixture::kDitFile;
        vae = dir + "/" + fixture::kVaeFile;
    }
    ~ModelSet() {
        // The files go first, since a directory can be removed only once it is empty.
        for (const char* f : {fixture::kLmFile, fixture::kDitFile, fixture::kTextEncoderFile, fixture::kVaeFile})
            std::remove((dir + "/" + f).c_str());
        std::remove(dir.c_str());
    }
};

// The model set is written on first use and shared by all tests here; its destructor deletes it
// when the process ends.
const ModelSet& models() {
    static ModelSet m;
    return m;
}

// Owns one store and one synth for a test. The text member keeps its own copy of the path, because
// the parameters take a raw pointer and the caller may pass a temporary; the other two paths live
// in the static model set.
struct Synth {
    ModelStore* store = store_create(STRICT, engine_store_table());
    AceSynth* synth = nullptr;
    std::string text;
    explicit Synth(const std::string& text_path = models().text) : text(text_path) {
        AceSynthParams p;
        ace_synth_default_params(&p);
        p.text_encoder_path = text.c_str();
        p.dit_path = models().dit.c_str();
        p.vae_path = models().vae.c_str();
        // Small tiles, so that even a job of 100 frames is decoded in several pieces.
        p.vae_chunk = 64;
        p.vae_overlap = 8;
        synth = ace_synth_load(store, &p);
    }
    ~Synth() {
        // The synth was loaded from the store, so it is freed before it.
        ace_synth_free(synth);
        store_free(store);
    }
};

// A global because these tests pass no user data to the callback; a test that reads it must set it
// to 0 first.
int g_ticks = 0;
bool count_tick(void*) {
    ++g_ticks;
    return false;
}
// Returning true asks the job to stop, so this cancels at the first call.
bool cancel_tick(void*) {
    return true;
}

}  // namespace

TEST(Pipeline, WholeJobFromCodesToAudio) {
    Synth s;
    ASSERT_NE(s.synth, nullptr);
    AceRequest r = request();
    r.audio_codes =
        "5, 600, 65534, 63999, 64000, -1";  // codes past the codebook's 64,000 and a negative one decode too
    r.inference_steps = 3;
    r.seed = 42;
    g_ticks = 0;
    AceSynthJob* job =
        ace_synth_job_run_dit(s.synth, &r, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 1, count_tick, nullptr);
    ASSERT_NE(job, nullptr);
    // The finished job keeps its latents but no module: the count must be 0 while the job is still
    // alive.
    EXPECT_EQ(store_gpu_module_count(s.store), 0);
    EXPECT_EQ(g_ticks, 3) << "one call per step";
    int frames = 0;
    const float* lat = ace_synth_job_get_latent(job, 0, &frames);
    // Six codes of 5 frames each, already a multiple of the patch.
    EXPECT_EQ(frames, 30);
    for (int i = 0; i < frames * 64; ++i) ASSERT_TRUE(std::isfinite(lat[i]));
    // Copied because lat points into the job, which is freed before the comparison with the second
    // run.
    const std::vector<float> first(lat, lat + frames * 64);

    AceAudio audio{nullptr, 0, 0};
    ASSERT_EQ(ace_synth_job_run_vae(s.synth, job, &audio, nullptr, nullptr), 0);
    EXPECT_EQ(audio.sample_rate, 48000);
    // Each latent frame becomes 1920 samples: 30 x 1920 = 57600, or 1.2 s at 48000 Hz.
    EXPECT_EQ(audio.n_samples, frames * 1920);
    ace_audio_free(&audio);
    ace_synth_job_free(job);
    EXPECT_EQ(store_gpu_module_count(s.store), 0);

    // The same job with the latents scaled and shifted: exactly one multiply-add per value.
    r.latent_rescale = 2.0f;
    r.latent_shift = 0.5f;
    job = ace_synth_job_run_dit(s.synth, &r, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 1, nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    lat = ace_synth_job_get_latent(job, 0, &frames);
    // Compared for exact equality, which also needs the second run to repeat the first one's
    // latents bit for bit from the same seed. A latent of 0.25, for example, must become 0.25 x 2
    // + 0.5 = 1.
    for (int i = 0; i < frames * 64; ++i) ASSERT_EQ(lat[i], std::fmaf(first[(size_t)i], 2.0f, 0.5f)) << i;
    ace_synth_job_free(job);
}

TEST(Pipeline, FailuresAnswerTheirLineAndLeaveNothingLoaded) {
    const std::string missing_text = models().dir + "/absent-text.gguf";
    // Task names are matched exactly, so "Text2Music" is unknown. The 601 s row gives 601 x 25 =
    // 15025 frames, rounded up to 15026 and so past the limit. Rows without a line are checked
    // only for the null job and the empty store, and for silence when the batch is out of range.
    struct Case {
        const char* what;
        bool missing_text_encoder;
        const char* task;
        const char* codes;
        float duration;
        int batch;
        AceProgressFn progress;
        const char* line;  // null: no message at all
    } cases[] = {
        {"batch 0", false, "text2music", "", 0, 0, nullptr, nullptr},
        {"batch 10", false, "text2music", "", 0, 10, nullptr, nullptr},
        {"unknown task", false, "Text2Music", "", 0, 1, nullptr, "[Synth-Run] ERROR: unknown task_type 'Text2Music'\n"},
        {"empty task", false, "", "", 0, 1, nullptr, "[Synth-Run] ERROR: unknown task_type ''\n"},
        {"source task without a source", false, "cover", "", 0, 1, nullptr,
         "[Synth-Run] ERROR: task 'cover' requires source audio or latents\n"},
        {"too long", false, "text2music", "", 601, 1, nullptr,
         "[Resolve-T] ERROR: T=15026 exceeds silence_latent max 15000, skipping\n"},
        {"no text encoder", true, "text2music", "", 2, 1, nullptr, "[Encode-Text] FATAL: store_bpe failed\n"},
        {"cancelled", false, "text2music", "1,2", 0, 1, cancel_tick, nullptr},
    };
    for (const Case& c : cases) {
        Synth s(c.missing_text_encoder ? missing_text : models().text);
        // A missing text encoder does not fail the load; its error appears only when the job
        // encodes its text.
        ASSERT_NE(s.synth, nullptr);
        // Ten real requests, so that the batch of 10 is refused for its count and not for reading
        // past the array.
        std::vector<AceRequest> reqs(10, request());
        for (AceRequest& r : reqs) {
            r.task_type = c.task;
            r.audio_codes = c.codes;
            r.duration = c.duration;
            r.inference_steps = 2;
        }
        testing::internal::CaptureStderr();
        AceSynthJob* job = ace_synth_job_run_dit(s.synth, reqs.data(), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                                 c.batch, c.progress, nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(job, nullptr) << c.what;
        if (c.batch < 1 || c.batch > 9) {
            EXPECT_EQ(log, "") << c.what;
        }
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
        }
        // Matters most for the cancelled row, which stops after the networks have begun to run.
        EXPECT_EQ(store_gpu_module_count(s.store), 0) << c.what;
    }
}

TEST(Pipeline, AudioStageFailsWhenAnItemFails) {
    Synth s;
    AceRequest r = request();
    r.audio_codes = codes_text(20);  // 100 frames: several tiles of 64
    r.inference_steps = 1;
    AceSynthJob* job =
        ace_synth_job_run_dit(s.synth, &r, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 1, nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    AceAudio audio{nullptr, 0, 0};
    EXPECT_EQ(ace_synth_job_run_vae(s.synth, job, &audio, cancel_tick, nullptr), -1) << "a cancelled decode";
    EXPECT_EQ(ace_synth_job_run_vae(nullptr, job, &audio, nullptr, nullptr), -1);
    // The same job decodes fully after a cancelled attempt and a call without a synth, so a failed
    // decode must not use up or alter its latents.
    EXPECT_EQ(ace_synth_job_run_vae(s.synth, job, &audio, nullptr, nullptr), 0) << "the job stays usable";
    EXPECT_EQ(audio.n_samples, 100 * 1920);
    ace_audio_free(&audio);
    // An item too long to decode fails alone, and the stage with it.
    const int32_t T = job->T;
    // The smallest T whose sample count no longer fits an int32: 2147483647 / 1920 is 1118481, and
    // 1118482 x 1920 = 2147485440.
    job->T = INT32_MAX / 1920 + 1;
    EXPECT_EQ(ace_synth_job_run_vae(s.synth, job, &audio, nullptr, nullptr), -1);
    EXPECT_EQ(audio.samples, nullptr);
    // Restores the length that matches the latents the job really holds before the job is freed.
    job->T = T;
    ace_synth_job_free(job);
    EXPECT_EQ(store_gpu_module_count(s.store), 0);
}
