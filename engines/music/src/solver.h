// Flow-matching step rules, adaptive projected guidance and the Philox noise
// source shared by the DiT sampling loop.
//
// Time runs from 1 (noise) to 0 (clean). A latent at time t is
// (1 - t)·x0 + t·noise, the network predicts the velocity v, and the clean
// estimate is x - t·v. Latents are item-major, then frame, channels fastest.
#pragma once

#include <cstdint>
#include <vector>

struct SolverState {
    struct VelocityRecord {
        std::vector<float> velocity;  // full-batch copy of one step's velocity
        float step_size = 0.0f;       // that step's t - t_next
    };

    int32_t step_index = 0;
    std::vector<float> prev_velocity;
    std::vector<float> prev_velocity2;
    std::vector<VelocityRecord> history;  // at most 3 records, oldest first
    int32_t stork_substeps = 10;
    const int64_t* seeds = nullptr;  // borrowed: one noise seed per batch item
    int32_t batch = 0;
    int32_t item_size = 0;  // floats per item (T·ch)
};

// Moves the whole batch x (n floats, in place) from time t to t_next.
using SolverStepFn = void (*)(float* x, const float* v, float t, float t_next, int32_t n, SolverState& state);

struct SolverInfo {
    const char* name;
    const char* label;
    SolverStepFn step;
    int32_t nfe_per_step;
    int32_t order;
    bool multistep;
    bool stochastic;  // the sampling loop skips its DCW correction after such a step
};

constexpr int SOLVER_COUNT = 4;
extern const SolverInfo SOLVER_REGISTRY[SOLVER_COUNT];

// Row for `name`: empty or null picks "euler" silently; an unknown name logs a
// warning and picks "euler". Names are case-sensitive.
const SolverInfo* solver_select(const char* name);

void solver_euler_step(float* x, const float* v, float t, float t_next, int32_t n, SolverState& state);
void solver_sde_step(float* x, const float* v, float t, float t_next, int32_t n, SolverState& state);
void solver_dpm3m_step(float* x, const float* v, float t, float t_next, int32_t n, SolverState& state);
void solver_stork4_step(float* x, const float* v, float t, float t_next, int32_t n, SolverState& state);

// Keeps a copy of v[0, n) with its step size; only the 3 newest records stay.
void _stork_update_history(SolverState& state, const float* v, int32_t n, float step_size);

// STORK-4 degree actually used for a degree budget (the first tabulated degree
// >= min(budget, 148), budget at least 2). Exposed for tests.
int32_t stork4_degree(int32_t budget);

struct APGMomentumBuffer {
    double momentum = -0.75;
    std::vector<double> running_average;
    bool initialized = false;
};

// Guided velocity of one batch item (frames x channels floats, channel fastest).
void apg_forward(const float* cond, const float* uncond, float guidance_scale, APGMomentumBuffer& buffer, float* out,
                 int32_t channels, int32_t frames);

// n standard normals from counter-based Philox4x32-10, rounded to bfloat16
// precision. Element i depends only on (seed, i).
void philox_randn(int64_t seed, float* out, int32_t n);

// ROCK4 coefficients (generated source).
constexpr int STORK4_DEGREES = 50;
extern const int32_t STORK4_MS[STORK4_DEGREES];
extern const double STORK4_RECF[4382];
extern const double STORK4_FPA[STORK4_DEGREES][6];
extern const double STORK4_FPB[STORK4_DEGREES][4];
