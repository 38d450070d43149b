// The source-audio tasks: the FSQ quantiser, track names, padding and region
// arithmetic on a bare handle, and whole jobs from source latents on a small
// complete model set.
#include "tasks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "music_models.h"
#include "pipeline.h"
#include "store.h"
#include "synth.h"

[[maybe_unused]] static const int kHeld = fixture::held_backend_references();

namespace {

constexpr int A = 64;

struct FakeSynth {
    DiTMeta meta;
    AceSynth synth{};
    FakeSynth() {
        meta.cfg.patch_size = 2;
        meta.is_turbo = true;
        meta.silence_latent.resize(15000 * A);
        for (size_t i = 0; i < meta.silence_latent.size(); ++i) meta.silence_latent[i] = -1.0f - float(i / A);
        synth.meta = &meta;
        synth.latent_channels = 64;
        synth.context_channels = 128;
    }
};

AceRequest request(const char* task) {
    AceRequest r;
    request_init(&r);
    r.caption = "warm pads";
    r.lyrics = "[Instrumental]";
    r.task_type = task;
    return r;
}

std::vector<float> source_latents(int frames) {
    std::vector<float> v((size_t)frames * A);
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(i / A) + 0.5f;  // frame index, apart from silence
    return v;
}

}  // namespace

TEST(Tasks, FsqQuantiserRoundTripsCodesAndSplitsAtDigitBoundaries) {
    for (int32_t code : {0, 1, 7, 8, 63, 64, 511, 512, 2559, 2560, 12799, 12800, 12345, 63999}) {
        float v[FSQ_DIGITS], z[FSQ_DIGITS];
        fsq_code_values(code, v);
        for (int k = 0; k < FSQ_DIGITS; ++k) z[k] = std::atanh(v[k]);  // ±1 gives ±infinity
        EXPECT_EQ(fsq_quantize(z), code);
    }
    // Digit d of a level-L place ends where (v + 1)(L − 1)/2 reaches d + 0.5.
    struct Case {
        int place;
        int level;
        int digit;  // below the boundary; digit + 1 above it
        int weight;
    } cases[] = {{0, 8, 0, 1}, {0, 8, 6, 1}, {2, 8, 3, 64}, {3, 5, 0, 512}, {5, 5, 3, 12800}};
    for (const Case& c : cases) {
        const double boundary = 2.0 * (c.digit + 0.5) / (c.level - 1) - 1.0;
        for (int side : {-1, 1}) {
            float z[FSQ_DIGITS];
            for (int k = 0; k < FSQ_DIGITS; ++k) z[k] = -std::numeric_limits<float>::infinity();  // digits 0
            z[c.place] = float(std::atanh(boundary + side * 1e-4));
            EXPECT_EQ(fsq_quantize(z), (c.digit + (side > 0)) * c.weight) << c.place << " " << c.digit << " " << side;
        }
    }
    float nan[FSQ_DIGITS];
    for (float& x : nan) x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(fsq_quantize(nan), 0);
}

TEST(Tasks, TrackNamesAreUpperCasedAndCheckedPartByPart) {
    const struct {
        const char* track;
        const char* label;
        const char* upper;
        std::vector<std::string> warned;
    } cases[] = {
        {"bass | drums", "Lego", "BASS | DRUMS", {}},
        {"Bass", "Extract", "BASS", {"[Extract] WARNING: 'Bass' is not a standard track name\n"}},
        {"backing_vocals | kazoo | fx", "Complete", "BACKING_VOCALS | KAZOO | FX",
         {"[Complete] WARNING: 'kazoo' is not a standard track name\n"}},
        {"bass|drums", "Lego", "BASS|DRUMS", {"'bass|drums' is not"}},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(prepare_track(c.track, c.label), c.upper);
        const std::string log = testing::internal::GetCapturedStderr();
        for (const std::string& w : c.warned) EXPECT_NE(log.find(w), std::string::npos) << c.track << "\n" << log;
        if (c.warned.empty()) {
            EXPECT_EQ(log, "") << c.track;
        }
    }
}

// Padding of a 10 s source (250 latent frames) and the region placed on the
// padded canvas.
TEST(Tasks, PaddingAndRegionOnTheCanvas) {
    FakeSynth f;
    const std::vector<float> src = source_latents(250);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* label;
        float s0, s1;
        int left, right;  // pad frames; -1: refused
        float start, end; // region seconds; end <= start: refused
        const char* line;
    } cases[] = {
        {"before the source", -5, -1, 125, 0, 0, 5, "[Region] 0.0s..5.0s (canvas=15.0s)\n"},
        {"past the end", 8, 14, 0, 100, 8, 14, "[Region] 8.0s..14.0s (canvas=14.0s)\n"},
        {"to the source's end", 4, -1, 0, 0, 4, 10, "[Region] 4.0s..10.0s (canvas=10.0s)\n"},
        {"empty region", 4, 4, 0, 0, 4, 4, "[Region] ERROR: end (4.0) <= start (4.0)\n"},
        {"half a frame rounds up", -0.3f, 5, 8, 0, 0, 5.3f, "[Outpaint] latent pad left=0.3s (8) right=0.0s (0)"},
        {"inside", 2.5f, 10, 0, 0, 2.5f, 10, "[Region] 2.5s..10.0s (canvas=10.0s)\n"},
        {"canvas over 600 s", -591, 2, -1, 0, 0, 0, "[Outpaint] ERROR: canvas of 601.0s exceeds 600s\n"},
        {"far end", 0, 1e9f, -1, 0, 0, 0, "[Outpaint] ERROR: canvas of"},
        {"no start", -inf, 2, -1, 0, 0, 0, "[Outpaint] ERROR: canvas of"},
    };
    for (const Case& c : cases) {
        AceRequest r = request("repaint");
        r.repainting_start = c.s0;
        r.repainting_end = c.s1;
        SynthState* job = synth_job_create(&f.synth, &r, 1);
        const float* audio = nullptr;
        const float* lat = nullptr;
        int32_t na = 0, nl = 0;
        testing::internal::CaptureStderr();
        const int rc = apply_outpainting_padding(&f.synth, nullptr, 0, src.data(), 250, *job, &audio, &na, &lat, &nl,
                                                 c.s0, c.s1);
        int rc_region = -1;
        if (rc == 0) {
            ASSERT_EQ(ops_encode_src(&f.synth, nullptr, 0, lat, nl, *job), 0);
            rc_region = ops_place_region(*job, 10.0f);
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.label << "\n" << log;
        if (c.left < 0) {
            EXPECT_EQ(rc, -1) << c.label;
            EXPECT_TRUE(job->padded_latents.empty()) << c.label;
            ace_synth_job_free(job);
            continue;
        }
        ASSERT_EQ(rc, 0) << c.label;
        ASSERT_EQ(nl, c.left + 250 + c.right) << c.label;
        EXPECT_EQ(lat == src.data(), c.left == 0 && c.right == 0) << c.label;
        for (int i = 0; i < nl; ++i) {
            const float want = i < c.left ? -1.0f - float(i) : i < c.left + 250 ? float(i - c.left) + 0.5f
                                                                                 : -1.0f - float(i - c.left - 250);
            ASSERT_EQ(lat[(size_t)i * A + 7], want) << c.label << " frame " << i;
        }
        EXPECT_FLOAT_EQ(job->pad_left_s, c.s0 < 0 ? -c.s0 : 0.0f) << c.label;
        EXPECT_EQ(rc_region == 0, c.end > c.start) << c.label;
        EXPECT_FLOAT_EQ(job->region_start_s, c.start) << c.label;
        EXPECT_FLOAT_EQ(job->region_end_s, c.end) << c.label;
        ace_synth_job_free(job);
    }

    // Audio: silent frames around a copy of the source.
    AceRequest r = request("repaint");
    SynthState* job = synth_job_create(&f.synth, &r, 1);
    std::vector<float> audio(48000 * 2, 0.25f);
    const float* out = nullptr;
    const float* lat = nullptr;
    int32_t na = 0, nl = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(apply_outpainting_padding(&f.synth, audio.data(), 48000, nullptr, 0, *job, &out, &na, &lat, &nl, -0.5f,
                                        1.25f),
              0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[Outpaint] audio pad left=0.5s right=0.2s total=1.8s\n"),
              std::string::npos);
    ASSERT_EQ(na, 24000 + 48000 + 12000);
    EXPECT_EQ(out, job->padded_audio.data());
    EXPECT_EQ(out[2 * 23999 + 1], 0.0f);
    EXPECT_EQ(out[2 * 24000], 0.25f);
    EXPECT_EQ(out[2 * 71999 + 1], 0.25f);
    EXPECT_EQ(out[2 * 72000], 0.0f);
    ace_synth_job_free(job);
}

TEST(Tasks, EveryTaskNeedsASourceOfAtLeastOneFrame) {
    FakeSynth f;
    const std::vector<float> one = source_latents(1);
    const struct {
        const char* task;
        const char* line;
    } cases[] = {
        {"cover", "[Synth-Run] ERROR: task 'cover' requires source audio or latents\n"},
        {"cover-nofsq", "[Synth-Run] ERROR: task 'cover-nofsq' requires source audio or latents\n"},
        {"repaint", "[Synth-Run] ERROR: task 'repaint' requires source audio or src_latents\n"},
        {"lego", "[Synth-Run] ERROR: task 'lego' requires source audio or src_latents\n"},
        {"extract", "[Synth-Run] ERROR: task 'extract' requires source audio or latents\n"},
        {"complete", "[Synth-Run] ERROR: task 'complete' requires source audio or latents\n"},
    };
    for (const auto& c : cases) {
        const AceRequest r = request(c.task);
        for (auto [audio_frames, latent_frames] : {std::pair{0, 0}, std::pair{-3, 0}, std::pair{0, -1}}) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(ace_synth_job_run_dit(&f.synth, &r, one.data(), audio_frames, one.data(), latent_frames, nullptr,
                                            0, nullptr, 0, 1, nullptr, nullptr),
                      nullptr);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.task;
        }
    }
}

namespace {

struct ModelSet {
    std::string dir = fixture::make_temp_dir("tasks");
    ModelSet() { EXPECT_TRUE(fixture::write_music_models(dir)); }
};

const ModelSet& models() {
    static ModelSet m;
    return m;
}

struct Synth {
    ModelStore* store = store_create(STRICT);
    AceSynth* synth = nullptr;
    std::string text = models().dir + "/" + fixture::kTextEncoderFile, dit = models().dir + "/" + fixture::kDitFile,
                vae = models().dir + "/" + fixture::kVaeFile;
    Synth() {
        AceSynthParams p;
        ace_synth_default_params(&p);
        p.text_encoder_path = text.c_str();
        p.dit_path = dit.c_str();
        p.vae_path = vae.c_str();
        p.vae_chunk = 64;
        p.vae_overlap = 8;
        synth = ace_synth_load(store, &p);
    }
    ~Synth() {
        ace_synth_free(synth);
        store_free(store);
    }
};

}  // namespace

// Whole jobs from source latents: what each task logs, its region in frames,
// and for the region tasks the source kept outside the region after decoding.
TEST(Tasks, JobsFromSourceLatents) {
    Synth s;
    ASSERT_NE(s.synth, nullptr);
    struct Case {
        const char* task;
        int frames;
        float start, end, cover_strength;
        const char* track;
        std::vector<std::string> lines;
        int region_start, region_end;  // frames kept from the source outside; equal: no splice
    } cases[] = {
        {"repaint", 300, 2.5f, 10.0f, 1.0f, "", {"[Build-Context] Latent frames: [62, 250) / 300\n", "[Region] 2.5s..10.0s"},
         62, 250},
        {"repaint", 100, -1.0f, -1.0f, 1.0f, "",
         {"[Outpaint] latent pad left=1.0s (25) right=0.0s (0) total=5.0s\n", "[Region] 0.0s..1.0s (canvas=5.0s)\n",
          "[Build-Context] Latent frames: [0, 25) / 126\n"},
         0, 25},
        {"lego", 40, 0.0f, -1.0f, 1.0f, "bass | drums",
         {"[Synth-Run] task=lego\n", "[Synth-Run] WARNING: lego requires base model, turbo output incoherent\n"}, 0, 0},
        {"lego", 40, 0.4f, 1.2f, 1.0f, "guitar", {"[Region] 0.4s..1.2s (canvas=1.6s)\n"}, 10, 30},
        {"cover", 12, 0.0f, -1.0f, 0.5f, "",
         {"[Tok] Tokenized: 12 frames -> 3 codes (0.6s @ 5Hz)\n", "[FSQ-Roundtrip] 12->3->12 frames",
          "[Context-Silence] audio_cover_strength=0.50 -> switch at step 4/8\n"},
         0, 0},
        {"cover-nofsq", 12, 0.0f, -1.0f, 1.0f, "", {"[Encode-Src] Latents in: T_cover=12 (0.48s), VAE encode skipped\n"},
         0, 0},
        {"extract", 20, 0.0f, -1.0f, 1.0f, "Vocals",
         {"[Synth-Run] task=extract\n", "[Extract] WARNING: 'Vocals' is not a standard track name\n"}, 0, 0},
        {"complete", 20, 0.0f, -1.0f, 1.0f, "", {"[Synth-Run] task=complete\n"}, 0, 0},
    };
    for (const Case& c : cases) {
        AceRequest r = request(c.task);
        r.inference_steps = 8;
        r.repainting_start = c.start;
        r.repainting_end = c.end;
        r.audio_cover_strength = c.cover_strength;
        r.track = c.track;
        const std::vector<float> src = source_latents(c.frames);
        testing::internal::CaptureStderr();
        AceSynthJob* job = ace_synth_job_run_dit(s.synth, &r, nullptr, 0, src.data(), c.frames, nullptr, 0, nullptr, 0,
                                                 1, nullptr, nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_NE(job, nullptr) << c.task << "\n" << log;
        for (const std::string& l : c.lines) EXPECT_NE(log.find(l), std::string::npos) << c.task << ": " << l << "\n" << log;
        EXPECT_EQ(store_gpu_module_count(s.store), 0) << c.task;
        if (std::string(c.task) == "cover") {
            ASSERT_EQ(job->src_latents_orig, src);
            EXPECT_NE(job->src_latents, src) << "the context is the round trip";
        }
        AceAudio audio{nullptr, 0, 0};
        testing::internal::CaptureStderr();
        ASSERT_EQ(ace_synth_job_run_vae(s.synth, job, &audio, nullptr, nullptr), 0);
        testing::internal::GetCapturedStderr();
        int frames = 0;
        const float* lat = ace_synth_job_get_latent(job, 0, &frames);
        EXPECT_EQ(audio.n_samples, frames * 1920);
        if (c.region_end > c.region_start) {
            for (int i = 0; i < frames && i < job->src_frames; ++i) {
                const bool kept = i < c.region_start || i >= c.region_end;
                const float* srow = job->src_latents.data() + (size_t)i * A;
                EXPECT_EQ(kept, std::equal(srow, srow + A, lat + (size_t)i * A)) << c.task << " frame " << i;
            }
        }
        ace_audio_free(&audio);
        ace_synth_job_free(job);
    }

    // An empty region ends the job.
    AceRequest r = request("repaint");
    r.repainting_start = 0.4f;
    r.repainting_end = 0.4f;
    const std::vector<float> src = source_latents(20);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ace_synth_job_run_dit(s.synth, &r, nullptr, 0, src.data(), 20, nullptr, 0, nullptr, 0, 1, nullptr, nullptr),
              nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[Region] ERROR: end (0.4) <= start (0.4)\n"),
              std::string::npos);
    EXPECT_EQ(store_gpu_module_count(s.store), 0);
}

// Source audio goes through the VAE encoder of the model set; padding for a
// region before the source is silence in the audio, and a source too short
// for one latent frame ends the job.
TEST(Tasks, JobsFromSourceAudio) {
    Synth s;
    ASSERT_NE(s.synth, nullptr);
    std::vector<float> audio = fixture::random_floats(48000 * 2, 3, 0.5f);
    AceRequest r = request("repaint");
    r.inference_steps = 2;
    r.repainting_start = -0.5f;
    r.repainting_end = 0.5f;
    testing::internal::CaptureStderr();
    AceSynthJob* job = ace_synth_job_run_dit(s.synth, &r, audio.data(), 48000, nullptr, 0, nullptr, 0, nullptr, 0, 1,
                                             nullptr, nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(job, nullptr) << log;
    EXPECT_NE(log.find("[Outpaint] audio pad left=0.5s right=0.0s total=1.5s\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[Encode-Src] Encoded: T_cover=37 (1.48s), "), std::string::npos) << log;
    EXPECT_NE(log.find("[Region] 0.0s..1.0s (canvas=1.5s)\n"), std::string::npos) << log;
    EXPECT_EQ(job->padded_audio.size(), size_t(72000 * 2));
    EXPECT_EQ(store_gpu_module_count(s.store), 0);
    AceAudio out{nullptr, 0, 0};
    testing::internal::CaptureStderr();
    ASSERT_EQ(ace_synth_job_run_vae(s.synth, job, &out, nullptr, nullptr), 0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[WAV-Splice Batch0] hard splice samples [0, 48000)"), std::string::npos) << log;
    // After the region the decoded audio is the padded source itself.
    const int32_t n = out.n_samples;
    ASSERT_GT(n, 60000);
    EXPECT_EQ(out.samples[50000], job->padded_audio[2 * 50000]);
    EXPECT_EQ(out.samples[n + 50000], job->padded_audio[2 * 50000 + 1]);
    ace_audio_free(&out);
    ace_synth_job_free(job);

    for (const char* task : {"cover", "extract"}) {
        AceRequest t = request(task);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ace_synth_job_run_dit(s.synth, &t, audio.data(), 100, nullptr, 0, nullptr, 0, nullptr, 0, 1, nullptr,
                                        nullptr),
                  nullptr);
        log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[Encode-Src] FATAL: encode failed\n"), std::string::npos) << log;
        EXPECT_EQ(store_gpu_module_count(s.store), 0);
    }
}
