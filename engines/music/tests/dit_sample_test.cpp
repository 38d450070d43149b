/*
 * Exercises the diffusion sampling loop against a small arithmetic model, so that step results,
 * masks, guidance, log lines and early exits can be checked exactly. A fixture owns the buffers
 * and the argument struct that points into them; the helper plans and runs one sampling pass while
 * it captures stderr. The model keeps the last bytes uploaded under each input name and counts
 * uploads and computes, which lets a test look at what the loop sent after the run is over. A test
 * that changes the sizes has to update the arguments and build the model with the same sizes.
 */
#include "dit_sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "solver.h"

namespace {

// A network stand-in: per item g, v = 0.3·x + 0.1·context + t + (sum of the
// encoder values the item's first query may see).
struct FakeDiT : DiTStepModel {
    int32_t T, A, C_in, enc_S, E, S;
    bool single = true;
    // Zero-based index of the compute call that returns false; -1 never matches, because the
    // counter starts at 0.
    int fail_at_compute = -1;
    std::map<std::string, std::vector<uint8_t>> inputs;
    std::map<std::string, int> uploads;
    int computes = 0;
    std::vector<float> velocity;

    FakeDiT(int32_t T_, int32_t A_, int32_t C_in_, int32_t enc_S_, int32_t E_, int32_t P)
        : T(T_), A(A_), C_in(C_in_), enc_S(enc_S_), E(E_), S(T_ / P) {}

    bool single_backend() const override { return single; }
    // Copies the bytes, so the caller may reuse its buffer. A later upload under the same name
    // replaces them and can move the storage, so a pointer from in() holds only until then.
    void set_input(const char* name, const void* data, size_t bytes) override {
        auto& buf = inputs[name];
        buf.assign((const uint8_t*)data, (const uint8_t*)data + bytes);
        uploads[name]++;
    }
    template <class V>
    const V* in(const char* name) const {
        // at() throws for a name that was never uploaded, so a forgotten input fails the test
        // instead of reading as zeros.
        return reinterpret_cast<const V*>(inputs.at(name).data());
    }
    bool compute() override {
        // The counter advances for a failing call too: with fail_at_compute = 2, two calls succeed
        // and computes ends at 3.
        if (computes++ == fail_at_compute) return false;
        const float* lat = in<float>("proj_in_input");
        const float* enc = in<float>("enc_hidden");
        const uint16_t* ca = in<uint16_t>("ca_mask");
        const float t = *in<float>("t");
        // The item count comes from the upload size, so one model serves both guidance forms. 384
        // bytes are 96 floats; divided by T = 6 and C_in = 4 that gives 4 items, which is 2N.
        const int32_t Ng = (int32_t)(inputs.at("proj_in_input").size() / sizeof(float) / T / C_in);
        const int32_t C_ctx = C_in - A;
        velocity.assign((size_t)Ng * T * A, 0.0f);
        for (int32_t g = 0; g < Ng; g++) {
            float es = 0.0f;
            // Offset g·S·enc_S is the mask row of the item's first query. A half-float bit pattern
            // of 0 means the row may be seen, and only the first value of that encoder row enters
            // the sum.
            for (int32_t r = 0; r < enc_S; r++)
                if (ca[(size_t)g * S * enc_S + r] == 0) es += enc[((size_t)g * enc_S + r) * E];
            for (int32_t f = 0; f < T; f++)
                for (int32_t c = 0; c < A; c++) {
                    const float* frame = lat + ((size_t)g * T + f) * C_in;
                    // Context channels come first in a frame and the noisy latent starts at C_ctx,
                    // so swapped channels would change the result.
                    velocity[((size_t)g * T + f) * A + c] = 0.3f * frame[C_ctx + c] + 0.1f * frame[c % C_ctx] + t + es;
                }
        }
        return true;
    }
    void read_velocity(float* out, size_t count) override {
        // On failure the assertion returns from this void function, so the copy below never reads
        // past the velocity.
        ASSERT_LE(count, velocity.size());
        std::memcpy(out, velocity.data(), count * sizeof(float));
    }
};

struct Fixture {
    int32_t N = 2, T = 6, A = 2, C_ctx = 2, enc_S = 4, E = 3, P = 2;
    std::vector<float> noise, context, enc, schedule{1.0f, 0.75f, 0.5f, 0.25f}, output;
    std::vector<int64_t> seeds{11, 12};
    std::vector<int32_t> lens{4, 3};
    // Holds raw pointers into the vectors above. Resizing one of them can move its data, after
    // which the matching pointer here must be set again.
    DiTSampleArgs a;

    Fixture() {
        noise.resize((size_t)N * T * A);
        philox_randn(5, noise.data(), (int32_t)noise.size());
        context.resize((size_t)N * T * C_ctx);
        for (size_t i = 0; i < context.size(); i++) context[i] = 0.01f * (float)i;
        enc.resize((size_t)N * enc_S * E);
        for (size_t i = 0; i < enc.size(); i++) enc[i] = 0.05f * (float)(i % 7);
        // A marker value that shows whether a run wrote to the output.
        output.assign(noise.size(), -99.0f);
        a.latent_channels = A;
        a.in_channels = A + C_ctx;
        a.patch_size = P;
        a.enc_width = E;
        a.noise = noise.data();
        a.context = context.data();
        a.enc = enc.data();
        a.enc_S = enc_S;
        a.T = T;
        a.N = N;
        a.steps = (int32_t)schedule.size();
        a.schedule = schedule.data();
        a.output = output.data();
        a.seeds = seeds.data();
        a.enc_lens = lens.data();
    }
    FakeDiT model() const { return FakeDiT(T, A, A + C_ctx, enc_S, E, P); }
};

// Constant and negative, unlike the fixture's encoder values, which are zero or more, so the
// unconditional pass yields a different velocity.
std::vector<float> null_row(int E) {
    return std::vector<float>(E, -0.2f);
}

// Planning and sampling both run inside the capture, so a log check sees lines from either.
// Without a null embedding the loop gets an empty vector.
int run(Fixture& f, FakeDiT& m, bool has_null, std::string* log = nullptr) {
    testing::internal::CaptureStderr();
    DiTSamplePlan plan = dit_sample_plan(f.a, has_null);
    int rc = dit_sample_run(m, f.a, plan, has_null ? null_row(f.E) : std::vector<float>{});
    std::string err = testing::internal::GetCapturedStderr();
    if (log) *log = err;
    return rc;
}

}  // namespace

TEST(DiTSample, SingleStepIsNoiseMinusTimesVelocity) {
    Fixture f;
    f.a.steps = 1;
    FakeDiT m = f.model();
    ASSERT_EQ(run(f, m, false), 0);
    EXPECT_EQ(m.computes, 1);
    // The only step starts at schedule value 1.0 and goes down to 0, so the result is x - 1.0·v.
    // There is no guidance, hence the model's last velocity has one entry per output value.
    for (size_t i = 0; i < f.output.size(); i++) EXPECT_EQ(f.output[i], f.noise[i] - 1.0f * m.velocity[i]);
}

TEST(DiTSample, GuidanceDecisionsAndBatchLine) {
    Fixture f;
    std::string log;
    FakeDiT m1 = f.model();
    run(f, m1, true, &log);  // guidance_scale 1: no guidance at all
    EXPECT_NE(log.find("[DiT] Batch N=2, T=6, S=3, enc_S=4\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("CFG"), std::string::npos);
    std::vector<float> unguided = f.output;

    f.a.guidance_scale = 7.0f;
    FakeDiT m2 = f.model();
    run(f, m2, false, &log);
    EXPECT_NE(log.find("[DiT] WARNING: guidance_scale=7.0 but null_condition_emb not found. Disabling CFG.\n"),
              std::string::npos);
    // Scale 7 without a null embedding must fall back to exactly the result of the unguided run.
    EXPECT_EQ(f.output, unguided);
}

TEST(DiTSample, BatchedAndTwoPassGuidanceAgree) {
    Fixture f;
    f.a.guidance_scale = 3.0f;
    std::string log;
    FakeDiT batched = f.model();
    ASSERT_EQ(run(f, batched, true, &log), 0);
    EXPECT_NE(log.find(", CFG batched 2N\n"), std::string::npos);
    EXPECT_NE(log.find("[DiT] CFG enabled: guidance_scale=3.0, batched, N_graph=4\n"), std::string::npos);
    // Batched guidance needs one compute for each of the 4 steps; the two-pass form below needs
    // two, hence 8.
    EXPECT_EQ(batched.computes, 4);
    std::vector<float> out1 = f.output;

    f.a.batch_cfg = false;
    FakeDiT two = f.model();
    two.single = false;
    ASSERT_EQ(run(f, two, true, &log), 0);
    EXPECT_NE(log.find(", CFG 2-pass\n"), std::string::npos);
    EXPECT_EQ(two.computes, 8);
    // Exact equality is possible because the model computes each item on its own, whatever else
    // shares the batch.
    EXPECT_EQ(f.output, out1);
    // Scheduler mode uploads positions and masks before every compute; a single backend keeps them resident.
    EXPECT_EQ(two.uploads["positions"], 1 + 8);
    EXPECT_EQ(batched.uploads["positions"], 1);
    EXPECT_EQ(batched.uploads["enc_hidden"], 1);
}

TEST(DiTSample, MasksFollowWindowAndEncoderLengths) {
    Fixture f;
    f.T = 10;  // S = 5
    f.noise.resize((size_t)f.N * f.T * f.A, 0.1f);
    f.context.resize((size_t)f.N * f.T * f.C_ctx, 0.0f);
    f.output.resize(f.noise.size());
    f.a.T = f.T;
    // The resizes above may have moved the buffers, so the pointers are taken again before the
    // run.
    f.a.noise = f.noise.data();
    f.a.context = f.context.data();
    f.a.output = f.output.data();
    f.a.steps = 1;
    f.a.sliding_window = 1;
    FakeDiT m = FakeDiT(f.T, f.A, f.A + f.C_ctx, f.enc_S, f.E, f.P);
    run(f, m, false);
    const uint16_t* sa = m.in<uint16_t>("sa_mask_sw");
    // 0xFC00 is negative infinity as a half float. With window 1, query 0 sees keys 0 and 1, and
    // query 2 sees keys 1 to 3.
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++) EXPECT_EQ(sa[i * 5 + j], std::abs(i - j) <= 1 ? 0 : 0xFC00) << i << "," << j;
    const uint16_t* ca = m.in<uint16_t>("ca_mask");
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++) EXPECT_EQ(ca[5 * 4 + i * 4 + j], j < 3 ? 0 : 0xFC00);  // item 1: 3 rows
    // Positions restart at 0 for each item: index 5 + 4 is the last patch of item 1 and holds 4,
    // not 9.
    EXPECT_EQ(m.in<int32_t>("positions")[5 + 4], 4);

    f.a.sliding_window = 5;  // W >= S: full attention
    FakeDiT m2 = FakeDiT(f.T, f.A, f.A + f.C_ctx, f.enc_S, f.E, f.P);
    run(f, m2, false);
    for (int i = 0; i < 2 * 25; i++) EXPECT_EQ(m2.in<uint16_t>("sa_mask_sw")[i], 0);
}

TEST(DiTSample, CoverSwitchOnceAtItsStep) {
    Fixture f;
    std::vector<float> silence(f.context.size(), 5.0f);
    f.a.context_silence = silence.data();
    std::string log;
    // With -1 the silence context is supplied but never used.
    f.a.cover_switch_step = -1;
    FakeDiT never = f.model();
    run(f, never, false, &log);
    EXPECT_EQ(log.find("Cover"), std::string::npos);

    f.a.cover_switch_step = 0;
    FakeDiT now = f.model();
    run(f, now, false, &log);
    EXPECT_NE(log.find("[DiT] Cover: switched to non-cover context at step 0/4\n"), std::string::npos);
    // The switch at step 0 comes before the first upload, and context leads each frame, so the
    // first float is the silence value.
    EXPECT_EQ(now.in<float>("proj_in_input")[0], 5.0f);
}

TEST(DiTSample, CancelAndComputeFailureLeaveOutputUntouched) {
    Fixture f;
    // Returning true from the progress callback cancels the run, here before anything has been
    // computed.
    f.a.progress = [](void*) { return true; };
    FakeDiT m = f.model();
    std::string log;
    EXPECT_EQ(run(f, m, false, &log), -1);
    EXPECT_EQ(m.computes, 0);
    EXPECT_NE(log.find("[DiT] Cancelled at step 0/4\n"), std::string::npos);
    for (float o : f.output) EXPECT_EQ(o, -99.0f);

    f.a.progress = nullptr;
    FakeDiT broken = f.model();
    // Two steps succeed before the third compute fails, yet the output keeps its marker, so
    // partial results must not be written there.
    broken.fail_at_compute = 2;
    EXPECT_EQ(run(f, broken, false, &log), -1);
    EXPECT_NE(log.find("[DiT] ERROR: graph compute failed at step 2/4\n"), std::string::npos);
    for (float o : f.output) EXPECT_EQ(o, -99.0f);
}

TEST(DiTSample, DcwModes) {
    const int T = 5, A = 2;
    std::vector<float> x(T * A), v(T * A);
    for (int i = 0; i < T * A; i++) {
        x[i] = 0.1f * i - 0.3f;
        v[i] = 0.05f * (i % 3);
    }
    {
        std::vector<float> y = x;
        dit_dcw_item(y.data(), v.data(), T, A, 0.8f, 0.6f, 0.5f, 0.0f, "pix");
        for (int i = 0; i < T * A; i++) {
            // The correction moves x away from its estimate at the next time. For i = 1, x = -0.2
            // and v = 0.05 give d = -0.23, and y = -0.2 + 0.5·0.03 = -0.185.
            const float d = x[i] - 0.6f * v[i];
            EXPECT_EQ(y[i], x[i] + 0.5f * (x[i] - d));
        }
    }
    {
        std::vector<float> y = x;  // "high" weighs with dcw_scaler only: 0 changes nothing
        dit_dcw_item(y.data(), v.data(), T, A, 0.8f, 0.6f, 0.0f, 1.0f, "high");
        EXPECT_EQ(y, x);
    }
    {
        std::vector<float> low = x, unknown = x;
        dit_dcw_item(low.data(), v.data(), T, A, 0.8f, 0.6f, 0.3f, 0.0f, "low");
        dit_dcw_item(unknown.data(), v.data(), T, A, 0.8f, 0.6f, 0.3f, 0.0f, "LOW");
        EXPECT_EQ(low, unknown);
        // Guards the equality above, which would also hold if neither call changed anything.
        EXPECT_NE(low, x);
    }
    {
        // Zero velocity: x equals its clean estimate, so the correction is a Haar round trip (odd T).
        std::vector<float> zero(T * A, 0.0f), y = x;
        dit_dcw_item(y.data(), zero.data(), T, A, 0.8f, 0.6f, 0.3f, 0.7f, "double");
        for (int i = 0; i < T * A; i++) EXPECT_NEAR(y[i], x[i], 1e-6f);
    }
}

TEST(DiTSample, DcwLogsEveryStepButNeverAfterSde) {
    Fixture f;
    f.a.dcw_mode = "high";
    f.a.dcw_high_scaler = 1.0f;
    std::string log;
    FakeDiT m = f.model();
    run(f, m, false, &log);
    EXPECT_NE(log.find("[DiT] DCW step 1/4 mode=high (t_curr=1.000)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[DiT] DCW step 3/4 mode=high (t_curr=0.500)\n"), std::string::npos);
    // This log counts steps from 1, unlike the cancel and failure lines. The last step, which goes
    // down to 0, gets no correction.
    EXPECT_EQ(log.find("DCW step 4/4"), std::string::npos);
    EXPECT_NE(log.find("[DiT] Batch1 output: min="), std::string::npos);

    f.a.solver = "sde";
    FakeDiT s = f.model();
    run(f, s, false, &log);
    EXPECT_NE(log.find("[DiT] Solver: SDE Ancestral (1 NFE/step, order 1)\n"), std::string::npos);
    EXPECT_EQ(log.find("DCW"), std::string::npos);
}
