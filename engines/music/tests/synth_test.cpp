/*
 * Checks the parts of the synthesiser that work without model files: parameter defaults and load
 * errors, job and audio lifetime, the starting noise, and the debug dump. The noise tests build a
 * bare handle and a SynthState by hand, filling in what ops_init_noise reads, and compare its
 * result with philox_randn run directly on the same seed. Log text is captured from stderr and
 * compared as well, so the wording of those messages is part of what is fixed here.
 */
#include "synth.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dit.h"
#include "loaders.h"
#include "ops.h"
#include "pipeline.h"
#include "solver.h"

namespace {

// Value initialisation leaves the remaining members zero or null, so such a handle suits only
// calls that need the channel counts and no loaded model.
AceSynth fake_handle(int32_t latent, int32_t context) {
    AceSynth s{};
    s.latent_channels = latent;
    s.context_channels = context;
    return s;
}

}  // namespace

TEST(SynthLoad, DefaultsAndArgumentChecksInOrder) {
    AceSynthParams p;
    ace_synth_default_params(&p);
    EXPECT_EQ(p.adapter_scale, 1.0f);
    EXPECT_TRUE(p.flash_attn);
    EXPECT_FALSE(p.fp16_clamp);
    EXPECT_TRUE(p.batch_cfg);
    EXPECT_EQ(p.vae_chunk, 1024);
    EXPECT_EQ(p.vae_overlap, 64);
    EXPECT_EQ(p.dump_dir, nullptr);

    ModelStore* store = store_create(STRICT, engine_store_table());
    testing::internal::CaptureStderr();
    // These parameters lack all three paths as well, so the message about the store shows that
    // store and params are checked before any path. Each later call supplies one more path and
    // moves the error on by one.
    EXPECT_EQ(ace_synth_load(nullptr, &p), nullptr);
    EXPECT_EQ(ace_synth_load(store, &p), nullptr);  // dit_path is reported first
    p.dit_path = "dit.gguf";
    EXPECT_EQ(ace_synth_load(store, &p), nullptr);
    p.text_encoder_path = "te.gguf";
    EXPECT_EQ(ace_synth_load(store, &p), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Synth-Load] ERROR: store and params are required\n"
              "[Synth-Load] ERROR: dit_path is NULL\n"
              "[Synth-Load] ERROR: text_encoder_path is NULL\n"
              "[Synth-Load] ERROR: vae_path is NULL\n");

    // With all paths present the load goes on to the DiT file, and its absence is what gets
    // reported. The failed load must leave no module in the store.
    p.vae_path = "vae.gguf";
    p.dit_path = "/nonexistent/dit.gguf";
    testing::internal::CaptureStderr();
    EXPECT_EQ(ace_synth_load(store, &p), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Synth-Load] FATAL: DiT metadata unavailable for /nonexistent/dit.gguf\n"), std::string::npos)
        << err;
    EXPECT_EQ(store_gpu_module_count(store), 0);
    store_free(store);
}

TEST(SynthJob, LatentAccessAndAudioFree) {
    AceSynth s = fake_handle(64, 128);
    AceRequest req{};
    req.repainting_start = 1.5f;
    req.repainting_end = 4.0f;
    // Creating the job copies the region seconds and the channel count into it, which is why they
    // can be read back before anything has run.
    SynthState* job = synth_job_create(&s, &req, 2);
    EXPECT_EQ(job->batch, 2);
    EXPECT_EQ(job->context_channels, 128);
    EXPECT_EQ(job->region_start_s, 1.5f);
    EXPECT_EQ(job->region_end_s, 4.0f);
    EXPECT_FALSE(job->dumper.enabled);
    // T and output are set by hand to stand for a finished run. Items lie one after another, so
    // item 1 starts 10 * 64 = 640 floats in.
    job->T = 10;
    job->output.resize(2 * 10 * 64);
    int frames = 0;
    EXPECT_EQ(ace_synth_job_get_latent(job, 1, &frames), job->output.data() + 10 * 64);
    EXPECT_EQ(frames, 10);
    ace_synth_job_free(job);
    ace_synth_job_free(nullptr);

    // The buffer comes from malloc to match how ace_audio_free releases it. 16 bytes are four
    // floats, two samples for each of two channels.
    AceAudio a{static_cast<float*>(std::malloc(16)), 2, 48000};
    ace_audio_free(&a);
    EXPECT_EQ(a.samples, nullptr);
    EXPECT_EQ(a.n_samples, 0);
    // With no buffer there is nothing to release and the struct is left as it is, so the count
    // stays 7 and is not reset to 0.
    AceAudio empty{nullptr, 7, 48000};
    ace_audio_free(&empty);
    EXPECT_EQ(empty.n_samples, 7);
    ace_audio_free(nullptr);
}

TEST(InitNoise, PerItemSeedsAndOutputSize) {
    AceSynth s = fake_handle(4, 8);
    AceRequest reqs[2] = {};
    reqs[0].seed = 42;
    reqs[1].seed = 7;
    SynthState st{};
    st.T = 3;
    st.latent_channels = 4;
    st.context_channels = 8;
    st.steps = 8;
    st.schedule = {1.0f, 0.5f};
    testing::internal::CaptureStderr();
    ops_init_noise(&s, reqs, 2, st);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Init-Noise Batch1] Philox noise seed=7, [3, 4] solver=\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[Init-Noise] Starting: T=3, S=0, enc_S=0, steps=8, batch=2\n"), std::string::npos) << err;
    // Each item takes 3 frames of 4 channels, 12 floats. Item 1 must equal a fresh draw from seed
    // 7 alone, so an item's noise does not depend on its place in the batch.
    std::vector<float> want(12);
    philox_randn(7, want.data(), 12);
    EXPECT_EQ(std::vector<float>(st.noise.begin() + 12, st.noise.end()), want);
    EXPECT_EQ(st.seeds, (std::vector<int64_t>{42, 7}));
    EXPECT_EQ(st.output.size(), 24u);
    EXPECT_EQ(st.schedule.size(), 2u);  // no cover blend by default
}

TEST(InitNoise, CoverBlendTrimsScheduleAndRescalesSwitch) {
    AceSynth s = fake_handle(1, 2);
    AceRequest req{};
    req.seed = 3;
    SynthState st{};
    st.T = 3;
    st.use_source_context = true;
    st.has_src_latents = true;
    st.src_latents = {10.0f, 20.0f};  // two source frames: frame 2 repeats the last
    st.src_frames = 2;
    st.schedule = {1.0f, 0.75f, 0.5f, 0.25f};
    st.steps = 4;
    st.cover_switch_step = 2;
    st.request.cover_noise_strength = 0.3f;  // target 0.7: nearest entry 0.75
    st.request.audio_cover_strength = 0.5f;
    testing::internal::CaptureStderr();
    ops_init_noise(&s, &req, 1, st);
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<float> raw(3);
    philox_randn(3, raw.data(), 3);
    // The blend is t * noise + (1 - t) * source with t = 0.75, the entry picked from the schedule
    // and not the requested 0.7. One latent channel makes the index the frame number. Both factors
    // are exact in binary, which allows an exact comparison.
    EXPECT_EQ(st.noise[0], 0.75f * raw[0] + 0.25f * 10.0f);
    EXPECT_EQ(st.noise[2], 0.75f * raw[2] + 0.25f * 20.0f);
    // The entries before the chosen one are dropped, so sampling starts at the noise level that
    // was blended in. Four steps become three, and the switch step has to move with them to stay
    // inside the shorter run.
    EXPECT_EQ(st.schedule, (std::vector<float>{0.75f, 0.5f, 0.25f}));
    EXPECT_EQ(st.steps, 3);
    EXPECT_EQ(st.cover_switch_step, 1);
    EXPECT_NE(err.find("[Init-Noise] cover_noise_strength=0.30 -> noise_level=0.7000, nearest_t=0.7500, "
                       "remaining_steps=3\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("(cover)"), std::string::npos);
}

TEST(DebugDump, FileFormatAndLogLine) {
    char tmpl[] = "/tmp/dumpXXXXXX";
    // mkdtemp writes the final name into the array itself, so tmpl is the directory's path from
    // here on.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    DebugDumper d;
    debug_dumper_init(&d, tmpl);
    const float data[6] = {1, 2, 3, 4, 5, 6};
    const int32_t dims[2] = {2, 3};
    testing::internal::CaptureStderr();
    debug_dump(&d, "x", data, dims, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Debug] x: [2, 3] first4: 1.000000 2.000000 3.000000 4.000000\n");
    FILE* f = std::fopen((std::string(tmpl) + "/x.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The buffer is larger than the expected 36 bytes, so trailing data would show in the count: 4
    // for the number of dimensions, 8 for the two dimensions and 24 for six floats.
    unsigned char buf[64];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    ASSERT_EQ(n, 4u + 8u + 24u);
    int32_t head[3];
    std::memcpy(head, buf, 12);
    EXPECT_EQ(head[0], 2);
    EXPECT_EQ(head[1], 2);
    EXPECT_EQ(head[2], 3);
    EXPECT_EQ(std::memcmp(buf + 12, data, 24), 0);

    // A null directory turns dumping off without a word, while a directory that cannot be written
    // costs one log line and does not stop the caller.
    DebugDumper off;
    debug_dumper_init(&off, nullptr);
    testing::internal::CaptureStderr();
    debug_dump(&off, "y", data, dims, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    DebugDumper bad;
    debug_dumper_init(&bad, "/nonexistent-dir");
    testing::internal::CaptureStderr();
    debug_dump(&bad, "z", data, dims, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Debug] Cannot write /nonexistent-dir/z.bin\n");
    std::system((std::string("rm -rf ") + tmpl).c_str());
}

TEST(InitNoise, EmptySourceAndContextAreLeftAlone) {
    AceSynth s = fake_handle(1, 2);
    AceRequest req{};
    req.seed = 5;
    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::string dir = ::testing::TempDir() + "init_noise_dump_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    SynthState st{};
    // The dumper must be ready before ops_init_noise runs, since the files it leaves are part of
    // the check.
    debug_dumper_init(&st.dumper, dir.c_str());
    st.T = 4;
    st.use_source_context = true;
    st.has_src_latents = true;  // but no frames: there is no last frame to repeat
    st.src_frames = 0;
    st.schedule = {1.0f, 0.5f};
    st.steps = 2;
    st.request.cover_noise_strength = 0.5f;
    testing::internal::CaptureStderr();
    ops_init_noise(&s, &req, 1, st);
    testing::internal::GetCapturedStderr();
    std::vector<float> raw(4);
    philox_randn(5, raw.data(), 4);
    EXPECT_EQ(st.noise, raw) << "no blend without source frames";
    EXPECT_EQ(st.steps, 2);
    struct stat info;
    // stat answers 0 for a file that exists, so the noise must be there and the context must not.
    EXPECT_EQ(stat((dir + "/noise.bin").c_str(), &info), 0);
    EXPECT_NE(stat((dir + "/context.bin").c_str(), &info), 0) << "an empty context is not dumped";
    std::remove((dir + "/noise.bin").c_str());
    rmdir(dir.c_str());
}
