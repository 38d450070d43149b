/*
 * Moves a batch of latents through flow-matching time, blends two velocity predictions into a
 * guided one and generates repeatable noise. solver_select picks a table row, and its step
 * function is called once per time interval with one predicted velocity, updating x in place. What
 * a rule needs from earlier steps sits in SolverState: past velocities for the multistep rules,
 * seeds and step index for the stochastic one. Each run therefore needs a fresh state and its
 * steps in order.
 */
#include "solver.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Row 0 has to stay euler: solver_select returns it for an empty name and as the fallback for an
// unknown one.
const SolverInfo SOLVER_REGISTRY[SOLVER_COUNT] = {
    {"euler", "ODE Euler", solver_euler_step, 1, 1, false, false},
    {"sde", "SDE Ancestral", solver_sde_step, 1, 1, false, true},
    {"dpm3m", "DPM++ 3M", solver_dpm3m_step, 1, 3, true, false},
    {"stork4", "STORK 4", solver_stork4_step, 1, 4, true, false},
};

const SolverInfo* solver_select(const char* name) {
    if (!name || !*name) return &SOLVER_REGISTRY[0];
    for (const SolverInfo& s : SOLVER_REGISTRY)
        if (std::strcmp(s.name, name) == 0) return &s;
    std::fprintf(stderr, "[DiT] WARNING: unknown solver '%s', falling back to euler\n", name);
    return &SOLVER_REGISTRY[0];
}

// Time falls, so dt is positive and the step subtracts: x = 1 and v = 2 from t = 1 to 0.75 give 1
// - 0.25 * 2 = 0.5.
void solver_euler_step(float* x, const float* v, float t, float t_next, int32_t n, SolverState&) {
    const float dt = t - t_next;
    for (int32_t i = 0; i < n; i++) x[i] = std::fmaf(-dt, v[i], x[i]);
}

// Goes back to the clean estimate x0, then mixes in fresh noise at the level of t_next. The extent
// comes from state.batch and state.item_size rather than n, and seeds must hold one entry per
// item. step_index is read but not advanced here; an unchanged index would draw the same noise
// again.
void solver_sde_step(float* x, const float* v, float t, float t_next, int32_t, SolverState& state) {
    const int32_t size = state.item_size;
    std::vector<float> eps(size > 0 ? size : 0);
    for (int32_t b = 0; b < state.batch; b++) {
        std::fill(eps.begin(), eps.end(), 0.0f);
        // Unsigned addition: a seed near the top of the range wraps instead of overflowing.
        const int64_t seed = (int64_t)((uint64_t)state.seeds[b] + (uint64_t)(int64_t)state.step_index + 1u);
        philox_randn(seed, eps.data(), size);
        float* xi = x + (int64_t)b * size;
        const float* vi = v + (int64_t)b * size;
        for (int32_t j = 0; j < size; j++) {
            const float x0 = std::fmaf(-vi[j], t, xi[j]);
            // At t_next = 0 the noise weight vanishes and x0 itself remains.
            xi[j] = std::fmaf(t_next, eps[j], (1.0f - t_next) * x0);
        }
    }
}

// Adams-Bashforth of order one, two, then three as the history fills; empty buffers tell which
// order applies. The weights of each order sum to 1 (23/12 - 16/12 + 5/12), so a constant velocity
// moves x as Euler would. Velocities left from another run would corrupt the first steps.
void solver_dpm3m_step(float* x, const float* v, float t, float t_next, int32_t n, SolverState& state) {
    const float dt = t - t_next;
    std::vector<float>& p1 = state.prev_velocity;
    std::vector<float>& p2 = state.prev_velocity2;
    if (p1.empty()) {
        for (int32_t i = 0; i < n; i++) x[i] = std::fmaf(-dt, v[i], x[i]);
    } else if (p2.empty()) {
        for (int32_t i = 0; i < n; i++) x[i] = x[i] - dt * (1.5f * v[i] - 0.5f * p1[i]);
    } else {
        const float w0 = 23.0f / 12.0f, w1 = -16.0f / 12.0f, w2 = 5.0f / 12.0f;
        for (int32_t i = 0; i < n; i++) {
            float d = w1 * p1[i];
            d += w0 * v[i];
            d += w2 * p2[i];
            x[i] = x[i] - dt * d;
        }
    }
    // Shift only after x is updated. On the first call the empty p1 lands in p2, which keeps the
    // second call at order two.
    p2.swap(p1);
    p1.assign(v, v + n);
}

void _stork_update_history(SolverState& state, const float* v, int32_t n, float step_size) {
    SolverState::VelocityRecord rec;
    rec.velocity.assign(v, v + n);
    rec.step_size = step_size;
    state.history.push_back(std::move(rec));
    while (state.history.size() >= 4) state.history.erase(state.history.begin());
}

int32_t stork4_degree(int32_t budget) {
    const int32_t s = budget < 2 ? 2 : budget;
    const int32_t want = s < 148 ? s : 148;
    for (int i = 0; i < STORK4_DEGREES; i++)
        if (STORK4_MS[i] >= want) return STORK4_MS[i];
    return STORK4_MS[STORK4_DEGREES - 1];
}

namespace {

double rms(const float* a, int32_t n) {
    double s = 0.0;
    for (int32_t i = 0; i < n; i++) s += (double)a[i] * (double)a[i];
    return std::sqrt(s / n);
}

// Taylor extrapolation of the current velocity to time tau.
struct Extrapolation {
    const float* v;
    const float* d1;  // null when dropped
    const float* d2;  // null when dropped
    float t;
    int32_t n;

    // Computes v + delta * d1 + delta^2 / 2 * d2. With v = 1.5 and d1 = 5, a tau 0.05 below t
    // gives 1.5 - 0.25 = 1.25.
    void at(float tau, float* out) const {
        const float delta = tau - t;
        const float half_sq = delta * 0.5f * delta;
        for (int32_t i = 0; i < n; i++) {
            float f = v[i];
            if (d1) f = std::fmaf(delta, d1[i], f);
            if (d2) f = std::fmaf(half_sq, d2[i], f);
            out[i] = f;
        }
    }
};

// One attempt at degree position `pos`; returns false when any element is not finite.
bool stork4_attempt(const float* x, const float* v, float t, float t_next, int32_t n, int pos, const Extrapolation& F,
                    std::vector<float>& result) {
    const int32_t m = STORK4_MS[pos];
    int64_t off = 0;
    // Degree m owns 2m - 1 coefficients in the flat table: one for the first stage and a pair for
    // each later one. For m = 5 these are r[0], then r[1], r[2] up to r[7], r[8].
    for (int i = 0; i < pos; i++) off += 2 * STORK4_MS[i] - 1;
    const double* r = STORK4_RECF + off;
    const float h = t_next - t;
    const float dt = t - t_next;

    std::vector<float> y_prev(x, x + n), y(n), y_next(n), f(n);
    const float hr0 = h * (float)r[0];
    for (int32_t i = 0; i < n; i++) y[i] = std::fmaf(hr0, v[i], x[i]);
    float t_prev_stage = t, t_stage = t + hr0;
    for (int32_t j = 2; j <= m; j++) {
        const float alpha = h * (float)r[2 * j - 3];
        const float beta = (float)r[2 * j - 2];
        F.at(t_stage, f.data());
        // The weights of y and y_prev add up to 1, so the latent is carried along unscaled and
        // only the alpha terms move it.
        for (int32_t i = 0; i < n; i++) y_next[i] = alpha * f[i] + (1.0f + beta) * y[i] - beta * y_prev[i];
        // The same recurrence with a velocity of 1 gives the time y_next belongs to, where the
        // next stage extrapolates.
        const float t_next_stage = alpha + (1.0f + beta) * t_stage - beta * t_prev_stage;
        y_prev.swap(y);
        y.swap(y_next);
        t_prev_stage = t_stage;
        t_stage = t_next_stage;
    }

    const float a1 = (float)STORK4_FPA[pos][0], a2 = (float)STORK4_FPA[pos][1], a3 = (float)STORK4_FPA[pos][2];
    const float a4 = (float)STORK4_FPA[pos][3], a5 = (float)STORK4_FPA[pos][4], a6 = (float)STORK4_FPA[pos][5];
    const float tau1 = t_stage;
    // h is -dt, so subtracting dt * a4 moves the same way as adding h * a4.
    const float taus[4] = {tau1, tau1 + h * a1, (tau1 + h * a2) + h * a3, ((tau1 - dt * a4) - dt * a5) - dt * a6};
    result = y;
    for (int k = 0; k < 4; k++) {
        const float w = h * (float)STORK4_FPB[pos][k];
        F.at(taus[k], f.data());
        for (int32_t i = 0; i < n; i++) result[i] = std::fmaf(w, f[i], result[i]);
    }
    for (int32_t i = 0; i < n; i++)
        if (!std::isfinite(result[i])) return false;
    return true;
}

int stork4_position(int32_t budget) {
    const int32_t m = stork4_degree(budget);
    for (int i = 0; i < STORK4_DEGREES; i++)
        if (STORK4_MS[i] == m) return i;
    return STORK4_DEGREES - 1;
}

}  // namespace

// The internal stages read an extrapolation of v built from up to two earlier records, so one
// velocity serves the whole step. Index 0 marks the start of a run and takes an Euler step; this
// function advances step_index itself.
void solver_stork4_step(float* x, const float* v, float t, float t_next, int32_t n, SolverState& state) {
    const float dt = t - t_next;
    if (state.step_index == 0) {
        for (int32_t i = 0; i < n; i++) x[i] = std::fmaf(-dt, v[i], x[i]);
        _stork_update_history(state, v, n, dt);
        state.step_index = 1;
        return;
    }

    std::vector<float> d1, d2;
    bool use_d1 = false, use_d2 = false;
    const double rms_v = rms(v, n);
    if (!state.history.empty() && state.history.back().step_size != 0.0f) {
        const SolverState::VelocityRecord& last = state.history.back();
        const float h1 = last.step_size;
        d1.resize(n);
        // The last record was taken at t + h1, so this is the slope dv/dt: 2.0 then and 1.5 now,
        // 0.1 apart, give 5.
        for (int32_t i = 0; i < n; i++) d1[i] = (last.velocity[i] - v[i]) / h1;
        // Drop the slope when the change over the last step exceeds five times the RMS of v, since
        // extrapolating it would swamp v. d2 gets a similar test and is used only along with d1.
        use_d1 = !(rms_v > 0.0 && rms(d1.data(), n) * std::fabs((double)h1) > 5.0 * rms_v);
        if (use_d1 && state.history.size() >= 2) {
            const SolverState::VelocityRecord& prev = state.history[state.history.size() - 2];
            const double a = h1, b = prev.step_size;
            const double denom = a * b * (a + b);
            if (prev.step_size != 0.0f && std::fabs(denom) >= 1e-30) {
                d2.resize(n);
                // Second derivative through unevenly spaced points t, t + a and t + a + b. Values
                // 0, 1 and 4 with a = b = 1 give 2 * (4 - 2 + 0) / 2 = 2.
                for (int32_t i = 0; i < n; i++)
                    d2[i] = (float)(2.0 * (a * prev.velocity[i] - (a + b) * last.velocity[i] + b * v[i]) / denom);
                use_d2 = !(rms_v > 0.0 && rms(d2.data(), n) * a * a > 5.0 * rms_v);
            }
        }
    }
    const Extrapolation F{v, use_d1 ? d1.data() : nullptr, use_d1 && use_d2 ? d2.data() : nullptr, t, n};

    std::vector<float> result;
    int32_t budget = state.stork_substeps < 2 ? 2 : state.stork_substeps;
    bool done = false;
    for (;;) {
        if (stork4_attempt(x, v, t, t_next, n, stork4_position(budget), F, result)) {
            done = true;
            break;
        }
        // An attempt leaves x untouched, so it can be repeated with half the budget: 10 is
        // followed by 5 and 2.
        if (budget <= 3) break;
        budget /= 2;
    }
    if (done) {
        std::memcpy(x, result.data(), sizeof(float) * (size_t)n);
    } else {
        for (int32_t i = 0; i < n; i++) x[i] = std::fmaf(-dt, v[i], x[i]);
        std::fprintf(stderr, "[STORK4] step %d t=%.4f: all sub steps NaN, Euler fallback\n", state.step_index, t);
    }
    _stork_update_history(state, v, n, dt);
    state.step_index = state.step_index + 1;
}

// Smooths the guidance difference over steps, limits its norm, removes its part along cond and
// adds the rest with weight guidance_scale - 1, so a scale of 1 returns cond. Norms are per
// channel over all frames. Each item needs its own buffer, and later calls must keep the same
// channels * frames.
void apg_forward(const float* cond, const float* uncond, float guidance_scale, APGMomentumBuffer& buffer, float* out,
                 int32_t channels, int32_t frames) {
    const int64_t n = (int64_t)channels * frames;
    std::vector<double> d(n);
    for (int64_t i = 0; i < n; i++) d[i] = (double)cond[i] - (double)uncond[i];
    if (buffer.initialized) {
        // A negative momentum damps a steady difference: at -0.75, two differences of 1 yield 1,
        // then 1 - 0.75 = 0.25.
        for (int64_t i = 0; i < n; i++) buffer.running_average[i] = d[i] + buffer.momentum * buffer.running_average[i];
    } else {
        buffer.running_average = d;
        buffer.initialized = true;
    }
    // Work on a copy, so the clipping below does not feed back into the average.
    d = buffer.running_average;

    for (int32_t c = 0; c < channels; c++) {
        double sq = 0.0;
        for (int32_t t = 0; t < frames; t++) sq += d[(int64_t)t * channels + c] * d[(int64_t)t * channels + c];
        const double nu = std::sqrt(sq < 0.0 ? 0.0 : sq);
        if (nu > 1e-60) {
            // Caps the norm at 2.5: a norm of 5 is scaled by 0.5, one of 2 is left alone.
            const double sigma = std::fmin(2.5 / nu, 1.0);
            if (sigma < 1.0)
                for (int32_t t = 0; t < frames; t++) d[(int64_t)t * channels + c] *= sigma;
        }
        double q = 0.0;
        for (int32_t t = 0; t < frames; t++) {
            const double cv = cond[(int64_t)t * channels + c];
            q += cv * cv;
        }
        const double norm = std::sqrt(q);
        // A silent channel has no direction; the zero vector makes its whole difference count as
        // orthogonal.
        auto unit = [&](int64_t k) { return q > 1e-60 ? (double)cond[k] / norm : 0.0; };
        double p = 0.0;
        for (int32_t t = 0; t < frames; t++) p += d[(int64_t)t * channels + c] * unit((int64_t)t * channels + c);
        for (int32_t t = 0; t < frames; t++) {
            const int64_t k = (int64_t)t * channels + c;
            const double orth = d[k] - p * unit(k);
            out[k] = (float)((double)cond[k] + ((double)guidance_scale - 1.0) * orth);
        }
    }
}

namespace {

inline void mulhilo(uint32_t a, uint32_t b, uint32_t& hi, uint32_t& lo) {
    const uint64_t p = (uint64_t)a * b;
    hi = (uint32_t)(p >> 32);
    lo = (uint32_t)p;
}

inline float round_to_bf16(float z) {
    uint32_t bits;
    std::memcpy(&bits, &z, 4);
    // Rounds to nearest with ties to even: 0x3F808000 goes down to 0x3F800000, 0x3F818000 up to
    // 0x3F820000.
    bits = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
    std::memcpy(&z, &bits, 4);
    return z;
}

inline float bits_to_float(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

}  // namespace

void philox_randn(int64_t seed, float* out, int32_t n) {
    const uint64_t s = (uint64_t)seed;
    const uint32_t key0 = (uint32_t)s, key1 = (uint32_t)(s >> 32);
    const float two_pi_2_32 = bits_to_float(0x30C90FDBu);  // 2π / 2^32
    const float pi_2_32 = bits_to_float(0x30490FDBu);      // π / 2^32
    const float inv_2_32 = 0x1p-32f, inv_2_33 = 0x1p-33f;
    for (int32_t i = 0; i < n; i++) {
        // The element index is the counter and the seed is the key, so nothing carries over
        // between elements and a larger n only extends the same sequence.
        uint32_t c0 = 0, c1 = 0, c2 = (uint32_t)i, c3 = 0;
        uint32_t k0 = key0, k1 = key1;
        for (int r = 0; r < 10; r++) {
            uint32_t hi0, lo0, hi1, lo1;
            mulhilo(c0, 0xD2511F53u, hi0, lo0);
            mulhilo(c2, 0xCD9E8D57u, hi1, lo1);
            const uint32_t n0 = hi1 ^ c1 ^ k0, n2 = hi0 ^ c3 ^ k1;
            c0 = n0;
            c1 = lo1;
            c2 = n2;
            c3 = lo0;
            k0 += 0x9E3779B9u;
            k1 += 0xBB67AE85u;
        }
        // The half-step offset keeps u above 0 and the logarithm finite: c0 = 0 gives 2^-33, which
        // bounds the magnitude near 6.76. Only the sine half of the Box-Muller pair is used.
        const float u = std::fmaf((float)c0, inv_2_32, inv_2_33);
        const float theta = std::fmaf((float)c1, two_pi_2_32, pi_2_32);
        const float z = std::sqrt(-2.0f * std::log(u)) * std::sin(theta);
        out[i] = round_to_bf16(z);
    }
}
