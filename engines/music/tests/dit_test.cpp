/*
 * Tests loading, the compute graph and full generation of the transformer with tiny GGUF files
 * written for each case. A plain double-precision forward reads the same weights by name and
 * serves as the expected result, while a helper builds the real graph, uploads its inputs and
 * reads the velocity back. The two are compared within bounds that depend on the attention form
 * and the weight type. Loading is tied to a scope that also keeps the log, and the backend
 * reference count shows whether refused loads gave their backend back. Tests that change the
 * attention form or the kernels do so before the step that reads the choice: graph building for
 * the first, loading for the second.
 */
#include "dit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dit_sample.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "gguf_writer.h"
#include "panel_forms.h"
#include "panel_gemm.h"
#include "solver.h"
#include "tiny_dit.h"

namespace {

using Vec = std::vector<double>;
// One input frame is C_CTX context channels followed by A latent channels, 128 + 64 = 192. The
// refusal cases below show that the loader turns down other latent and input widths.
constexpr int A = 64, C_IN = 192, C_CTX = 128, E = 2048;

// y[o] = Σ_i W[o][i]·x[i] (+ b[o]) for a file matrix of ne {in, out}.
Vec matvec(const std::vector<float>& W, const Vec& x, int64_t out, const std::vector<float>* b = nullptr) {
    // The input width is taken from x, so W must hold x.size()·out values with the inputs of one
    // output lying next to each other.
    const int64_t in = (int64_t)x.size();
    Vec y((size_t)out, 0.0);
    for (int64_t o = 0; o < out; o++) {
        double s = b ? (*b)[(size_t)o] : 0.0;
        for (int64_t i = 0; i < in; i++) s += (double)W[(size_t)(o * in + i)] * x[(size_t)i];
        y[(size_t)o] = s;
    }
    return y;
}

// Normalizes n values from off on, or all of x when n is 0. The weights are indexed from 0
// whatever the offset, so one weight vector can serve several heads, and eps keeps an all-zero
// slice finite.
Vec rmsnorm(const Vec& x, const std::vector<float>& w, double eps, size_t off = 0, size_t n = 0) {
    if (!n) n = x.size();
    double ss = 0;
    for (size_t i = 0; i < n; i++) ss += x[off + i] * x[off + i];
    const double r = 1.0 / std::sqrt(ss / (double)n + eps);
    Vec y(n);
    for (size_t i = 0; i < n; i++) y[i] = x[off + i] * r * w[i];
    return y;
}

double silu(double v) {
    return v / (1.0 + std::exp(-v));
}

struct Reference {
    // A reference, not a copy: the weights must outlive this object, and changes made to them
    // later show up in its results.
    const fixture::TinyDiT& d;
    int H, F, Nh, Nkv, D, L, P, W;
    double eps, theta;

    explicit Reference(const fixture::TinyDiT& dit)
        : d(dit),
          H(dit.spec.hidden),
          F(dit.spec.ffn),
          Nh(dit.spec.heads),
          Nkv(dit.spec.kv_heads),
          D(dit.spec.head_dim),
          L(dit.spec.layers),
          P(dit.spec.patch),
          W(dit.spec.window),
          eps(dit.spec.eps),
          theta(dit.spec.rope_theta) {}

    const std::vector<float>& t(const std::string& n) const { return d.at(n); }

    // Gives two results from one time value: emb, which modulates the output layer, and proj, six
    // rows of H values that modulate the blocks. The projection starts from emb after another
    // activation, so emb itself is left as it was.
    void temb(const std::string& p, double tv, Vec& emb, Vec& proj) const {
        Vec e(256);
        for (int j = 0; j < 128; j++) {
            // Time is scaled by 1000 and the frequencies fall from 1 towards 1/10000. For tv =
            // 0.625 and j = 0 the angle is 625; for tv = 0 each cosine is 1 and each sine 0.
            const double phi = 1000.0 * tv * std::exp(-std::log(10000.0) * j / 128.0);
            e[j] = std::cos(phi);
            e[128 + j] = std::sin(phi);
        }
        Vec h1 = matvec(t(p + ".linear_1.weight"), e, H, &t(p + ".linear_1.bias"));
        for (double& v : h1) v = silu(v);
        emb = matvec(t(p + ".linear_2.weight"), h1, H, &t(p + ".linear_2.bias"));
        Vec s = emb;
        for (double& v : s) v = silu(v);
        proj = matvec(t(p + ".time_proj.weight"), s, 6 * H, &t(p + ".time_proj.bias"));
    }

    // Attention of queries q[S][Nh·D] over keys/values k, v[Sk][Nkv·D].
    std::vector<Vec> attend(const std::vector<Vec>& q, const std::vector<Vec>& k, const std::vector<Vec>& v,
                            const std::vector<std::vector<bool>>& allowed) const {
        std::vector<Vec> o(q.size(), Vec((size_t)Nh * D, 0.0));
        for (size_t i = 0; i < q.size(); i++)
            for (int h = 0; h < Nh; h++) {
                // Several query heads share one key and value head. With 4 query heads and 2 key
                // heads, heads 0 and 1 use key head 0, and heads 2 and 3 use key head 1.
                const int kh = h / (Nh / Nkv);
                std::vector<double> sc(k.size());
                double mx = -INFINITY;
                for (size_t j = 0; j < k.size(); j++) {
                    // A blocked key is marked with negative infinity and stays out of the maximum,
                    // so it cannot shift the scores of the allowed keys.
                    if (!allowed[i][j]) {
                        sc[j] = -INFINITY;
                        continue;
                    }
                    double s = 0;
                    for (int e = 0; e < D; e++) s += q[i][h * D + e] * k[j][kh * D + e];
                    sc[j] = s / std::sqrt((double)D);
                    mx = std::max(mx, sc[j]);
                }
                double z = 0;
                // Subtracting the largest score keeps exp from overflowing and leaves the ratios
                // unchanged. Blocked keys get weight 0. At least one key must be allowed for each
                // query, or z would be 0 and the division below would give NaN.
                for (double& s : sc) z += (s = std::isinf(s) ? 0.0 : std::exp(s - mx));
                for (size_t j = 0; j < k.size(); j++)
                    for (int e = 0; e < D; e++) o[i][h * D + e] += sc[j] / z * v[j][kh * D + e];
            }
        return o;
    }

    // Normalizes each head's D values separately and in place, with the same D weights for all
    // heads. rmsnorm returns a new vector, so writing back does not disturb its input.
    void head_norm(Vec& x, int heads, const std::vector<float>& w) const {
        for (int h = 0; h < heads; h++) {
            Vec n = rmsnorm(x, w, eps, (size_t)h * D, D);
            for (int e = 0; e < D; e++) x[h * D + e] = n[e];
        }
    }

    void rope(Vec& x, int heads, int pos) const {
        for (int h = 0; h < heads; h++)
            for (int j = 0; j < D / 2; j++) {
                const double a = pos * std::pow(theta, -2.0 * j / D);
                // Both old values are read before either is written, because each new value needs
                // both.
                const double x0 = x[h * D + j], x1 = x[h * D + j + D / 2];
                x[h * D + j] = x0 * std::cos(a) - x1 * std::sin(a);
                x[h * D + j + D / 2] = x0 * std::sin(a) + x1 * std::cos(a);
            }
    }

    // Velocity [T][A] of one item: latents [T][C_in] (context first), enc [enc_S][E].
    std::vector<Vec> forward(const std::vector<float>& lat, const std::vector<float>& enc, int T, int enc_S,
                             int enc_len, double tv) const {
        // T must be a multiple of P, since the output loop fills only S·P frames. Ten frames with
        // a patch of 2 give 5 patches.
        const int S = T / P;
        Vec temb_t, proj_t, temb_r, proj_r;
        temb("decoder.time_embed", tv, temb_t, proj_t);
        // The second embedder gets 0 here, while graph_velocity uploads t_r equal to t: what
        // enters it is the difference of the two times. Its biases still contribute at 0, so it
        // cannot be left out.
        temb("decoder.time_embed_r", 0.0, temb_r, proj_r);
        Vec tembv(H), tproj(6 * H);
        for (int i = 0; i < H; i++) tembv[i] = temb_t[i] + temb_r[i];
        for (int i = 0; i < 6 * H; i++) tproj[i] = proj_t[i] + proj_r[i];

        // The file keeps this kernel with the frame within the patch as the innermost index, then
        // the channel, then the output. Each patch is one weighted sum over P frames of C_IN
        // channels.
        const auto& win = t("decoder.proj_in.1.weight");
        std::vector<Vec> h(S, Vec(H));
        for (int s = 0; s < S; s++)
            for (int i = 0; i < H; i++) {
                double acc = t("decoder.proj_in.1.bias")[i];
                for (int c = 0; c < C_IN; c++)
                    for (int k = 0; k < P; k++)
                        acc += (double)win[((size_t)i * C_IN + c) * P + k] * lat[(size_t)(s * P + k) * C_IN + c];
                h[s][i] = acc;
            }
        std::vector<Vec> cond(enc_S);
        // The encoder rows are projected once, and all blocks read the same result.
        for (int r = 0; r < enc_S; r++) {
            Vec row(enc.begin() + (size_t)r * E, enc.begin() + (size_t)(r + 1) * E);
            cond[r] = matvec(t("decoder.condition_embedder.weight"), row, H, &t("decoder.condition_embedder.bias"));
        }

        for (int l = 0; l < L; l++) {
            const std::string b = "decoder.layers." + std::to_string(l);
            const auto& tab = t(b + ".scale_shift_table");
            // Row j of the block's own table plus the shared time projection. Rows 0, 1 and 2 are
            // shift, scale and gate of self-attention; rows 3, 4 and 5 are the same for the MLP.
            auto m = [&](int j, int i) { return (double)tab[(size_t)j * H + i] + tproj[(size_t)j * H + i]; };
            std::vector<Vec> q(S), k(S), v(S);
            for (int s = 0; s < S; s++) {
                Vec x = rmsnorm(h[s], t(b + ".self_attn_norm.weight"), eps);
                for (int i = 0; i < H; i++) x[i] = x[i] * (1.0 + m(1, i)) + m(0, i);
                q[s] = matvec(t(b + ".self_attn.q_proj.weight"), x, Nh * D);
                k[s] = matvec(t(b + ".self_attn.k_proj.weight"), x, Nkv * D);
                v[s] = matvec(t(b + ".self_attn.v_proj.weight"), x, Nkv * D);
                // Queries and keys are normalized head by head before the rotation by patch
                // position. Values get neither.
                head_norm(q[s], Nh, t(b + ".self_attn.q_norm.weight"));
                head_norm(k[s], Nkv, t(b + ".self_attn.k_norm.weight"));
                rope(q[s], Nh, s);
                rope(k[s], Nkv, s);
            }
            std::vector<std::vector<bool>> allow(S, std::vector<bool>(S, true));
            // Only even blocks are limited to the window. With S = 5 and a window of 2, for
            // example, patch 0 would see patches 0 to 2. A patch always sees itself, so attend
            // finds an allowed key.
            if (l % 2 == 0 && W > 0 && W < S)
                for (int i = 0; i < S; i++)
                    for (int j = 0; j < S; j++) allow[i][j] = std::abs(i - j) <= W;
            std::vector<Vec> o = attend(q, k, v, allow);
            for (int s = 0; s < S; s++) {
                Vec a = matvec(t(b + ".self_attn.o_proj.weight"), o[s], H);
                // The gate scales what attention adds, not the running state.
                for (int i = 0; i < H; i++) h[s][i] += a[i] * m(2, i);
            }
            std::vector<Vec> cq(S), ck(enc_S), cv(enc_S);
            for (int s = 0; s < S; s++) {
                // The norm reads the state after self-attention has been added, so the two
                // attentions cannot be reordered. Cross-attention has no modulation, no rotation
                // and no gate.
                Vec x = rmsnorm(h[s], t(b + ".cross_attn_norm.weight"), eps);
                cq[s] = matvec(t(b + ".cross_attn.q_proj.weight"), x, Nh * D);
                head_norm(cq[s], Nh, t(b + ".cross_attn.q_norm.weight"));
            }
            for (int r = 0; r < enc_S; r++) {
                ck[r] = matvec(t(b + ".cross_attn.k_proj.weight"), cond[r], Nkv * D);
                cv[r] = matvec(t(b + ".cross_attn.v_proj.weight"), cond[r], Nkv * D);
                head_norm(ck[r], Nkv, t(b + ".cross_attn.k_norm.weight"));
            }
            std::vector<std::vector<bool>> callow(S, std::vector<bool>(enc_S));
            // Rows from enc_len on are padding and blocked for every patch, so enc_len must be at
            // least 1.
            for (int s = 0; s < S; s++)
                for (int r = 0; r < enc_S; r++) callow[s][r] = r < enc_len;
            std::vector<Vec> co = attend(cq, ck, cv, callow);
            for (int s = 0; s < S; s++) {
                Vec a = matvec(t(b + ".cross_attn.o_proj.weight"), co[s], H);
                for (int i = 0; i < H; i++) h[s][i] += a[i];
                // The MLP works on the state that already includes cross-attention, and uses
                // modulation rows 3 to 5.
                Vec x = rmsnorm(h[s], t(b + ".mlp_norm.weight"), eps);
                for (int i = 0; i < H; i++) x[i] = x[i] * (1.0 + m(4, i)) + m(3, i);
                Vec g = matvec(t(b + ".mlp.gate_proj.weight"), x, F), u = matvec(t(b + ".mlp.up_proj.weight"), x, F);
                for (int i = 0; i < F; i++) g[i] = silu(g[i]) * u[i];
                Vec dn = matvec(t(b + ".mlp.down_proj.weight"), g, H);
                for (int i = 0; i < H; i++) h[s][i] += dn[i] * m(5, i);
            }
        }
        const auto& tab = t("decoder.scale_shift_table");
        const auto& wout = t("decoder.proj_out.1.weight");
        std::vector<Vec> vel(T, Vec(A));
        for (int s = 0; s < S; s++) {
            Vec x = rmsnorm(h[s], t("decoder.norm_out.weight"), eps);
            // The output layer has a table of two rows, shift then scale, and adds the same summed
            // time embedding to both instead of the six-row projection.
            for (int i = 0; i < H; i++) x[i] = x[i] * (1.0 + tab[H + i] + tembv[i]) + tab[i] + tembv[i];
            for (int k = 0; k < P; k++)
                for (int c = 0; c < A; c++) {
                    double acc = t("decoder.proj_out.1.bias")[c];
                    // Here the hidden index is outermost and the frame within the patch innermost,
                    // so each patch vector spreads over P frames of A channels.
                    for (int i = 0; i < H; i++) acc += (double)wout[((size_t)i * A + c) * P + k] * x[i];
                    vel[s * P + k][c] = acc;
                }
        }
        return vel;
    }
};

// Loads in the constructor and frees in the destructor, also after a refused load. The reference
// count checks below rely on this, as each object goes out of scope before the count is read.
struct Loaded {
    DiTGGML dit{};
    bool ok = false;
    std::string log;
    Loaded(const std::string& path) {
        testing::internal::CaptureStderr();
        ok = dit_ggml_load(&dit, path.c_str(), nullptr, 1.0f);
        log = testing::internal::GetCapturedStderr();
    }
    ~Loaded() { dit_ggml_free(&dit); }
};

// Runs one forward of the real graph on the CPU backend.
std::vector<float> graph_velocity(DiTGGML* dit, const std::vector<float>& lat, const std::vector<float>& enc, int T,
                                  int enc_S, int Ng, float t, const std::vector<int>& enc_lens, int n_uniform = 0) {
    const int P = dit->cfg.patch_size, S = T / P, W = dit->cfg.sliding_window;
    // This memory holds only tensor and graph descriptions, because the context is created with
    // no_alloc set. The tensor data comes from the graph allocator, and the vector must live until
    // the context is freed.
    std::vector<uint8_t> meta(ggml_tensor_overhead() * DIT_GRAPH_SIZE +
                              ggml_graph_overhead_custom(DIT_GRAPH_SIZE, false));
    ggml_init_params ip = {meta.size(), meta.data(), true};
    ggml_context* ctx = ggml_init(ip);
    ggml_cgraph* gf = dit_ggml_build_graph(ctx, dit, T, enc_S, Ng, n_uniform);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(dit->backend));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, gf));
    // Usable only after the allocation above, since the named tensors have no storage before it.
    auto set = [&](const char* n, const void* p, size_t bytes) {
        ggml_backend_tensor_set(ggml_graph_get_tensor(gf, n), p, 0, bytes);
    };
    set("proj_in_input", lat.data(), lat.size() * 4);
    set("enc_hidden", enc.data(), enc.size() * 4);
    set("t", &t, 4);
    set("t_r", &t, 4);
    // Positions start again at 0 for each item, as in the reference, where each item is computed
    // alone.
    std::vector<int32_t> pos((size_t)S * Ng);
    for (int g = 0; g < Ng; g++)
        for (int s = 0; s < S; s++) pos[(size_t)g * S + s] = s;
    set("positions", pos.data(), pos.size() * 4);
    std::vector<ggml_fp16_t> sa((size_t)Ng * S * S), ca((size_t)Ng * S * enc_S);
    // Masks are half floats that are added to the scores: 0 lets a key through and negative
    // infinity blocks it.
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    for (int g = 0; g < Ng; g++)
        for (int i = 0; i < S; i++) {
            // The same window rule as in the reference, so both sides block the same pairs. A
            // window of S or more blocks nothing.
            for (int j = 0; j < S; j++)
                sa[((size_t)g * S + i) * S + j] = (W > 0 && W < S && std::abs(i - j) > W) ? ninf : zero;
            for (int j = 0; j < enc_S; j++) ca[((size_t)g * S + i) * enc_S + j] = j < enc_lens[g] ? zero : ninf;
        }
    set("sa_mask_sw", sa.data(), sa.size() * 2);
    set("ca_mask", ca.data(), ca.size() * 2);
    EXPECT_EQ(ggml_backend_graph_compute(dit->backend, gf), GGML_STATUS_SUCCESS);
    std::vector<float> vel((size_t)Ng * T * A);
    // The values are copied out before the allocator and the context go away, because the tensor
    // belongs to them.
    ggml_backend_tensor_get(ggml_graph_get_tensor(gf, "velocity"), vel.data(), 0, vel.size() * 4);
    ggml_gallocr_free(ga);
    ggml_free(ctx);
    return vel;
}

// Writes a fresh model file and returns its path. When out is given, it receives the weights under
// their file names, which is what the reference reads.
std::string write(const fixture::TinyDiTSpec& spec, fixture::TinyDiT* out = nullptr, const char* tag = "dit") {
    const std::string path = fixture::make_temp_dir(tag) + "/dit.gguf";
    EXPECT_TRUE(fixture::write_tiny_dit(path, spec, out));
    return path;
}

}  // namespace

TEST(DiTLoad, ConfigRefusals) {
    // The large numbers sit past the int32 limit of 2147483647, some only after a product:
    // 65536·65536 is 2^32, 6·400000000 is 2.4 billion, and 192·20000000 is 3.84 billion. Three key
    // heads fail because the 4 query heads cannot be split evenly among them.
    struct Case {
        const char* what;
        std::map<std::string, int64_t> overrides;
        bool omit_theta;
        // Null means that the load must succeed; otherwise this text has to appear in the log.
        const char* line;
    } cases[] = {
        {"32 blocks load", {{"acestep-dit.block_count", 32}}, false, nullptr},
        {"33 blocks", {{"acestep-dit.block_count", 33}}, false, "[Load] FATAL: invalid DiT config in GGUF\n"},
        {"no window", {{"acestep.sliding_window", 0}}, false, "[Load] FATAL: invalid DiT config in GGUF\n"},
        {"no rope base", {}, true, "[Load] FATAL: invalid DiT config in GGUF\n"},
        {"missing key", {{"acestep.patch_size", -1}}, false, "[Load] FATAL: invalid DiT config in GGUF\n"},
        // Values the int32 fields cannot hold, and widths they make that overflow them.
        {"heads past int32",
         {{"acestep-dit.attention.head_count", 2147483648}},
         false,
         "[Load] FATAL: invalid DiT config in GGUF\n"},
        {"heads near the top of u32",
         {{"acestep-dit.attention.head_count", 4000000000}},
         false,
         "[Load] FATAL: invalid DiT config in GGUF\n"},
        {"window past int32",
         {{"acestep.sliding_window", 4294967295}},
         false,
         "[Load] FATAL: invalid DiT config in GGUF\n"},
        {"heads times head width",
         {{"acestep-dit.attention.head_count", 65536}, {"acestep-dit.attention.key_length", 65536}},
         false,
         "[Load] FATAL: invalid DiT config in GGUF\n"},
        {"six modulation rows",
         {{"acestep-dit.embedding_length", 400000000}},
         false,
         "[Load] FATAL: invalid DiT config in GGUF\n"},
        {"patch projection width",
         {{"acestep.patch_size", 20000000}},
         false,
         "[Load] FATAL: invalid DiT config in GGUF\n"},
        {"latent width", {{"acestep.audio_acoustic_hidden_dim", 32}}, false, "[Load] FATAL: DiT shape not supported"},
        {"context width", {{"acestep.in_channels", 200}}, false, "[Load] FATAL: DiT shape not supported"},
        {"heads", {{"acestep-dit.attention.head_count_kv", 3}}, false, "[Load] FATAL: DiT shape not supported"},
    };
    for (const Case& c : cases) {
        fixture::TinyDiTSpec spec;
        spec.u32_overrides = c.overrides;
        spec.omit_rope_theta = c.omit_theta;
        // The accepted case needs a file that really contains 32 blocks, not just a changed count,
        // so its other sizes are kept very small.
        if (std::string(c.what) == "32 blocks load")
            spec.layers = 32, spec.hidden = 8, spec.ffn = 8, spec.heads = 2, spec.kv_heads = 1, spec.head_dim = 4;
        Loaded l(write(spec));
        EXPECT_EQ(l.ok, c.line == nullptr) << c.what << "\n" << l.log;
        if (c.line) {
            EXPECT_NE(l.log.find(c.line), std::string::npos) << c.what << "\n" << l.log;
        }
    }
    // Each refusal must have released its backend, or the count would stay above 0.
    EXPECT_EQ(backend_refcount(), 0);
}

TEST(DiTLoad, TensorShapeRefusals) {
    // The expected sizes follow from a hidden width of 32: 256 sinusoid values into 32, and 6·32 =
    // 192 for the time projection's bias. Matrices are checked by shape, vectors by their number
    // of values.
    struct Case {
        const char* name;
        std::vector<int64_t> ne;
        const char* line;
    } cases[] = {
        {"decoder.time_embed.linear_1.weight",
         {128, 32},
         "[Load] FATAL: DiT: tensor 'decoder.time_embed.linear_1.weight' is [128, 32, 1, 1], expected [256, 32]"},
        {"decoder.time_embed_r.time_proj.bias",
         {190},
         "[Load] FATAL: DiT: tensor 'decoder.time_embed_r.time_proj.bias' holds 190 values, expected 192"},
        {"decoder.proj_in.1.bias",
         {31},
         "[Load] FATAL: DiT: tensor 'decoder.proj_in.1.bias' holds 31 values, expected 32"},
        {"decoder.norm_out.weight",
         {16},
         "[Load] FATAL: DiT: tensor 'decoder.norm_out.weight' holds 16 values, expected 32"},
    };
    for (const Case& c : cases) {
        fixture::TinyDiTSpec spec;
        spec.reshape[c.name] = c.ne;
        Loaded l(write(spec));
        EXPECT_FALSE(l.ok) << c.name;
        EXPECT_NE(l.log.find(c.line), std::string::npos) << c.name << "\n" << l.log;
    }
    EXPECT_EQ(backend_refcount(), 0);
}

TEST(DiTLoadDeathTest, PatchProjectionOfTheWrongSizeEndsTheProcess) {
    fixture::TinyDiTSpec spec;
    // The override changes the stated width but not the tensors. The file holds 192·2·32 = 12288
    // values, while a width of 40 asks for 192·2·40 = 15360.
    spec.u32_overrides = {{"acestep-dit.embedding_length", 40}};
    const std::string path = write(spec);
    // This mismatch ends the process with code 1 instead of returning false, so the load has to
    // run in a child process.
    EXPECT_EXIT(
        {
            DiTGGML dit{};
            dit_ggml_load(&dit, path.c_str(), nullptr, 1.0f);
        },
        testing::ExitedWithCode(1), "tensor 'decoder.proj_in.1.weight' holds 12288 values, expected 15360");
}

TEST(DiTLoad, FusionChoicesFollowTypes) {
    // Matrices can be fused only when their types are equal. The second case still joins Q and K
    // because just V differs; in the third no two types match.
    struct Case {
        ggml_type q, k, v;
        const char* line;
    } cases[] = {
        {GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16, "[DiT] Self-attn: Q+K+V fused\n"},
        {GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_Q8_0, "[DiT] Self-attn: Q+K fused, V separate\n"},
        {GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_Q8_0, "[DiT] Self-attn: all separate (3 types differ)\n"},
    };
    for (const Case& c : cases) {
        fixture::TinyDiTSpec spec;
        // The other matrices all get one type, so cross-attention and the MLP fuse in each case
        // while self-attention varies.
        spec.matrix_type = GGML_TYPE_F16;
        spec.q_type = c.q;
        spec.k_type = c.k;
        spec.v_type = c.v;
        spec.null_condition = false;
        Loaded l(write(spec));
        ASSERT_TRUE(l.ok) << l.log;
        EXPECT_NE(l.log.find(c.line), std::string::npos) << l.log;
        EXPECT_NE(l.log.find("[DiT] Cross-attn: Q+K+V fused\n"), std::string::npos);
        EXPECT_NE(l.log.find("[DiT] MLP: gate+up fused\n"), std::string::npos);
        EXPECT_EQ(l.log.find("null_condition_emb"), std::string::npos);
        EXPECT_NE(l.log.find("[Load] DiT: 2 layers, H=32, Nh=4/2, D=8\n"), std::string::npos);
        // Type 0 is the windowed block and type 1 the full one, matching the even and odd blocks
        // of the reference.
        EXPECT_EQ(l.dit.layers[0].layer_type, 0);
        EXPECT_EQ(l.dit.layers[1].layer_type, 1);
    }
}

TEST(DiTLoad, PatchProjectionsAreRearranged) {
    fixture::TinyDiT d;
    Loaded l(write(fixture::TinyDiTSpec{}, &d));
    ASSERT_TRUE(l.ok) << l.log;
    const int H = 32, P = 2;
    std::vector<float> in((size_t)C_IN * P * H), out((size_t)H * A * P);
    ggml_backend_tensor_get(l.dit.proj_in_w, in.data(), 0, in.size() * 4);
    ggml_backend_tensor_get(l.dit.proj_out_w, out.data(), 0, out.size() * 4);
    const auto& fin = d.at("decoder.proj_in.1.weight");
    const auto& fout = d.at("decoder.proj_out.1.weight");
    // The loader turns the kernel into a plain matrix over a patch flattened frame by frame. For i
    // = 5, c = 100, k = 1, entry 5·384 + 192 + 100 = 2212 must equal file entry (5·192 + 100)·2 +
    // 1 = 2121.
    for (int i : {0, 5, 31})
        for (int c : {0, 100, 191})
            for (int k = 0; k < P; k++)
                EXPECT_EQ(in[(size_t)i * C_IN * P + k * C_IN + c], fin[((size_t)i * C_IN + c) * P + k]);
    // The output kernel is also transposed, so the hidden index becomes innermost. For i = 17, c =
    // 63, k = 1, entry 127·32 + 17 = 4081 must equal file entry 1151·2 + 1 = 2303.
    for (int i : {0, 17})
        for (int c : {0, 63})
            for (int k = 0; k < P; k++) EXPECT_EQ(out[((size_t)k * A + c) * H + i], fout[((size_t)i * A + c) * P + k]);
}

// The graph's velocity against a double-precision forward written from the network's definition.
TEST(DiTGraph, ForwardMatchesReference) {
    fixture::TinyDiT d;
    Loaded l(write(fixture::TinyDiTSpec{}, &d));
    ASSERT_TRUE(l.ok) << l.log;
    const int T = 10, enc_S = 3, Ng = 3;  // S = 5 > window: the even block is banded
    std::vector<float> lat = fixture::random_floats((size_t)Ng * T * C_IN, 3, 1.0f);
    std::vector<float> enc = fixture::random_floats((size_t)Ng * enc_S * E, 4, 1.0f);
    // The last item's encoder rows are one row, as guidance's unconditional items are.
    for (int r = 1; r < enc_S; r++)
        std::copy_n(enc.begin() + (size_t)2 * enc_S * E, E, enc.begin() + ((size_t)2 * enc_S + r) * E);
    // Different lengths show that each item uses its own encoder mask; items 1 and 2 leave their
    // third row unseen.
    const std::vector<int> lens = {3, 2, 2};
    const float t = 0.625f;
    Reference ref(d);
    // Fused attention forced on the CPU: same result within half precision. With one
    // uniform item, the graph takes that item's cross-attention from its one row.
    for (auto [flash, uniform] : {std::pair{false, 0}, {true, 0}, {false, 1}, {true, 1}}) {
        // Takes effect although the model is already loaded, because graph_velocity builds a new
        // graph on each call.
        l.dit.use_flash_attn = flash;
        std::vector<float> got = graph_velocity(&l.dit, lat, enc, T, enc_S, Ng, t, lens, uniform);
        for (int g = 0; g < Ng; g++) {
            std::vector<float> gl(lat.begin() + (size_t)g * T * C_IN, lat.begin() + (size_t)(g + 1) * T * C_IN);
            std::vector<float> ge(enc.begin() + (size_t)g * enc_S * E, enc.begin() + (size_t)(g + 1) * enc_S * E);
            std::vector<Vec> want = ref.forward(gl, ge, T, enc_S, lens[g], t);
            double worst = 0, scale = 0;
            for (int f = 0; f < T; f++)
                for (int c = 0; c < A; c++) {
                    worst = std::max(worst, std::fabs(got[((size_t)g * T + f) * A + c] - want[f][c]));
                    scale = std::max(scale, std::fabs(want[f][c]));
                }
            // The bound grows with the largest reference value once that exceeds 1, and stays
            // absolute below it, so small outputs do not demand more than the arithmetic can give.
            EXPECT_LT(worst, (flash ? 2e-2 : 2e-4) * std::max(1.0, scale))
                << "item " << g << " flash " << flash << " uniform " << uniform;
        }
    }
}

namespace {

// Quantized matrices through the CPU's many-column kernels (kernel: their
// form) and through ggml's own products (none) against the same
// double-precision forward over the weights the file holds. The activations'
// own quantization bounds the error of both. For Q8_0 the kernel quantizes
// them as ggml does, so the two paths agree far more closely than either
// agrees with the reference; for Q4_K it quantizes per 32 values where ggml
// does per 256.
void check_quantized_paths(PanelForm kernel) {
    struct Case {
        ggml_type type;
        // Q4_K packs values in blocks of 256, so its matrix rows must be multiples of that. Hidden
        // and feed-forward widths are therefore 256, and 4 heads of 64 make 256 as well. Q8_0
        // blocks hold 32 values, which allows the small sizes.
        int32_t hidden, ffn, head_dim;
        float scale;              // of the random weights: wider rows get smaller values
        double tolerance, paths;  // against the reference, kernel against ggml (of the largest velocity)
    } cases[] = {
        {GGML_TYPE_Q8_0, 32, 64, 8, 0.25f, 3e-2, 1e-5},         // both 1.2 % here, with rows of 32
        {GGML_TYPE_Q4_K, 256, 256, 64, 0.08f, 1.5e-2, 1.5e-2},  // kernel 0.5 %, ggml 0.8 %
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        fixture::TinyDiTSpec spec;
        spec.matrix_type = c.type;
        spec.hidden = c.hidden;
        spec.ffn = c.ffn;
        spec.head_dim = c.head_dim;
        spec.scale = c.scale;
        fixture::TinyDiT d;
        const std::string path = write(spec, &d, "dit-quantized");
        // A copy whose quantized matrices are replaced by what the file can really represent. The
        // reference then carries the same weight rounding as the graph, and the remaining
        // difference comes from the computation.
        fixture::TinyDiT held = d;
        for (auto& [name, v] : held.values) {
            if (held.types.at(name) != c.type) continue;
            // The whole tensor is quantized as a single row. This gives the same blocks as going
            // row by row, because each matrix row is a whole number of blocks.
            std::vector<uint8_t> q(ggml_row_size(c.type, (int64_t)v.size()));
            ggml_quantize_chunk(c.type, v.data(), q.data(), 0, 1, (int64_t)v.size(), nullptr);
            ggml_get_type_traits(c.type)->to_float(q.data(), v.data(), (int64_t)v.size());
        }
        Reference ref(held);
        const int T = 10, enc_S = 3, Ng = 2;
        std::vector<float> lat = fixture::random_floats((size_t)Ng * T * C_IN, 13, 1.0f);
        std::vector<float> enc = fixture::random_floats((size_t)Ng * enc_S * E, 14, 1.0f);
        for (int r = 1; r < enc_S; r++)  // the last item uniform, as guidance's unconditional one
            std::copy_n(enc.begin() + (size_t)enc_S * E, E, enc.begin() + ((size_t)enc_S + r) * E);
        const std::vector<int> lens = {2, 3};
        const float t = 0.375f;
        // The expected velocities are computed once and reused for both kernel choices, with one
        // scale taken over all items.
        std::vector<std::vector<float>> want(Ng);
        double scale = 0;
        for (int g = 0; g < Ng; g++) {
            std::vector<float> gl(lat.begin() + (size_t)g * T * C_IN, lat.begin() + (size_t)(g + 1) * T * C_IN);
            std::vector<float> ge(enc.begin() + (size_t)g * enc_S * E, enc.begin() + (size_t)(g + 1) * enc_S * E);
            for (const Vec& row : ref.forward(gl, ge, T, enc_S, lens[g], t))
                for (double x : row) {
                    want[g].push_back((float)x);
                    scale = std::max(scale, std::fabs(x));
                }
        }
        std::vector<float> kernel_out;
        // The kernels (when asked for), then ggml's products.
        for (PanelForm f : {kernel, PanelForm::none}) {
            const bool rearranges = f != PanelForm::none;
            if (kernel == PanelForm::none && rearranges) continue;
            // The form must be chosen before loading, since that is when the matrices are
            // rearranged for it.
            ASSERT_TRUE(panel_gemm_use_form(f));
            Loaded l(path);
            ASSERT_TRUE(l.ok) << l.log;
            // Packed matrices and the log line below must be there exactly when a kernel form is
            // in use; otherwise the comparison could run the same path twice.
            EXPECT_EQ(l.dit.cpu_packed.empty(), !rearranges);
            const std::string rearranged =
                std::string("matrices rearranged for the ") + panel_gemm_form_name(kernel) + " kernels";
            EXPECT_EQ(l.log.find(rearranged) == std::string::npos, !rearranges) << l.log;
            // Plain attention keeps the half-precision error of the fused one out of these tighter
            // bounds.
            l.dit.use_flash_attn = false;
            for (int uniform : {0, 1}) {
                std::vector<float> got = graph_velocity(&l.dit, lat, enc, T, enc_S, Ng, t, lens, uniform);
                for (int g = 0; g < Ng; g++) {
                    double worst = 0;
                    for (size_t i = 0; i < want[g].size(); i++)
                        worst = std::max(worst, (double)std::fabs(got[(size_t)g * T * A + i] - want[g][i]));
                    EXPECT_LT(worst, c.tolerance * std::max(1.0, scale))
                        << panel_gemm_form_name(f) << " kernels, uniform " << uniform << " item " << g;
                }
                // Only the run without uniform items is kept, so both paths are compared on the
                // same graph.
                if (rearranges && !uniform) kernel_out = got;
                if (!rearranges && !uniform && !kernel_out.empty()) {
                    double worst = 0;
                    for (size_t i = 0; i < got.size(); i++)
                        worst = std::max(worst, (double)std::fabs(got[i] - kernel_out[i]));
                    EXPECT_LT(worst, c.paths * std::max(1.0, scale)) << "ggml's products against the kernels";
                }
            }
        }
        // The chosen form is shared by the whole process, so it is set back to the CPU's own
        // before the next case.
        ASSERT_TRUE(panel_gemm_use_form(panel_gemm_cpu_form()));
    }
}

class DiTGraphKernels : public fixture::PanelFormTest {};

}  // namespace

TEST(DiTGraph, QuantizedMatricesMatchReference) {
    // Covers ggml's own products alone, without rearranged matrices.
    check_quantized_paths(PanelForm::none);
}

TEST_P(DiTGraphKernels, QuantizedMatricesMatchReferenceAndGgmlsProducts) {
    check_quantized_paths(form());
}

PANEL_FORM_TESTS(DiTGraphKernels);

TEST(DiTGenerate, BatchedAndTwoPassGuidanceThroughTheGraph) {
    Loaded l(write(fixture::TinyDiTSpec{}));
    ASSERT_TRUE(l.ok) << l.log;
    const int T = 8, N = 2, enc_S = 3;
    std::vector<float> noise((size_t)N * T * A), ctx = fixture::random_floats((size_t)N * T * C_CTX, 8, 0.5f);
    philox_randn(42, noise.data(), (int)noise.size());
    std::vector<float> enc = fixture::random_floats((size_t)N * enc_S * E, 9, 1.0f);
    // Three entries, matching the step count of 3 passed to the generator below.
    std::vector<float> sched = {1.0f, 0.6f, 0.3f};
    std::vector<int64_t> seeds = {1, 2};
    std::vector<int32_t> lens = {3, 2};
    std::vector<float> out_b(noise.size()), out_2(noise.size());
    // Both calls share noise, context, encoder rows, seeds and a guidance scale of 4, and differ
    // only in batch_cfg. The output buffer is the caller's, so the two results can be kept side by
    // side.
    auto gen = [&](bool batch_cfg, float* out) {
        testing::internal::CaptureStderr();
        int rc = dit_ggml_generate(&l.dit, noise.data(), ctx.data(), enc.data(), enc_S, T, N, 3, sched.data(), out,
                                   4.0f, nullptr, nullptr, -1, nullptr, nullptr, lens.data(), nullptr, nullptr,
                                   seeds.data(), batch_cfg, 0.0f, 0.0f, "low", "euler", 10);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[DiT] Graph: "), std::string::npos);
        return rc;
    };
    // Batched, the unconditional items' cross-attention is computed once from
    // their one encoder row; two-pass runs it through the attention. The plain
    // attention agrees to single precision, the fused one to its half-precision
    // sums (guidance 4 triples the difference).
    for (bool flash : {false, true}) {
        l.dit.use_flash_attn = flash;
        ASSERT_EQ(gen(true, out_b.data()), 0);
        ASSERT_EQ(gen(false, out_2.data()), 0);
        double worst = 0;
        for (size_t i = 0; i < out_b.size(); i++) {
            // Checked before the comparison, because std::max keeps its first argument when the
            // second is NaN and would hide a broken value.
            ASSERT_TRUE(std::isfinite(out_b[i]));
            // The difference is relative for outputs above 1 in size and absolute for smaller
            // ones, which avoids dividing by values near 0.
            worst = std::max(worst, std::fabs(out_b[i] - out_2[i]) / std::max(1.0, (double)std::fabs(out_b[i])));
        }
        EXPECT_LT(worst, flash ? 2e-3 : 1e-5) << "flash " << flash;
    }
}

TEST(DiTStore, LoaderGivesModulesAndReleasesPair) {
    const std::string path = write(fixture::TinyDiTSpec{});
    ModelKey key;
    key.kind = STORE_KIND_DIT;
    key.path = path;
    uint64_t bytes = 0;
    testing::internal::CaptureStderr();
    // The store interface returns an untyped pointer, which is handed back through dit_store_free.
    // It holds one backend reference until then.
    void* m = dit_store_load(key, &bytes);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr);
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(backend_refcount(), 1);
    dit_store_free(m);
    EXPECT_EQ(backend_refcount(), 0);

    key.path = "/nonexistent.gguf";
    // A failed load must return null, name the path in the log and leave the reference count at 0,
    // so the caller has nothing to free.
    testing::internal::CaptureStderr();
    EXPECT_EQ(dit_store_load(key, &bytes), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[Load] FATAL: cannot load /nonexistent.gguf"),
              std::string::npos);
    EXPECT_EQ(backend_refcount(), 0);
}
