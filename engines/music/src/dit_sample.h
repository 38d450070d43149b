// The DiT sampling loop: walks the time schedule from noise to clean latents,
// evaluating the network once (or twice, for two-pass guidance) per step,
// guiding, stepping the solver and applying the DCW correction. Everything but
// the network forward is host code over float arrays; the network is reached
// through DiTStepModel, so the loop runs the same over the real ggml graph and
// over a plain function in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "debug_dump.h"
#include "dit.h"

// What the loop needs of the network: named graph inputs ("input_latents"
// renamed "proj_in_input", "enc_hidden", "t", "t_r", "positions",
// "sa_mask_sw", "ca_mask"), a compute, and the "velocity" output.
struct DiTStepModel {
    virtual ~DiTStepModel() = default;
    // True when every node runs on the main backend through one allocator:
    // then inputs stay resident between computes and need uploading once.
    virtual bool single_backend() const = 0;
    virtual void set_input(const char* name, const void* data, size_t bytes) = 0;
    virtual bool compute() = 0;
    virtual void read_velocity(float* out, size_t count) = 0;
    // Step-0 dump of a named graph tensor; absent names are skipped.
    virtual void dump_graph_tensor(const DebugDumper* dumper, const char* name) {}
    // Gives back the allocator (single backend) or resets the scheduler.
    virtual void release() {}
};

struct DiTSampleArgs {
    // Network shape.
    int32_t latent_channels = 64;           // A
    int32_t in_channels = 192;              // C_in = context channels + A
    int32_t patch_size = 1;                 // P
    int32_t sliding_window = 0;             // W
    int32_t enc_width = DIT_ENCODER_WIDTH;  // E
    int32_t n_layers = 1;                   // L (names the last block's dump)
    // Inputs.
    const float* noise = nullptr;    // N·T·A
    const float* context = nullptr;  // N·T·C_ctx
    const float* enc = nullptr;      // N·enc_S·E
    int32_t enc_S = 0;
    int32_t T = 0;
    int32_t N = 1;
    int32_t steps = 0;
    const float* schedule = nullptr;
    float* output = nullptr;  // N·T·A, written at the last step only
    float guidance_scale = 1.0f;
    const DebugDumper* dumper = nullptr;
    const float* context_silence = nullptr;
    int32_t cover_switch_step = -1;
    bool (*progress)(void*) = nullptr;
    void* progress_ctx = nullptr;
    const int32_t* enc_lens = nullptr;
    const float* enc_noncover = nullptr;
    const int32_t* enc_lens_noncover = nullptr;
    const int64_t* seeds = nullptr;
    bool batch_cfg = true;
    float dcw_scaler = 0.0f;
    float dcw_high_scaler = 0.0f;
    const char* dcw_mode = "low";
    const char* solver = nullptr;
    int32_t stork_substeps = 10;
};

struct DiTSamplePlan {
    bool guided = false;
    bool batched = false;
    int32_t Ng = 0;  // items in the graph: N, or 2N with batched guidance
};

// Decides guidance and the graph batch and logs the batch line. `has_null_cond`:
// the DiT carries the unconditional encoder row.
DiTSamplePlan dit_sample_plan(const DiTSampleArgs& a, bool has_null_cond);

// Runs the loop on a graph of plan.Ng items whose buffers are allocated.
// `null_cond` is the unconditional row (E floats) when guided. 0, or -1 when
// cancelled or a compute fails (the output is then untouched).
int dit_sample_run(DiTStepModel& model, const DiTSampleArgs& a, const DiTSamplePlan& plan,
                   const std::vector<float>& null_cond);

// DCW correction of one item after a solver step from t to t_next; x holds the
// moved latents, v the step's velocity, both T·A floats. Exposed for tests.
void dit_dcw_item(float* x, const float* v, int32_t T, int32_t A, float t, float t_next, float scaler,
                  float high_scaler, const char* mode);

// The loop over the DiT's forward graph: builds it once for the batch, runs
// dit_sample_run over it. 0, or -1 when cancelled or the graph fails.
int32_t dit_ggml_generate(DiTGGML* dit, const float* noise, const float* context, const float* enc, int32_t enc_S,
                          int32_t T, int32_t N, int32_t steps, const float* schedule, float* output,
                          float guidance_scale, const DebugDumper* dumper, const float* context_silence,
                          int32_t cover_switch_step, bool (*progress)(void*), void* progress_ctx,
                          const int32_t* enc_lens, const float* enc_noncover, const int32_t* enc_lens_noncover,
                          const int64_t* seeds, bool batch_cfg, float dcw_scaler, float dcw_high_scaler,
                          const char* dcw_mode, const char* solver, int32_t stork_substeps);
