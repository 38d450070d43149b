/*
 * Turns a batch of noise into latents by repeated network evaluations: a plan fixes guidance and
 * graph batch size, the graph is built and allocated once, and the loop then re-uploads inputs,
 * computes, reads the velocity and moves the latents. The current latents live in one host array
 * that the solver and the frame-pair correction change in place, and the caller's output is filled
 * only at the last step. How often an input is uploaded depends on whether the graph runs through
 * one allocator or through the scheduler. The loop releases that allocator or resets the scheduler
 * on each way out, so the caller frees only the graph context.
 */
#include "dit_sample.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "solver.h"

namespace {

// Bit patterns of IEEE half floats: a mask entry is added to an attention score, so zero leaves
// the score alone and minus infinity gives the position no weight after softmax.
constexpr uint16_t HALF_ZERO = 0x0000;
constexpr uint16_t HALF_NEG_INF = 0xFC00;

// Batch arrays start with item 0, so passing the batch pointer with the dimensions of one item
// dumps that item alone.
void dump_item0(const DebugDumper* d, const std::string& name, const float* data, int32_t T, int32_t A) {
    const int32_t dims[2] = {T, A};
    debug_dump(d, name.c_str(), data, dims, 2);
}

// fmt must hold exactly one %d. Names longer than 63 characters are cut.
std::string step_name(const char* fmt, int32_t k) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, k);
    return buf;
}

// Gives all S query rows of one item the same pattern, open for the first len encoder rows. With
// enc_S = 4 and len = 2 each row is 0, 0, -inf, -inf; a len of enc_S or more opens everything.
void fill_ca_rows(std::vector<uint16_t>& mask, int32_t item, int32_t S, int32_t enc_S, int32_t len) {
    uint16_t* rows = mask.data() + (size_t)item * S * enc_S;
    for (int32_t i = 0; i < S; i++)
        for (int32_t j = 0; j < enc_S; j++) rows[(size_t)i * enc_S + j] = j < len ? HALF_ZERO : HALF_NEG_INF;
}

}  // namespace

// Guidance needs both a scale above 1.0 and the unconditional row; a scale of exactly 1.0 runs
// unguided without a warning. For N = 3 and scale 7, batched guidance gives Ng = 6, while two-pass
// guidance keeps Ng = 3 and computes twice per step.
DiTSamplePlan dit_sample_plan(const DiTSampleArgs& a, bool has_null_cond) {
    DiTSamplePlan p;
    const int32_t S = a.T / a.patch_size;
    if (a.guidance_scale > 1.0f && !has_null_cond) {
        std::fprintf(stderr, "[DiT] WARNING: guidance_scale=%.1f but null_condition_emb not found. Disabling CFG.\n",
                     a.guidance_scale);
    }
    p.guided = a.guidance_scale > 1.0f && has_null_cond;
    p.batched = p.guided && a.batch_cfg;
    p.Ng = p.batched ? 2 * a.N : a.N;
    std::fprintf(stderr, "[DiT] Batch N=%d, T=%d, S=%d, enc_S=%d%s\n", a.N, a.T, S, a.enc_S,
                 p.batched ? ", CFG batched 2N" : (p.guided ? ", CFG 2-pass" : ""));
    return p;
}

// Pushes x away from the clean estimate implied by v, either directly ("pix") or separately on the
// sum and the difference of neighbouring frames. Works in place, channel by channel, on one item.
void dit_dcw_item(float* x, const float* v, int32_t T, int32_t A, float t, float t_next, float s, float s_h,
                  const char* mode) {
    const size_t n = (size_t)T * A;
    std::vector<float> d(n);
    // The estimate is what remains after following v from t_next down to 0, so x - d equals t_next
    // * v. With x = 1, v = 2 and t_next = 0.5, d is 0. It is taken in full before x changes.
    for (size_t i = 0; i < n; i++) d[i] = x[i] - t_next * v[i];

    const std::string m = mode ? mode : "";
    // This mode applies s unscaled by t and ignores s_h: with s = 0.1, x = 1 and d = 0 give 1.1.
    if (m == "pix") {
        if (s != 0.0f)
            for (size_t i = 0; i < n; i++) x[i] = x[i] + s * (x[i] - d[i]);
        return;
    }
    float w_low = 0.0f, w_high = 0.0f;
    // The low band is weighted by t and the high band by 1 - t, so the emphasis moves from low to
    // high as t falls. Note that "high" takes its strength from s; s_h counts only in "double".
    // There t = 0.75, s = 0.1 and s_h = 0.2 give w_low = 0.075 and w_high = 0.05.
    if (m == "high") {
        w_high = (1.0f - t) * s;
    } else if (m == "double") {
        w_low = t * s;
        w_high = (1.0f - t) * s_h;
    } else {  // "low" and any unknown name
        w_low = t * s;
    }
    // Leaving here keeps x bit for bit, where a transform there and back could add rounding.
    if (w_low == 0.0f && w_high == 0.0f) return;

    // 1/sqrt(2), used in both directions: since c * c is one half, zero weights would give the
    // pair back. Frames 3 and 1 become L = 4c and H = 2c, and (L + H) * c is 3 again.
    const float c = 0.70710677f;
    // Rounded up so that an odd last frame is handled too: T = 5 gives three pairs, the third
    // holding frame 4 alone.
    const int32_t pairs = (T + 1) / 2;
    for (int32_t ch = 0; ch < A; ch++) {
        for (int32_t j = 0; j < pairs; j++) {
            const int32_t f0 = 2 * j, f1 = 2 * j + 1;
            const bool has_f1 = f1 < T;
            const float x0 = x[(size_t)f0 * A + ch], d0 = d[(size_t)f0 * A + ch];
            float L, H, Ld, Hd;
            if (has_f1) {
                const float x1 = x[(size_t)f1 * A + ch], d1 = d[(size_t)f1 * A + ch];
                L = (x0 + x1) * c;
                H = (x0 - x1) * c;
                Ld = (d0 + d1) * c;
                Hd = (d0 - d1) * c;
            } else {
                // A lone frame is treated as if its partner were zero, which makes sum and
                // difference equal. With no weights (L + H) * c is still x0, and the missing
                // partner is not written back.
                L = H = x0 * c;
                Ld = Hd = d0 * c;
            }
            if (w_low != 0.0f) L = L + w_low * (L - Ld);
            if (w_high != 0.0f) H = H + w_high * (H - Hd);
            x[(size_t)f0 * A + ch] = (L + H) * c;
            if (has_f1) x[(size_t)f1 * A + ch] = (L - H) * c;
        }
    }
}

// The schedule needs a.steps entries and no closing zero, as the last step goes from its own t
// straight to 0. N * T * A must fit in an int32_t, because the solver gets the count as one.
int dit_sample_run(DiTStepModel& model, const DiTSampleArgs& a, const DiTSamplePlan& plan,
                   const std::vector<float>& null_cond) {
    const int32_t N = a.N, T = a.T, A = a.latent_channels, C_in = a.in_channels, C_ctx = C_in - A;
    const int32_t P = a.patch_size, S = T / P, W = a.sliding_window, E = a.enc_width, enc_S = a.enc_S;
    const int32_t Ng = plan.Ng;
    // Read once and kept, because release() drops the allocator this answer is based on.
    const bool single = model.single_backend();
    const bool two_pass = plan.guided && !plan.batched;
    const size_t item = (size_t)T * A;
    const size_t n_all = (size_t)N * item;

    // Positions and masks.
    std::vector<int32_t> positions((size_t)Ng * S);
    // Each item counts its positions from 0; batched items do not continue one another.
    for (int32_t b = 0; b < Ng; b++)
        for (int32_t s = 0; s < S; s++) positions[(size_t)b * S + s] = s;
    // Starts fully open. A window of S or more needs no masking, since two positions are at most S
    // - 1 apart.
    std::vector<uint16_t> sa_mask((size_t)Ng * S * S, HALF_ZERO);
    for (int32_t b = 0; b < N; b++) {
        if (W > 0 && W < S) {
            uint16_t* m = sa_mask.data() + (size_t)b * S * S;
            // Row i sees W positions to each side and itself: with W = 2, row 5 is open for
            // columns 3 to 7.
            for (int32_t i = 0; i < S; i++)
                for (int32_t j = 0; j < S; j++) m[(size_t)i * S + j] = std::abs(i - j) <= W ? HALF_ZERO : HALF_NEG_INF;
        }
    }
    std::vector<uint16_t> ca_mask((size_t)Ng * S * enc_S);
    // Without enc_lens, all encoder rows of every item are open.
    for (int32_t b = 0; b < N; b++) fill_ca_rows(ca_mask, b, S, enc_S, a.enc_lens ? a.enc_lens[b] : enc_S);
    // Gives each unconditional item the masks of its conditional twin, item b - N. Without batched
    // guidance Ng equals N and the loop does nothing.
    auto copy_batched_masks = [&](bool sa) {
        for (int32_t b = N; b < Ng; b++) {
            if (sa)
                std::memcpy(&sa_mask[(size_t)b * S * S], &sa_mask[(size_t)(b - N) * S * S], sizeof(uint16_t) * S * S);
            std::memcpy(&ca_mask[(size_t)b * S * enc_S], &ca_mask[(size_t)(b - N) * S * enc_S],
                        sizeof(uint16_t) * S * enc_S);
        }
    };
    copy_batched_masks(true);
    auto upload_positions_and_masks = [&] {
        model.set_input("positions", positions.data(), positions.size() * sizeof(int32_t));
        model.set_input("sa_mask_sw", sa_mask.data(), sa_mask.size() * sizeof(uint16_t));
        model.set_input("ca_mask", ca_mask.data(), ca_mask.size() * sizeof(uint16_t));
    };
    // With one allocator this upload serves the whole run; on the scheduler it is repeated before
    // each compute.
    upload_positions_and_masks();

    // One buffer per item, kept outside the step loop so that it carries over between steps
    // without mixing the items.
    std::vector<APGMomentumBuffer> momentum;
    if (plan.guided) {
        momentum.resize((size_t)N);
        std::fprintf(stderr, "[DiT] CFG enabled: guidance_scale=%.1f, %s, N_graph=%d\n", a.guidance_scale,
                     plan.batched ? "batched" : "2-pass", Ng);
    }

    // The noise is copied because the solver moves xt in place and the caller's array is const.
    std::vector<float> xt(a.noise, a.noise + n_all), v(n_all, 0.0f), vt_cond, vt_uncond;
    if (plan.guided) {
        vt_cond.resize(n_all);
        vt_uncond.resize(n_all);
    }
    // Each frame holds C_ctx context floats followed by A latent floats. With 192 input channels
    // and 64 latent ones, the context takes 0 to 127 and the latents 128 to 191.
    std::vector<float> latent_in((size_t)Ng * T * C_in, 0.0f);
    // g % N gives both halves of a guided batch the same context: with N = 2 and Ng = 4, item 3
    // reads context 1. Only the context part of a frame is written, so the latents beside it stay.
    auto fill_context = [&](const float* ctx) {
        for (int32_t g = 0; g < Ng; g++)
            for (int32_t t = 0; t < T; t++)
                std::memcpy(&latent_in[((size_t)g * T + t) * C_in], &ctx[((size_t)(g % N) * T + t) * C_ctx],
                            sizeof(float) * C_ctx);
    };
    fill_context(a.context);

    const size_t enc_item = (size_t)enc_S * E;
    std::vector<float> enc_buf((size_t)Ng * enc_item, 0.0f), null_buf;
    // Covers the N conditional items; under batched guidance the rest of the buffer gets the
    // unconditional rows below.
    std::memcpy(enc_buf.data(), a.enc, sizeof(float) * N * enc_item);
    if (plan.guided) {
        const int32_t e_dims[1] = {E};
        debug_dump(a.dumper, "null_condition_emb", null_cond.data(), e_dims, 1);
        // The single unconditional row is repeated enc_S times, so it fits the encoder input that
        // the graph was built for.
        std::vector<float> uncond(enc_item);
        for (int32_t r = 0; r < enc_S; r++) std::memcpy(&uncond[(size_t)r * E], null_cond.data(), sizeof(float) * E);
        const int32_t u_dims[2] = {enc_S, E};
        debug_dump(a.dumper, "null_enc_hidden", uncond.data(), u_dims, 2);
        // With two passes the graph has room for N items only, so the unconditional rows wait in
        // their own buffer and are swapped in for the second compute. Batched, they fill the items
        // from N on, which is what the graph builder's n_uniform = N relies on.
        if (two_pass) {
            null_buf.resize((size_t)N * enc_item);
            for (int32_t b = 0; b < N; b++)
                std::memcpy(&null_buf[b * enc_item], uncond.data(), sizeof(float) * enc_item);
        } else {
            for (int32_t b = N; b < Ng; b++)
                std::memcpy(&enc_buf[b * enc_item], uncond.data(), sizeof(float) * enc_item);
        }
    }
    auto upload_enc = [&](const std::vector<float>& buf) {
        model.set_input("enc_hidden", buf.data(), buf.size() * sizeof(float));
    };
    upload_enc(enc_buf);

    const SolverInfo* solver = solver_select(a.solver);
    std::fprintf(stderr, "[DiT] Solver: %s (%d NFE/step, order %d)\n", solver->label, solver->nfe_per_step,
                 solver->order);
    // Lives across all steps, so whatever a solver keeps in it survives from one step to the next.
    SolverState state;
    state.stork_substeps = a.stork_substeps;
    state.seeds = a.seeds;
    state.batch = N;
    state.item_size = (int32_t)item;

    // Both time inputs receive the same value.
    auto upload_t = [&](float t) {
        model.set_input("t", &t, sizeof t);
        model.set_input("t_r", &t, sizeof t);
    };
    // Refreshes only the latent part of each frame but uploads the whole input, so a context
    // replaced by fill_context reaches the network here without an upload of its own.
    auto upload_latents = [&] {
        for (int32_t g = 0; g < Ng; g++)
            for (int32_t t = 0; t < T; t++)
                std::memcpy(&latent_in[((size_t)g * T + t) * C_in + C_ctx], &xt[((size_t)(g % N) * T + t) * A],
                            sizeof(float) * A);
        model.set_input("proj_in_input", latent_in.data(), latent_in.size() * sizeof(float));
    };
    // fmt must take two integers, the step and the step count. Releasing here lets every early
    // return leave the model as a normal end does.
    auto fail = [&](const char* fmt, int32_t k) {
        std::fprintf(stderr, fmt, k, a.steps);
        model.release();
        return -1;
    };

    bool switched = false;
    // One positive scaler is enough to switch the correction on; whether it has an effect then
    // depends on the mode's weights.
    const bool dcw_on = std::fmax(a.dcw_scaler, a.dcw_high_scaler) > 0.0f && !solver->stochastic;
    for (int32_t k = 0; k < a.steps; k++) {
        // Polled once per step before any compute, so a cancel request waits for the running step
        // to finish, both passes included.
        if (a.progress && a.progress(a.progress_ctx)) return fail("[DiT] Cancelled at step %d/%d\n", k);
        const float t = a.schedule[k];

        // The unsigned comparison turns the default of -1 into 4294967295, which no step reaches,
        // so a negative value means no switch. The flag makes the change happen once.
        if (a.context_silence && (uint32_t)k >= (uint32_t)a.cover_switch_step && !switched) {
            switched = true;
            fill_context(a.context_silence);
            // The replacement must have the same enc_S rows per item, since the graph's shape is
            // fixed. Unconditional items keep their rows and masks: their encoder rows are all the
            // same, so which of them are open does not alter the attention result.
            if (a.enc_noncover) {
                std::memcpy(enc_buf.data(), a.enc_noncover, sizeof(float) * N * enc_item);
                if (a.enc_lens_noncover)
                    for (int32_t b = 0; b < N; b++) fill_ca_rows(ca_mask, b, S, enc_S, a.enc_lens_noncover[b]);
            }
            // Resident inputs must be replaced explicitly here; on the scheduler the uploads below
            // send them anyway.
            if (single) {
                upload_enc(enc_buf);
                model.set_input("ca_mask", ca_mask.data(), ca_mask.size() * sizeof(uint16_t));
            }
            std::fprintf(stderr, "[DiT] Cover: switched to non-cover context at step %d/%d\n", k, a.steps);
        }

        upload_t(t);
        // Two-pass guidance left the unconditional rows in this input at the end of the previous
        // step, so the conditional ones must go back even when inputs are resident.
        if (!single || two_pass) upload_enc(enc_buf);
        if (!single) upload_positions_and_masks();
        upload_latents();
        if (!model.compute()) return fail("[DiT] ERROR: graph compute failed at step %d/%d\n", k);

        // Taken after the first compute and before a second pass can overwrite the tensors, so
        // two-pass dumps show the conditional evaluation. Layer names that the graph lacks are
        // skipped.
        if (k == 0 && a.dumper && a.dumper->enabled) {
            static const char* const names[] = {"tproj",
                                                "temb",
                                                "temb_t",
                                                "temb_r",
                                                "sinusoidal_t",
                                                "sinusoidal_r",
                                                "temb_lin1_t",
                                                "temb_lin1_r",
                                                "hidden_after_proj_in",
                                                "proj_in_input",
                                                "enc_after_cond_emb",
                                                "layer0_sa_input",
                                                "layer0_q_after_rope",
                                                "layer0_k_after_rope",
                                                "layer0_sa_output",
                                                "layer0_attn_out",
                                                "layer0_after_self_attn",
                                                "layer0_after_cross_attn",
                                                "hidden_after_layer0",
                                                "hidden_after_layer6",
                                                "hidden_after_layer12",
                                                "hidden_after_layer18"};
            for (const char* name : names) model.dump_graph_tensor(a.dumper, name);
            model.dump_graph_tensor(a.dumper, step_name("hidden_after_layer%d", a.n_layers - 1).c_str());
        }

        // The velocity covers all Ng items, conditional first, so the split lies at n_all floats.
        if (plan.batched) {
            std::vector<float> all((size_t)Ng * item);
            model.read_velocity(all.data(), all.size());
            std::memcpy(vt_cond.data(), all.data(), sizeof(float) * n_all);
            std::memcpy(vt_uncond.data(), all.data() + n_all, sizeof(float) * n_all);
            dump_item0(a.dumper, step_name("dit_step%d_vt_cond", k), vt_cond.data(), T, A);
            dump_item0(a.dumper, step_name("dit_step%d_vt_uncond", k), vt_uncond.data(), T, A);
        } else if (two_pass) {
            model.read_velocity(vt_cond.data(), n_all);
            dump_item0(a.dumper, step_name("dit_step%d_vt_cond", k), vt_cond.data(), T, A);
            // The second pass evaluates the same latents at the same t. These inputs are sent
            // again because the allocator may have reused their memory during the first compute.
            upload_enc(null_buf);
            upload_latents();
            upload_t(t);
            if (!single) upload_positions_and_masks();
            if (!model.compute()) return fail("[DiT] ERROR: graph compute failed at step %d/%d\n", k);
            model.read_velocity(vt_uncond.data(), n_all);
            dump_item0(a.dumper, step_name("dit_step%d_vt_uncond", k), vt_uncond.data(), T, A);
        } else {
            model.read_velocity(v.data(), n_all);
        }
        // Each item is guided separately with its own momentum, and the result lands in v, where
        // the unguided path reads its velocity directly.
        if (plan.guided)
            for (int32_t b = 0; b < N; b++)
                apg_forward(&vt_cond[b * item], &vt_uncond[b * item], a.guidance_scale, momentum[(size_t)b],
                            &v[b * item], A, T);
        dump_item0(a.dumper, step_name("dit_step%d_vt", k), v.data(), T, A);

        // The last step skips solver and correction and follows v all the way to t = 0: xt = 0.8,
        // v = 0.5 and t = 0.2 give 0.7. As the output is written only here, a cancelled or failed
        // run leaves it untouched.
        if (k == a.steps - 1) {
            for (size_t i = 0; i < n_all; i++) a.output[i] = xt[i] - t * v[i];
            dump_item0(a.dumper, "dit_x0", a.output, T, A);
        } else {
            const float t_next = a.schedule[k + 1];
            state.step_index = k;
            solver->step(xt.data(), v.data(), t, t_next, (int32_t)n_all, state);
            // Must follow the solver, since the correction expects latents already at t_next
            // together with the velocity that moved them.
            if (dcw_on) {
                for (int32_t b = 0; b < N; b++)
                    dit_dcw_item(&xt[b * item], &v[b * item], T, A, t, t_next, a.dcw_scaler, a.dcw_high_scaler,
                                 a.dcw_mode);
                std::fprintf(stderr, "[DiT] DCW step %d/%d mode=%s (t_curr=%.3f)\n", k + 1, a.steps,
                             a.dcw_mode ? a.dcw_mode : "", t);
            }
            dump_item0(a.dumper, step_name("dit_step%d_xt", k), xt.data(), T, A);
        }
        std::fprintf(stderr, "[DiT] Step %d/%d t=%.3f\n", k + 1, a.steps, t);
    }

    if (N > 1) {
        for (int32_t b = 0; b < N; b++) {
            const float* o = a.output + b * item;
            float mn = o[0], mx = o[0];
            double sum = 0.0;
            int nan = 0;
            // NaN values are counted and kept out of the sum, but the mean still divides by the
            // full item size. A NaN in o[0] does no harm to the range, as fmin and fmax prefer the
            // number.
            for (size_t i = 0; i < item; i++) {
                if (std::isnan(o[i])) {
                    nan++;
                    continue;
                }
                mn = std::fmin(mn, o[i]);
                mx = std::fmax(mx, o[i]);
                sum += o[i];
            }
            std::fprintf(stderr, "[DiT] Batch%d output: min=%.4f max=%.4f mean=%.6f nan=%d\n", b, mn, mx,
                         sum / (double)item, nan);
        }
    }
    model.release();
    return 0;
}

// ---- over the DiT graph -------------------------------------------------------

namespace {

// The forward graph behind the sampling loop.
struct GraphStep : DiTStepModel {
    DiTGGML* dit = nullptr;
    ggml_cgraph* gf = nullptr;
    ggml_gallocr_t galloc = nullptr;

    bool single_backend() const override { return galloc != nullptr; }
    void set_input(const char* name, const void* data, size_t bytes) override {
        // An input name that the graph does not contain is ignored.
        ggml_tensor* t = ggml_graph_get_tensor(gf, name);
        if (t) ggml_backend_tensor_set(t, data, 0, bytes);
    }
    bool compute() override {
        const ggml_status st =
            galloc ? ggml_backend_graph_compute(dit->backend, gf) : ggml_backend_sched_graph_compute(dit->sched, gf);
        return st == GGML_STATUS_SUCCESS;
    }
    void read_velocity(float* out, size_t count) override {
        ggml_backend_tensor_get(ggml_graph_get_tensor(gf, "velocity"), out, 0, count * sizeof(float));
    }
    // Reads the first two dimensions only, which for a batched tensor is its first item.
    // Dimensions are passed in ggml order, fastest first, and a single row is dumped as
    // one-dimensional.
    void dump_graph_tensor(const DebugDumper* dumper, const char* name) override {
        ggml_tensor* t = ggml_graph_get_tensor(gf, name);
        if (!t || t->type != GGML_TYPE_F32) return;
        std::vector<float> vals((size_t)(t->ne[0] * t->ne[1]));
        ggml_backend_tensor_get(t, vals.data(), 0, vals.size() * sizeof(float));
        const int32_t dims[2] = {(int32_t)t->ne[0], (int32_t)t->ne[1]};
        debug_dump(dumper, name, vals.data(), dims, t->ne[1] == 1 ? 1 : 2);
    }
    void release() override {
        if (galloc) {
            ggml_gallocr_free(galloc);
            galloc = nullptr;
        } else {
            ggml_backend_sched_reset(dit->sched);
        }
    }
};

// Expects F32, BF16 or F16, as everything but the first two is decoded as F16. BF16 is the upper
// half of a 32-bit float, so 0x3F80 shifted by 16 becomes 0x3F800000, which is 1.0.
std::vector<float> read_null_row(const ggml_tensor* t) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> row((size_t)n);
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, row.data(), 0, (size_t)n * sizeof(float));
    } else {
        std::vector<uint16_t> half((size_t)n);
        ggml_backend_tensor_get(t, half.data(), 0, (size_t)n * 2);
        for (int64_t i = 0; i < n; i++) {
            if (t->type == GGML_TYPE_BF16) {
                uint32_t bits = (uint32_t)half[(size_t)i] << 16;
                std::memcpy(&row[(size_t)i], &bits, 4);
            } else {
                row[(size_t)i] = ggml_fp16_to_fp32((ggml_fp16_t)half[(size_t)i]);
            }
        }
    }
    return row;
}

}  // namespace

int32_t dit_ggml_generate(DiTGGML* dit, const float* noise, const float* context, const float* enc, int32_t enc_S,
                          int32_t T, int32_t N, int32_t steps, const float* schedule, float* output,
                          float guidance_scale, const DebugDumper* dumper, const float* context_silence,
                          int32_t cover_switch_step, bool (*progress)(void*), void* progress_ctx,
                          const int32_t* enc_lens, const float* enc_noncover, const int32_t* enc_lens_noncover,
                          const int64_t* seeds, bool batch_cfg, float dcw_scaler, float dcw_high_scaler,
                          const char* dcw_mode, const char* solver, int32_t stork_substeps) {
    DiTSampleArgs a;
    a.latent_channels = dit->cfg.audio_acoustic_hidden_dim;
    a.in_channels = dit->cfg.in_channels;
    a.patch_size = dit->cfg.patch_size;
    a.sliding_window = dit->cfg.sliding_window;
    a.enc_width = DIT_ENCODER_WIDTH;
    a.n_layers = dit->cfg.n_layers;
    a.noise = noise;
    a.context = context;
    a.enc = enc;
    a.enc_S = enc_S;
    a.T = T;
    a.N = N;
    a.steps = steps;
    a.schedule = schedule;
    a.output = output;
    a.guidance_scale = guidance_scale;
    a.dumper = dumper;
    a.context_silence = context_silence;
    a.cover_switch_step = cover_switch_step;
    a.progress = progress;
    a.progress_ctx = progress_ctx;
    a.enc_lens = enc_lens;
    a.enc_noncover = enc_noncover;
    a.enc_lens_noncover = enc_lens_noncover;
    a.seeds = seeds;
    a.batch_cfg = batch_cfg;
    a.dcw_scaler = dcw_scaler;
    a.dcw_high_scaler = dcw_high_scaler;
    a.dcw_mode = dcw_mode;
    a.solver = solver;
    a.stork_substeps = stork_substeps;

    // Needed before the graph is built, because it sets the number of items in it.
    const DiTSamplePlan plan = dit_sample_plan(a, dit->null_condition_emb != nullptr);

    // Holds only tensor and graph records: the last init parameter turns data allocation off, and
    // the buffers come later from the allocator or the scheduler. It must outlive ctx.
    std::vector<uint8_t> meta(ggml_tensor_overhead() * DIT_GRAPH_SIZE +
                              ggml_graph_overhead_custom(DIT_GRAPH_SIZE, false));
    ggml_init_params ip = {meta.size(), meta.data(), true};
    ggml_context* ctx = ggml_init(ip);
    GraphStep step;
    step.dit = dit;
    step.gf = dit_ggml_build_graph(ctx, dit, T, enc_S, plan.Ng, plan.batched ? N : 0);
    std::fprintf(stderr, "[DiT] Graph: %d nodes\n", ggml_graph_n_nodes(step.gf));

    ggml_backend_sched_reset(dit->sched);
    static const char* const resident[] = {"enc_hidden", "positions", "sa_mask_sw", "ca_mask"};
    if (dit->backend != dit->cpu_backend) {
        for (const char* name : {"enc_hidden", "t", "t_r", "positions", "sa_mask_sw", "ca_mask"})
            ggml_backend_sched_set_tensor_backend(dit->sched, ggml_graph_get_tensor(step.gf, name), dit->backend);
    }
    // The output flag keeps the allocator from handing this memory to later nodes, which is what
    // lets these four survive a compute. t, t_r and proj_in_input are not listed, so the loop
    // sends them before every compute.
    for (const char* name : resident) {
        ggml_tensor* t = ggml_graph_get_tensor(step.gf, name);
        ggml_set_input(t);
        ggml_set_output(t);
    }

    // One unsupported node is enough to rule out the direct route.
    bool all_supported = true;
    for (int i = 0; i < ggml_graph_n_nodes(step.gf) && all_supported; i++)
        all_supported = ggml_backend_supports_op(dit->backend, ggml_graph_node(step.gf, i));
    if (all_supported) {
        step.galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(dit->backend));
        // If the direct allocation fails, clearing galloc selects the scheduler instead of ending
        // the run.
        if (step.galloc && !ggml_gallocr_alloc_graph(step.galloc, step.gf)) {
            ggml_gallocr_free(step.galloc);
            step.galloc = nullptr;
        }
    }
    if (!step.galloc) {
        ggml_backend_sched_reset(dit->sched);
        if (!ggml_backend_sched_alloc_graph(dit->sched, step.gf)) {
            std::fprintf(stderr, "[DiT] FATAL: failed to allocate graph\n");
            ggml_free(ctx);
            return -1;
        }
    }

    // Stays empty without guidance; the loop reads it only when guided.
    const std::vector<float> null_row = plan.guided ? read_null_row(dit->null_condition_emb) : std::vector<float>{};
    const int rc = dit_sample_run(step, a, plan, null_row);
    ggml_free(ctx);
    return rc;
}
