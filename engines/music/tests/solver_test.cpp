/*
 * Pins the noise generator, the solver lookup, the solver steps and guidance to fixed numbers or
 * to formulas worked out again here. A step overwrites x in place, moving it from time t to t_next
 * along velocity v. SolverState carries what outlives a call, such as seeds, step index and
 * earlier velocities, so repeated steps on one state depend on their order. Comparisons are exact
 * where the test can repeat the same float operations, and use a tolerance where it computes in
 * double instead.
 */
#include "solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

std::vector<float> randn(int64_t seed, int n) {
    std::vector<float> v(n);
    philox_randn(seed, v.data(), n);
    return v;
}

// A bfloat16 value is the upper half of a 32-bit float, so the lower 16 bits must be zero. memcpy
// reads the bits without breaking the aliasing rules.
bool is_bf16(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return (b & 0xFFFFu) == 0;
}

}  // namespace

TEST(Philox, KnownValues) {
    struct Case {
        int64_t seed;
        float want[4];
    } cases[] = {
        {42, {0.1943359375f, 2.15625f, -0.171875f, 0.84765625f}},
        {0, {-0.92578125f, -0.42578125f, -2.640625f, 0.1455078125f}},
    };
    for (const Case& c : cases) {
        std::vector<float> v = randn(c.seed, 4);
        for (int i = 0; i < 4; i++) EXPECT_EQ(v[i], c.want[i]) << "seed " << c.seed << " element " << i;
    }
}

TEST(Philox, PrefixStableBf16AndNegativeSeed) {
    std::vector<float> longer = randn(-1, 4096), shorter = randn(-1, 17);
    // An element depends on the seed and its position, not on how many are requested.
    for (int i = 0; i < 17; i++) EXPECT_EQ(longer[i], shorter[i]);
    double sum = 0, sq = 0;
    for (float f : longer) {
        ASSERT_TRUE(std::isfinite(f));
        EXPECT_TRUE(is_bf16(f));
        sum += f;
        sq += (double)f * f;
    }
    // For 4096 unit normals the mean deviates by about 1/64 = 0.016 and the mean square by about
    // 0.022, so both limits are four to five deviations wide.
    EXPECT_NEAR(sum / longer.size(), 0.0, 0.08);
    EXPECT_NEAR(sq / longer.size(), 1.0, 0.1);
    // The key is the seed's two's-complement halves: -1 differs from 0xFFFFFFFF alone.
    EXPECT_NE(randn(-1, 8), randn(0xFFFFFFFFll, 8));
    float untouched = 7.0f;
    // A count of 0 must write nothing.
    philox_randn(1, &untouched, 0);
    EXPECT_EQ(untouched, 7.0f);
}

TEST(SolverRegistry, SelectionByExactName) {
    // Null and the empty string both select the default. Other names must match exactly, including
    // case, or the lookup warns and falls back.
    EXPECT_STREQ(solver_select(nullptr)->name, "euler");
    EXPECT_STREQ(solver_select("")->name, "euler");
    EXPECT_STREQ(solver_select("stork4")->name, "stork4");
    EXPECT_STREQ(solver_select("dpm3m")->label, "DPM++ 3M");
    EXPECT_TRUE(solver_select("sde")->stochastic);
    testing::internal::CaptureStderr();
    EXPECT_STREQ(solver_select("Euler")->name, "euler");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[DiT] WARNING: unknown solver 'Euler', falling back to euler\n");
}

TEST(Solvers, EulerAndSdeAtTheEnd) {
    std::vector<float> x = {1.0f, -2.0f, 0.5f, 3.0f}, v = {0.5f, 1.0f, -1.0f, 2.0f};
    SolverState st;
    std::vector<float> e = x;
    solver_euler_step(e.data(), v.data(), 0.75f, 0.5f, 4, st);
    // fmaf rounds once, so a separate multiply and add could differ in the last bit and fail this
    // exact check. Element 0 is 1 - 0.25 * 0.5 = 0.875.
    for (int i = 0; i < 4; i++) EXPECT_EQ(e[i], std::fmaf(-0.25f, v[i], x[i]));

    // t_next = 0: the noise term vanishes and the clean estimate remains.
    int64_t seeds[2] = {5, INT64_MAX};  // the second seed wraps when the step is added
    // The state refers to this array, so it has to outlive the step call.
    st.seeds = seeds;
    st.batch = 2;
    st.item_size = 2;
    st.step_index = 3;
    std::vector<float> s = x;
    solver_sde_step(s.data(), v.data(), 0.4f, 0.0f, 4, st);
    // The clean estimate is x - t * v, for element 0 about 1 - 0.4 * 0.5 = 0.8.
    for (int i = 0; i < 4; i++) EXPECT_EQ(s[i], std::fmaf(-v[i], 0.4f, x[i]));
}

TEST(Solvers, SdeDrawsFromSeedPlusStepPlusOne) {
    std::vector<float> x(6, 0.0f), v(6, 0.0f);
    int64_t seeds[2] = {100, 200};
    SolverState st;
    st.seeds = seeds;
    st.batch = 2;
    st.item_size = 3;
    st.step_index = 4;
    solver_sde_step(x.data(), v.data(), 1.0f, 0.5f, 6, st);
    // With x and v zero the clean estimate is zero, which leaves t_next times the noise. The seeds
    // are 100 + 4 + 1 = 105 and 200 + 4 + 1 = 205, and each batch item starts its own sequence at
    // element 0.
    std::vector<float> e0 = randn(105, 3), e1 = randn(205, 3);
    for (int j = 0; j < 3; j++) {
        EXPECT_EQ(x[j], 0.5f * e0[j]);
        EXPECT_EQ(x[3 + j], 0.5f * e1[j]);
    }
}

TEST(Solvers, Dpm3mUsesOneTwoThreeVelocities) {
    SolverState st;
    std::vector<float> x = {1.0f}, v1 = {1.0f}, v2 = {2.0f}, v3 = {4.0f};
    solver_dpm3m_step(x.data(), v1.data(), 1.0f, 0.9f, 1, st);
    // Without history the first step is plain Euler.
    EXPECT_EQ(x[0], std::fmaf(-(1.0f - 0.9f), 1.0f, 1.0f));
    float before = x[0];
    solver_dpm3m_step(x.data(), v2.data(), 0.9f, 0.5f, 1, st);  // step sizes never enter the weights
    // The two-velocity weights give 1.5 * 2 - 0.5 * 1 = 2.5, times a step of 0.4, so x drops by
    // about 1.0.
    EXPECT_EQ(x[0], before - (0.9f - 0.5f) * (1.5f * 2.0f - 0.5f * 1.0f));
    before = x[0];
    solver_dpm3m_step(x.data(), v3.data(), 0.5f, 0.45f, 1, st);
    // The weights 23/12, -16/12 and 5/12 add up to 1 and give about 5.417 here. The terms stand in
    // this order because float addition depends on order and the comparison is exact.
    EXPECT_EQ(x[0], before - (0.5f - 0.45f) * (-16.0f / 12 * 2.0f + 23.0f / 12 * 4.0f + 5.0f / 12 * 1.0f));
    // The history has shifted by one: the newest velocity is in front, the second follows and the
    // first is gone.
    EXPECT_EQ(st.prev_velocity, v3);
    EXPECT_EQ(st.prev_velocity2, v2);
}

TEST(Stork4, TablesAndDegrees) {
    EXPECT_EQ(STORK4_MS[0], 1);
    EXPECT_EQ(STORK4_MS[49], 148);
    EXPECT_EQ(STORK4_RECF[0], 0.1762962957651941);
    EXPECT_EQ(STORK4_RECF[1], 0.10671314855438);
    EXPECT_EQ(STORK4_RECF[2], 0.1296319693918818);
    EXPECT_EQ(STORK4_RECF[3], 0.006097984609869632);
    const double fpa0[6] = {-0.149352078672699, 0.629768962985252,   -0.35520106157365,
                            0.0146745996307541, -0.0558517281602565, 0.590312931352706};
    const double fpb0[4] = {0.934502625489809, -0.426556402801135, -0.428612609028723, 0.744370090574855};
    for (int k = 0; k < 6; k++) EXPECT_EQ(STORK4_FPA[0][k], fpa0[k]);
    for (int k = 0; k < 4; k++) EXPECT_EQ(STORK4_FPB[0][k], fpb0[k]);

    // Consistency: the stage time reached by the recurrence plus the finishing weights is 1.
    int64_t off = 0;
    // The coefficients of all degrees lie back to back. Degree m takes 2m - 1 values: one for the
    // first stage, then a pair for each stage from 2 to m.
    for (int i = 0; i < STORK4_DEGREES; i++) {
        const int m = STORK4_MS[i];
        const double* r = STORK4_RECF + off;
        double t0 = 0.0, t1 = r[0];
        for (int j = 2; j <= m; j++) {
            const double next = r[2 * j - 3] + (1 + r[2 * j - 2]) * t1 - r[2 * j - 2] * t0;
            t0 = t1;
            t1 = next;
        }
        // For the first degree, 1, the loop does not run. The sum is 0.1763 from the table plus
        // 0.8237 from the four finishing weights, which is 1.
        EXPECT_NEAR(t1 + STORK4_FPB[i][0] + STORK4_FPB[i][1] + STORK4_FPB[i][2] + STORK4_FPB[i][3], 1.0, 1e-12)
            << "degree " << m;
        off += 2 * m - 1;
    }
    EXPECT_EQ(off, 4382);

    // A budget between two tabulated degrees goes up to the next one, as 21 to 22 and 100 to 105.
    // The result is never below 2, and large budgets stop at the last degree, 148.
    const int budgets[][2] = {{0, 2}, {1, 2}, {2, 2}, {10, 10}, {11, 11}, {21, 22}, {100, 105}, {1000, 148}};
    for (auto& b : budgets) EXPECT_EQ(stork4_degree(b[0]), b[1]) << "budget " << b[0];
}

// With a velocity quadratic in time the extrapolation is exact, so each step must
// integrate it exactly: x + h·v + h²/2·D1 + h³/6·D2 with the solver's own D1, D2.
TEST(Stork4, IntegratesQuadraticVelocityExactly) {
    auto vel = [](double tau, int i) { return 0.3 + 0.1 * i + (0.7 - 0.05 * i) * tau + (0.4 + 0.02 * i) * tau * tau; };
    const int n = 8;
    // The result must not depend on the number of stages, so the budgets run from the minimum to
    // one beyond the largest degree.
    for (int budget : {2, 10, 37, 1000}) {
        SolverState st;
        st.stork_substeps = budget;
        std::vector<float> x(n, 1.0f), v(n);
        const float ts[] = {1.0f, 0.9f, 0.75f, 0.55f, 0.3f};
        for (int k = 0; k + 1 < 5; k++) {
            const float t = ts[k], tn = ts[k + 1];
            for (int i = 0; i < n; i++) v[i] = (float)vel(t, i);
            std::vector<float> before = x;
            st.step_index = k;
            // Expected from the solver's own finite differences, in double.
            std::vector<double> want(n);
            for (int i = 0; i < n; i++) {
                const double h = (double)tn - t;
                double d1 = 0, d2 = 0;
                if (!st.history.empty()) {
                    const auto& last = st.history.back();
                    // step_size is the earlier time minus the later one, for example 1.0 - 0.9 =
                    // 0.1, so it is positive while h is negative. Mixing up the signs would flip
                    // the slope.
                    d1 = ((double)last.velocity[i] - v[i]) / last.step_size;
                    if (st.history.size() >= 2) {
                        const auto& prev = st.history[st.history.size() - 2];
                        const double a = last.step_size, b = prev.step_size;
                        // Second derivative from three points at unequal spacing, with the current
                        // velocity at 0, the last at a and the one before at a + b. For this
                        // quadratic and i = 0 it comes to 2 * 0.4 = 0.8.
                        d2 = 2 * (a * prev.velocity[i] - (a + b) * last.velocity[i] + b * v[i]) / (a * b * (a + b));
                    }
                }
                want[i] = k == 0 ? before[i] + h * v[i] : before[i] + h * v[i] + h * h / 2 * d1 + h * h * h / 6 * d2;
            }
            solver_stork4_step(x.data(), v.data(), t, tn, n, st);
            for (int i = 0; i < n; i++) EXPECT_NEAR(x[i], want[i], 2e-5) << "budget " << budget << " step " << k;
        }
        EXPECT_EQ(st.history.size(), 3u);
    }
}

TEST(Stork4, ConstantFieldAndNanFallback) {
    SolverState st;
    std::vector<float> x = {0.25f, -1.0f}, v = {2.0f, -3.0f};
    for (int k = 0; k < 3; k++) {
        st.step_index = k;
        std::vector<float> before = x;
        solver_stork4_step(x.data(), v.data(), 1.0f - 0.2f * k, 0.8f - 0.2f * k, 2, st);
        // A constant velocity has zero slope and curvature, so the stages must add up to a plain
        // step of -0.2 * v.
        for (int i = 0; i < 2; i++) EXPECT_NEAR(x[i], before[i] - 0.2f * v[i], 1e-5);
    }
    // A non-finite velocity defeats every attempt: Euler fallback with its line.
    std::vector<float> bad = {NAN, 1.0f};
    st.step_index = 5;
    testing::internal::CaptureStderr();
    solver_stork4_step(x.data(), bad.data(), 0.5f, 0.25f, 2, st);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[STORK4] step 5 t=0.5000: all sub steps NaN, Euler fallback\n");
    // The fallback step still advances the step index.
    EXPECT_EQ(st.step_index, 6);
}

TEST(Apg, IdentityCasesAndOrthogonalPart) {
    const int ch = 2, frames = 3;
    std::vector<float> cond = {1, 0, 2, 1, 3, -1}, uncond = {0, 1, 1, 1, 2, 2}, out(6);
    {
        // Each block gets a fresh buffer, since momentum left over from another case would change
        // the difference being tested.
        APGMomentumBuffer buf;
        apg_forward(cond.data(), uncond.data(), 1.0f, buf, out.data(), ch, frames);
        EXPECT_EQ(out, cond);
    }
    {
        APGMomentumBuffer buf;
        apg_forward(cond.data(), cond.data(), 7.0f, buf, out.data(), ch, frames);
        EXPECT_EQ(out, cond);
    }
    {
        // Channel 0: d = (1,1,1), cond = (1,2,3): only the part orthogonal to cond stays.
        APGMomentumBuffer buf;
        apg_forward(cond.data(), uncond.data(), 2.0f, buf, out.data(), ch, frames);
        // Values are interleaved as t * ch + channel. The squared norm is 1 + 4 + 9 = 14 and the
        // dot product with d is 6, so frame 0 yields 1 + (1 - 6/14), about 1.571. The norm of d,
        // sqrt(3), stays below the clip limit of 2.5.
        const double q = 14, p = 6 / std::sqrt(q);
        for (int t = 0; t < frames; t++) {
            const double u = cond[t * ch] / std::sqrt(q);
            EXPECT_FLOAT_EQ(out[t * ch], (float)(cond[t * ch] + (1.0 - p * u)));
        }
        EXPECT_TRUE(buf.initialized);
        // Second step: running average = d + (-0.75)·previous.
        apg_forward(cond.data(), uncond.data(), 2.0f, buf, out.data(), ch, frames);
        // The average holds 1.0 after the first call, so the second leaves 1 - 0.75 = 0.25.
        EXPECT_DOUBLE_EQ(buf.running_average[0], 1.0 - 0.75 * 1.0);
    }
}

TEST(Apg, NormClipAtTwoPointFive) {
    // cond zero: no projection, so the clipped difference passes through whole.
    const int ch = 1, frames = 2;
    std::vector<float> cond = {0, 0}, uncond = {-30, -40}, out(2);
    APGMomentumBuffer buf;
    apg_forward(cond.data(), uncond.data(), 2.0f, buf, out.data(), ch, frames);
    // The difference (30, 40) has norm 50 and is scaled by 2.5 / 50 = 0.05 to (1.5, 2.0). Guidance
    // 2 adds it once, as the factor is 2 - 1. The zero-length cond must not turn the projection
    // into NaN.
    EXPECT_FLOAT_EQ(out[0], 1.5f);
    EXPECT_FLOAT_EQ(out[1], 2.0f);
}
