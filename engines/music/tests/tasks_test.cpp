// The source-audio tasks: the FSQ quantiser, track names, padding and region
// arithmetic on a bare handle, and whole jobs from source latents on a small
// complete model set.
#include "tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "cond.h"
#include "dit.h"
#include "loaders.h"
#include "music_models.h"
#include "ops.h"
#include "pipeline.h"
#include "store.h"
#include "synth.h"

// Nothing reads this constant. Initialising it makes the call while the program starts, before any
// test runs.
[[maybe_unused]] static const int kHeld = fixture::held_backend_references();

namespace {

// Floats in one latent frame. A context row is twice as long: 64 content values followed by 64
// mask values.
constexpr int A = 64;

// A handle with metadata but no models or store, enough for padding, region placement and the
// checks on a missing source. synth points at the meta beside it, so a copy of this struct would
// still refer to the first object's metadata.
struct FakeSynth {
    DiTMeta meta;
    AceSynth synth{};
    FakeSynth() {
        meta.cfg.patch_size = 2;
        meta.is_turbo = true;
        // 15,000 frames are 600 s at 25 frames a second, the longest canvas the padding accepts.
        meta.silence_latent.resize(15000 * A);
        // Frame i holds -1 - i in all its channels: frame 0 is -1, frame 2 is -3. A test can
        // therefore tell which silence frame was copied, not just that silence was.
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

// Frame i holds i + 0.5 in all 64 channels, so frame 3 is 3.5. Silence is made of negative whole
// numbers in FakeSynth, so no row can pass for the other kind there.
std::vector<float> source_latents(int frames) {
    std::vector<float> v((size_t)frames * A);
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(i / A) + 0.5f;  // frame index, apart from silence
    return v;
}

}  // namespace

TEST(Tasks, FsqQuantiserRoundTripsCodesAndSplitsAtDigitBoundaries) {
    // A code is a mixed-radix number with levels 8, 8, 8, 5, 5, 5 and place weights 1, 8, 64, 512,
    // 2560, 12800. 12345 splits into the digits 1, 7, 0, 4, 4, 0: 1 + 56 + 0 + 2048 + 10240 + 0.
    // The list takes values on both sides of several place changes and ends at the highest code,
    // 63999.
    for (int32_t code : {0, 1, 7, 8, 63, 64, 511, 512, 2559, 2560, 12799, 12800, 12345, 63999}) {
        float v[FSQ_DIGITS], z[FSQ_DIGITS];
        fsq_code_values(code, v);
        // The quantiser squashes its input with tanh, so atanh gives the input that lands on the
        // code's value. The outermost digits sit at -1 and 1 and need infinite inputs, which must
        // come back as the same digits.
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
        // For place 3 with 5 levels and digit 0 this is 2 * 0.5 / 4 - 1 = -0.75: just below it the
        // code is 0, just above it 512. For place 5 and digit 3 it is 0.75, with 38400 below and
        // 51200 above.
        const double boundary = 2.0 * (c.digit + 0.5) / (c.level - 1) - 1.0;
        for (int side : {-1, 1}) {
            float z[FSQ_DIGITS];
            // The other places are held at digit 0, so the whole code is the tested digit times
            // its weight.
            for (int k = 0; k < FSQ_DIGITS; ++k) z[k] = -std::numeric_limits<float>::infinity();  // digits 0
            // The step of 0.0001 to either side is taken before atanh, on the scale where the
            // digits are evenly spaced. It is far smaller than the gap between digits, 0.5 or
            // about 0.286, and large enough to survive the rounding to float.
            z[c.place] = float(std::atanh(boundary + side * 1e-4));
            EXPECT_EQ(fsq_quantize(z), (c.digit + (side > 0)) * c.weight) << c.place << " " << c.digit << " " << side;
        }
    }
    // NaN fails every ordered comparison and has no defined conversion to an integer, so it needs
    // a fixed outcome: digit 0 in each place.
    float nan[FSQ_DIGITS];
    for (float& x : nan) x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(fsq_quantize(nan), 0);
}

// The text is split at " | " with its spaces, so "bass|drums" counts as one unknown name. Parts
// are compared in the case they were given, which is why "Bass" draws a warning although "bass"
// does not. A warning never refuses the track here: the upper-cased text is returned in each case,
// "KAZOO" included.
TEST(Tasks, TrackNamesAreUpperCasedAndCheckedPartByPart) {
    const struct {
        const char* track;
        const char* label;
        const char* upper;
        std::vector<std::string> warned;
    } cases[] = {
        {"bass | drums", "Lego", "BASS | DRUMS", {}},
        {"Bass", "Extract", "BASS", {"[Extract] WARNING: 'Bass' is not a standard track name\n"}},
        {"backing_vocals | kazoo | fx",
         "Complete",
         "BACKING_VOCALS | KAZOO | FX",
         {"[Complete] WARNING: 'kazoo' is not a standard track name\n"}},
        {"bass|drums", "Lego", "BASS|DRUMS", {"'bass|drums' is not"}},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(prepare_track(c.track, c.label), c.upper);
        const std::string log = testing::internal::GetCapturedStderr();
        for (const std::string& w : c.warned) EXPECT_NE(log.find(w), std::string::npos) << c.track << "\n" << log;
        // An accepted list must log nothing at all; the search above would not notice an extra
        // warning.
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
    // In these rows an end of -1 means the source's end when the region starts inside the source,
    // and the source's start when it begins before it. So 4, -1 gives 4 s to 10 s, while -5, -1
    // pads 125 frames and covers just those 5 s. Frames are rounded but seconds are not: -0.3 s is
    // 7.5 frames and pads 8, yet the region still ends at 5.3 s.
    struct Case {
        const char* label;
        float s0, s1;
        int left, right;   // pad frames; -1: refused
        float start, end;  // region seconds; end <= start: refused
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
        // Padding runs first because it records the left pad in the job, and the region is later
        // shifted by it. The encode step then takes the padded latents, and ops_place_region gets
        // the length of the unpadded source, 10 s.
        const int rc =
            apply_outpainting_padding(&f.synth, nullptr, 0, src.data(), 250, *job, &audio, &na, &lat, &nl, c.s0, c.s1);
        int rc_region = -1;
        if (rc == 0) {
            // Latents are passed in, so this step needs no VAE and works on a handle without
            // models.
            ASSERT_EQ(ops_encode_src(&f.synth, nullptr, 0, lat, nl, *job), 0);
            rc_region = ops_place_region(*job, 10.0f);
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.label << "\n" << log;
        // A refused canvas must fail before anything is allocated for it, however far the region
        // reaches: 591 s before a 10 s source makes 601 s, and an infinite start is turned down in
        // the same way.
        if (c.left < 0) {
            EXPECT_EQ(rc, -1) << c.label;
            EXPECT_TRUE(job->padded_latents.empty()) << c.label;
            ace_synth_job_free(job);
            continue;
        }
        ASSERT_EQ(rc, 0) << c.label;
        ASSERT_EQ(nl, c.left + 250 + c.right) << c.label;
        // Without padding the caller's own pointer is handed back and nothing is copied, so the
        // source has to outlive its use. With padding the pointer must be a different one.
        EXPECT_EQ(lat == src.data(), c.left == 0 && c.right == 0) << c.label;
        for (int i = 0; i < nl; ++i) {
            // Both pads take silence from its frame 0 on; the right one does not continue the
            // canvas index. In the row "past the end", frame 250 is -1 and frame 251 is -2.
            const float want = i < c.left         ? -1.0f - float(i)
                               : i < c.left + 250 ? float(i - c.left) + 0.5f
                                                  : -1.0f - float(i - c.left - 250);
            // Channel 7 stands for the whole frame, since both kinds of test data hold one value
            // across a frame.
            ASSERT_EQ(lat[(size_t)i * A + 7], want) << c.label << " frame " << i;
        }
        EXPECT_FLOAT_EQ(job->pad_left_s, c.s0 < 0 ? -c.s0 : 0.0f) << c.label;
        // Padding accepts the empty region 4 to 4, and placing it is what fails. The job still
        // reads 4 and 4 afterwards, so the two checks on the seconds hold for that row too.
        EXPECT_EQ(rc_region == 0, c.end > c.start) << c.label;
        EXPECT_FLOAT_EQ(job->region_start_s, c.start) << c.label;
        EXPECT_FLOAT_EQ(job->region_end_s, c.end) << c.label;
        ace_synth_job_free(job);
    }

    // Audio: silent frames around a copy of the source. An end on a whole
    // second gives a canvas of whole seconds (whole latent frames), whatever
    // the source's length.
    const struct {
        float s0, s1;
        int32_t frames, left, total;
        const char* line;
    } audio_cases[] = {
        {-0.5f, 1.25f, 48000, 24000, 24000 + 48000 + 12000, "[Outpaint] audio pad left=0.5s right=0.2s total=1.8s\n"},
        {0, 1, 100, 0, 48000, "[Outpaint] audio pad left=0.0s right=1.0s total=1.0s\n"},
        {-1, 3, 12345, 48000, 48000 + 144000, "[Outpaint] audio pad left=1.0s right=2.7s total=4.0s\n"},
        {0, 0.5f, 7, 0, 24000, "total=0.5s\n"},
    };
    for (const auto& c : audio_cases) {
        AceRequest r = request("repaint");
        SynthState* job = synth_job_create(&f.synth, &r, 1);
        // A constant other than zero makes the edges between source and padding visible in single
        // samples.
        std::vector<float> audio((size_t)c.frames * 2, 0.25f);
        const float* out = nullptr;
        const float* lat = nullptr;
        int32_t na = 0, nl = 0;
        testing::internal::CaptureStderr();
        ASSERT_EQ(apply_outpainting_padding(&f.synth, audio.data(), c.frames, nullptr, 0, *job, &out, &na, &lat, &nl,
                                            c.s0, c.s1),
                  0);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // The total follows from the region's end and not from rounded pads: 100 samples with an
        // end at 1 s give exactly 48,000. From -1 s to 3 s it is 192,000, whatever the 12,345
        // source samples leave to fill.
        ASSERT_EQ(na, c.total) << c.frames << " frames to " << c.s1;
        EXPECT_EQ(out, job->padded_audio.data());
        if (c.left > 0) {
            // Samples are interleaved stereo, so 2 * frame is the left channel and one more the
            // right. The four probes are the last frame before the source, its first and last
            // frames, and the first after it. The last probe stays inside the buffer because each
            // of these rows pads on the right.
            EXPECT_EQ(out[2 * (c.left - 1) + 1], 0.0f);
        }
        EXPECT_EQ(out[2 * c.left], 0.25f);
        EXPECT_EQ(out[2 * (c.left + c.frames - 1) + 1], 0.25f);
        EXPECT_EQ(out[2 * (c.left + c.frames)], 0.0f);
        ace_synth_job_free(job);
    }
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
        // Both pointers are valid throughout, so the counts alone decide whether there is a
        // source. Zero and negative counts are treated alike.
        for (auto [audio_frames, latent_frames] : {std::pair{0, 0}, std::pair{-3, 0}, std::pair{0, -1}}) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(ace_synth_job_run_dit(&f.synth, &r, one.data(), audio_frames, one.data(), latent_frames, nullptr,
                                            0, nullptr, 0, 1, nullptr, nullptr),
                      nullptr);
            // The whole log is compared, so the refusal has to come before any other step logs
            // something. It also comes before any model is needed, as this handle has none.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.task;
        }
    }
}

namespace {

struct ModelSet {
    std::string dir = fixture::make_temp_dir("tasks");
    // A constructor cannot use ASSERT_TRUE, which returns from the function it stands in, so a
    // failed write is recorded here and shows again when a test loads the models.
    ModelSet() { EXPECT_TRUE(fixture::write_music_models(dir)); }
};

const ModelSet& models() {
    // The files are written on first use and then shared by the tests that load models, so a run
    // of the bare-handle tests alone never writes them.
    static ModelSet m;
    return m;
}

// A store and a handle loaded from it, made afresh for each test so that module counts start from
// nothing. The paths are members because the parameters carry bare pointers into them. A failed
// load leaves synth null, which the tests check first.
struct Synth {
    ModelStore* store = store_create(STRICT, engine_store_table());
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
        // The handle was loaded from the store, so it is released while the store still exists.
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
    // Seconds turn into frames at 25 a second: 0.4 s to 1.2 s is [10, 30), and 2.5 s, or 62.5
    // frames, starts at 62. The repaint before the source pads 25 frames to 125 and runs on 126, a
    // multiple of the model set's patch. The cover packs five frames to a code, so 12 frames need
    // 3 codes, the last one partly filled. Its strength of 0.5 over 8 steps puts the switch at
    // step 4.
    struct Case {
        const char* task;
        int frames;
        float start, end, cover_strength;
        const char* track;
        std::vector<std::string> lines;
        int region_start, region_end;  // frames kept from the source outside; equal: no splice
    } cases[] = {
        {"repaint",
         300,
         2.5f,
         10.0f,
         1.0f,
         "",
         {"[Build-Context] Latent frames: [62, 250) / 300\n", "[Region] 2.5s..10.0s"},
         62,
         250},
        {"repaint",
         100,
         -1.0f,
         -1.0f,
         1.0f,
         "",
         {"[Outpaint] latent pad left=1.0s (25) right=0.0s (0) total=5.0s\n", "[Region] 0.0s..1.0s (canvas=5.0s)\n",
          "[Build-Context] Latent frames: [0, 25) / 126\n"},
         0,
         25},
        {"lego",
         40,
         0.0f,
         -1.0f,
         1.0f,
         "bass | drums",
         {"[Synth-Run] task=lego\n", "[Synth-Run] WARNING: lego requires base model, turbo output incoherent\n"},
         0,
         0},
        {"lego", 40, 0.4f, 1.2f, 1.0f, "guitar", {"[Region] 0.4s..1.2s (canvas=1.6s)\n"}, 10, 30},
        {"cover",
         12,
         0.0f,
         -1.0f,
         0.5f,
         "",
         {"[Tok] Tokenized: 12 frames -> 3 codes (0.6s @ 5Hz)\n", "[FSQ-Roundtrip] 12->3->12 frames",
          "[Context-Silence] audio_cover_strength=0.50 -> switch at step 4/8\n"},
         0,
         0},
        {"cover-nofsq",
         12,
         0.0f,
         -1.0f,
         1.0f,
         "",
         {"[Encode-Src] Latents in: T_cover=12 (0.48s), VAE encode skipped\n"},
         0,
         0},
        {"extract",
         20,
         0.0f,
         -1.0f,
         1.0f,
         "Vocals",
         {"[Synth-Run] task=extract\n", "[Extract] WARNING: 'Vocals' is not a standard track name\n"},
         0,
         0},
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
        for (const std::string& l : c.lines)
            EXPECT_NE(log.find(l), std::string::npos) << c.task << ": " << l << "\n" << log;
        // The strict store must hold no module once the job is done, or the next task would start
        // with memory still taken.
        EXPECT_EQ(store_gpu_module_count(s.store), 0) << c.task;
        if (std::string(c.task) == "cover") {
            // A cover replaces src_latents with what comes back from the quantiser and keeps the
            // caller's latents apart. Code that needs the true source has to read
            // src_latents_orig.
            ASSERT_EQ(job->src_latents_orig, src);
            EXPECT_NE(job->src_latents, src) << "the context is the round trip";
        }
        // Every context row: a repaint regenerates silence inside its region
        // (mask 1) and keeps the source outside (mask 0); a lego region keeps
        // the source everywhere and masks only the region; the other tasks
        // take the whole source with mask 1. Past the source: silence rows.
        const bool repaint = std::string(c.task) == "repaint";
        if (c.region_end > c.region_start) {
            EXPECT_EQ(job->region_start_frame, c.region_start) << c.task;
            EXPECT_EQ(job->region_end_frame, c.region_end) << c.task;
        }
        const std::vector<float>& silence = s.synth->meta->silence_latent;
        ASSERT_EQ(job->context.size(), (size_t)job->T * 2 * A) << c.task;
        for (int i = 0; i < job->T; ++i) {
            const bool inside = i >= job->region_start_frame && i < job->region_end_frame;
            // Rows past the source take the silence frame with the same canvas index. In the
            // padded repaint the source fills rows 0 to 124, so row 125 must be silence frame 125.
            const float* source =
                i < job->src_frames ? job->src_latents.data() + (size_t)i * A : &silence[(size_t)i * A];
            const float* want = repaint && inside ? &silence[(size_t)i * A] : source;
            // For the repaint of 300 frames the mask is 1 in rows 62 to 249 and 0 elsewhere. The
            // lego job without a region has has_region unset and so gets 1 throughout, like a
            // cover.
            const float mask = repaint || job->has_region ? (inside ? 1.0f : 0.0f) : 1.0f;
            const float* row = job->context.data() + (size_t)i * 2 * A;
            ASSERT_TRUE(std::equal(want, want + A, row)) << c.task << " frame " << i;
            for (int k = 0; k < A; ++k) ASSERT_EQ(row[A + k], mask) << c.task << " frame " << i;
        }
        AceAudio audio{nullptr, 0, 0};
        testing::internal::CaptureStderr();
        ASSERT_EQ(ace_synth_job_run_vae(s.synth, job, &audio, nullptr, nullptr), 0);
        testing::internal::GetCapturedStderr();
        int frames = 0;
        // The latents are read after the VAE step, so this checks the state in which the source
        // has been put back around the region.
        const float* lat = ace_synth_job_get_latent(job, 0, &frames);
        EXPECT_EQ(audio.n_samples, frames * 1920);
        if (c.region_end > c.region_start) {
            for (int i = 0; i < frames && i < job->src_frames; ++i) {
                const bool kept = i < c.region_start || i >= c.region_end;
                const float* srow = job->src_latents.data() + (size_t)i * A;
                // The comparison works in both directions: a row outside the region must equal the
                // source bit for bit, and a row inside must differ from it. For a padded job the
                // source here includes the silence added in front.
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
    EXPECT_EQ(
        ace_synth_job_run_dit(s.synth, &r, nullptr, 0, src.data(), 20, nullptr, 0, nullptr, 0, 1, nullptr, nullptr),
        nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[Region] ERROR: end (0.4) <= start (0.4)\n"),
              std::string::npos);
    EXPECT_EQ(store_gpu_module_count(s.store), 0);
}

// The timbre comes from reference latents as given, or from reference audio
// through the VAE encoder (the same frames the source encoder makes of it),
// and falls back to one silence frame when the audio cannot be encoded. The
// timbre row of the encoder states follows it.
TEST(Tasks, TimbreFromAReference) {
    Synth s;
    ASSERT_NE(s.synth, nullptr);
    AceRequest r = request("text2music");
    r.duration = 2.0f;
    // One second of stereo, 48,000 samples for each channel, which the encoder turns into 48000 /
    // 1920 = 25 frames.
    const std::vector<float> audio = fixture::random_floats(48000 * 2, 11, 0.5f);
    const std::vector<float> latents = source_latents(7);

    // Encoding the same audio as a source gives the expected timbre frames. The job is kept until
    // the end, but the table below holds its own copy of the values.
    SynthState* src = synth_job_create(s.synth, &r, 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(ops_encode_src(s.synth, audio.data(), 48000, nullptr, 0, *src), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(src->src_frames, 25);

    // The fallback is the first silence frame alone, 64 floats, so a missing reference still gives
    // the timbre encoder one frame to work on.
    const std::vector<float> silence(s.synth->meta->silence_latent.begin(), s.synth->meta->silence_latent.begin() + A);
    // The first row passes both kinds of reference and expects the latents to win. In the third,
    // 100 samples are less than the 1920 of one latent frame, so encoding fails; that is logged as
    // a warning and the job goes on with silence.
    struct Case {
        const char* what;
        const float* audio;
        int32_t audio_frames;
        const float* latents;
        int32_t latent_frames;
        std::vector<float> feats;
        const char* line;
    } cases[] = {
        {"latents", audio.data(), 48000, latents.data(), 7, latents,
         "[Encode-Timbre] Latents in: 7 frames (0.3s), VAE encode skipped\n"},
        {"audio", audio.data(), 48000, nullptr, 0, src->src_latents, "[Encode-Timbre] ref_audio: 25 frames (1.0s), "},
        {"audio too short to encode", audio.data(), 100, nullptr, 0, silence,
         "[Encode-Timbre] WARNING: ref_audio encode failed, using silence\n"},
        {"none", nullptr, 0, nullptr, 0, silence, ""},
    };
    std::vector<std::vector<float>> timbre_rows;
    for (const Case& c : cases) {
        SynthState* job = synth_job_create(s.synth, &r, 1);
        // The steps are called one by one here, so the job needs by hand what the text encoding
        // reads: the instruction of a plain text job and the length.
        job->instruction = "Fill the audio semantic mask based on the given conditions:";
        job->duration_s = 2.0f;
        testing::internal::CaptureStderr();
        ops_encode_timbre(s.synth, c.audio, c.audio_frames, c.latents, c.latent_frames, *job);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
        EXPECT_EQ(job->timbre_frames, (int32_t)(c.feats.size() / A)) << c.what;
        EXPECT_EQ(job->timbre_feats, c.feats) << c.what;
        EXPECT_EQ(store_gpu_module_count(s.store), 0) << c.what;
        testing::internal::CaptureStderr();
        ASSERT_EQ(ops_encode_text(s.synth, &r, 1, *job), 0) << c.what;
        const std::string enc_log = testing::internal::GetCapturedStderr();
        // Packed rows: lyrics, one timbre row, text.
        const size_t at = enc_log.find("[Encode] Packed: lyric=");
        ASSERT_NE(at, std::string::npos) << enc_log;
        const int lyric = std::stoi(enc_log.substr(at + 23));
        ASSERT_NE(enc_log.find(" + timbre=1 + ", at), std::string::npos) << enc_log;
        const auto row = job->enc_hidden[0].begin() + (std::ptrdiff_t)lyric * 2048;
        timbre_rows.emplace_back(row, row + 2048);
        ace_synth_job_free(job);
    }
    ace_synth_job_free(src);
    // Rows are numbered as in the table: 0 latents, 1 audio, 2 audio too short, 3 none. The last
    // two have the same input, one silence frame, so their rows must match exactly and not just
    // closely.
    EXPECT_NE(timbre_rows[0], timbre_rows[1]) << "latents and audio give their own timbre rows";
    EXPECT_NE(timbre_rows[1], timbre_rows[3]) << "an encoded reference is not silence";
    EXPECT_EQ(timbre_rows[2], timbre_rows[3]) << "a failed encode is silence";
}

// A cover that lets go of its source part-way also makes the encoder states of
// a plain text job ("Fill the audio semantic mask ..."): exactly the states a
// text2music job of the same request and length gets.
TEST(Tasks, CoverWithASwitchMakesTheNonCoverStates) {
    Synth s;
    ASSERT_NE(s.synth, nullptr);
    AceRequest cover = request("cover-nofsq");
    cover.inference_steps = 4;
    cover.audio_cover_strength = 0.5f;
    // 50 frames are 2.0 s, the same length as the text job below. Length is part of what the two
    // jobs must share for their states to be equal.
    const std::vector<float> src = source_latents(50);
    AceRequest plain = request("text2music");
    plain.inference_steps = 4;
    plain.duration = 2.0f;  // the cover's 50 frames
    testing::internal::CaptureStderr();
    AceSynthJob* a =
        ace_synth_job_run_dit(s.synth, &cover, nullptr, 0, src.data(), 50, nullptr, 0, nullptr, 0, 1, nullptr, nullptr);
    AceSynthJob* b =
        ace_synth_job_run_dit(s.synth, &plain, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 1, nullptr, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(a, nullptr) << log;
    ASSERT_NE(b, nullptr) << log;
    EXPECT_TRUE(a->need_noncover);
    EXPECT_FALSE(b->need_noncover);
    // Half of 4 steps: the first two use the cover's states and the rest those of the plain job.
    EXPECT_EQ(a->cover_switch_step, 2);
    ASSERT_EQ(a->enc_S_noncover.size(), 1u);
    // The states are compared before padding, so a difference here lies in the text or timbre
    // input and not in how the rows were filled up.
    EXPECT_EQ(a->enc_S_noncover[0], b->enc_S[0]);
    EXPECT_EQ(a->enc_hidden_noncover[0], b->enc_hidden[0]);
    EXPECT_NE(a->enc_hidden[0], b->enc_hidden[0]) << "the cover's own states carry its instruction";
    // Both sets are padded with the unconditional row to the longer of the two.
    EXPECT_EQ(a->max_enc_S, std::max(a->enc_S[0], a->enc_S_noncover[0]));
    ASSERT_EQ(a->enc_packed_noncover.size(), (size_t)a->max_enc_S * 2048);
    // The packed copy starts with the plain job's rows unchanged; the loop below covers what is
    // left up to max_enc_S. When the plain set is the longer one, that loop has nothing to check.
    EXPECT_TRUE(std::equal(b->enc_hidden[0].begin(), b->enc_hidden[0].end(), a->enc_packed_noncover.begin()));
    for (int row = a->enc_S_noncover[0]; row < a->max_enc_S; ++row)
        EXPECT_TRUE(std::equal(a->null_cond.begin(), a->null_cond.end(),
                               a->enc_packed_noncover.begin() + (std::ptrdiff_t)row * 2048))
            << row;
    // The silence context that takes over at the switch.
    ASSERT_EQ(a->context_silence.size(), (size_t)a->T * 2 * A);
    const std::vector<float>& silence = s.synth->meta->silence_latent;
    for (int i = 0; i < a->T; ++i) {
        const float* row = a->context_silence.data() + (size_t)i * 2 * A;
        // Content is silence frame i in row i and the mask is 1 in all 64 channels, so after the
        // switch nothing of the source remains in the context.
        ASSERT_TRUE(std::equal(&silence[(size_t)i * A], &silence[(size_t)(i + 1) * A], row)) << i;
        for (int k = 0; k < A; ++k) ASSERT_EQ(row[A + k], 1.0f) << i;
    }
    ace_synth_job_free(a);
    ace_synth_job_free(b);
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
    // Half a second before a source of one second adds 24,000 silent samples, 72,000 in all. On
    // that canvas the region from -0.5 s to 0.5 s becomes 0 s to 1 s.
    r.repainting_start = -0.5f;
    r.repainting_end = 0.5f;
    testing::internal::CaptureStderr();
    AceSynthJob* job = ace_synth_job_run_dit(s.synth, &r, audio.data(), 48000, nullptr, 0, nullptr, 0, nullptr, 0, 1,
                                             nullptr, nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(job, nullptr) << log;
    EXPECT_NE(log.find("[Outpaint] audio pad left=0.5s right=0.0s total=1.5s\n"), std::string::npos) << log;
    // 72000 / 1920 is 37.5, and the incomplete last frame is dropped: 37 frames, or 1.48 s.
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
    // The checks below read sample 50,000. It has to lie past the region's end at 48,000, where
    // the splice is hard, and inside the decoded length, which can differ from 72,000 because it
    // comes in whole frames.
    ASSERT_GT(n, 60000);
    // The two buffers are laid out differently: the output holds the whole left channel and then
    // the right, n samples on, while the padded source alternates left and right. The match is
    // exact because these samples are copied and not decoded.
    EXPECT_EQ(out.samples[50000], job->padded_audio[2 * 50000]);
    EXPECT_EQ(out.samples[n + 50000], job->padded_audio[2 * 50000 + 1]);
    ace_audio_free(&out);
    ace_synth_job_free(job);

    for (const char* task : {"cover", "extract"}) {
        AceRequest t = request(task);
        testing::internal::CaptureStderr();
        // 100 samples count as a source, so the check for a missing one passes and the failure
        // comes from the encoder. Unlike a short timbre reference, which falls back to silence,
        // this ends the job, and the encoder must not stay in the store.
        EXPECT_EQ(ace_synth_job_run_dit(s.synth, &t, audio.data(), 100, nullptr, 0, nullptr, 0, nullptr, 0, 1, nullptr,
                                        nullptr),
                  nullptr);
        log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[Encode-Src] FATAL: encode failed\n"), std::string::npos) << log;
        EXPECT_EQ(store_gpu_module_count(s.store), 0);
    }
}
