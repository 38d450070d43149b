// One Qwen3 layer against a plain double-precision implementation of the same
// block, for every projection form, grouped and full heads, masks and the
// fused-attention path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf_weights.h"
#include "gguf_writer.h"
#include "qwen3.h"
#include "qwen3_reference.h"
#include "panel_forms.h"
#include "panel_gemm.h"

namespace {

// Runs the one-time backend setup before creating a backend, so that each test can start on its
// own. Every call creates a new backend, which the caller releases with ggml_backend_free.
ggml_backend_t test_cpu_backend(int threads) {
    backend_setup_once();
    return cpu_backend_new(threads);
}

using Mat = std::vector<float>;  // row-major [rows][cols]

using Weights = fixture::Qwen3RefWeights;

// Builds one layer's random weights as row-major float matrices, output rows by input columns.
// Every tensor takes its own offset, 1 to 11, from the seed, so no two share a seed, and the same
// seed gives the same weights again. That lets a test hand one Weights to both the reference and
// the graph.
Weights make_weights(int hidden, int inter, int heads, int kv_heads, int hd, uint32_t seed) {
    Weights w;
    w.cfg.hidden_size = hidden;
    w.cfg.intermediate_size = inter;
    w.cfg.n_heads = heads;
    w.cfg.n_kv_heads = kv_heads;
    w.cfg.head_dim = hd;
    w.cfg.n_layers = 1;
    w.cfg.rope_theta = 10000.0f;
    w.cfg.rms_norm_eps = 1e-6f;
    // Norm weights are gains multiplied onto normalised values, so the random part is added to 1,
    // the gain that changes nothing.
    auto norm = [&](int n, uint32_t s) {
        Mat m = fixture::random_floats(n, s, 0.5f);
        for (float& x : m) x += 1.0f;
        return m;
    };
    // The scale shrinks with the input width, so that sums over a whole row keep a similar size
    // whatever the width: 0.125 for 64 inputs, 0.0625 for 256.
    float sc = 1.0f / std::sqrt(static_cast<float>(hidden));
    w.in_norm = norm(hidden, seed + 1);
    w.post_norm = norm(hidden, seed + 2);
    w.q = fixture::random_floats(static_cast<size_t>(heads) * hd * hidden, seed + 3, sc);
    w.k = fixture::random_floats(static_cast<size_t>(kv_heads) * hd * hidden, seed + 4, sc);
    w.v = fixture::random_floats(static_cast<size_t>(kv_heads) * hd * hidden, seed + 5, sc);
    w.o = fixture::random_floats(static_cast<size_t>(hidden) * heads * hd, seed + 6, sc);
    w.q_norm = norm(hd, seed + 7);
    w.k_norm = norm(hd, seed + 8);
    w.gate = fixture::random_floats(static_cast<size_t>(inter) * hidden, seed + 9, sc);
    w.up = fixture::random_floats(static_cast<size_t>(inter) * hidden, seed + 10, sc);
    // The down projection reads the intermediate width, so its scale comes from inter and not from
    // hidden: about 0.102 for 96 inputs.
    w.down = fixture::random_floats(static_cast<size_t>(hidden) * inter, seed + 11, 1.0f / std::sqrt(float(inter)));
    return w;
}

// x: [T][hidden]; mask: [T queries][T keys] or empty.
std::vector<double> reference(const Weights& w, const Mat& x, const std::vector<int>& pos, const Mat& mask) {
    // The input is widened to double before the first operation, so the reference adds no
    // single-precision rounding of its own.
    return fixture::qwen3_ref_layer(w, std::vector<double>(x.begin(), x.end()), pos, mask);
}

// ---- the graph ----

enum class Attn { Separate, QK, QKV };

// How run_layer lays the weights out: which attention matrices share a tensor, whether gate and up
// do, and the type of every projection. The norms are F32 whatever the type says.
struct Form {
    Attn attn;
    bool gate_up;
    ggml_type type;
};

// Creates a tensor that has no memory yet and queues its values in `fills` for upload once a
// buffer exists. `in` is the row length, ggml's ne[0], and all parts must share it, because fusing
// is plain concatenation of rows. For the 64-wide grouped shape, Q, K and V hold 4096 + 2048 +
// 2048 values, and 8192 / 64 gives 128 rows.
ggml_tensor* weight(ggml_context* ctx, std::vector<std::pair<ggml_tensor*, Mat>>& fills, ggml_type type, int64_t in,
                    std::vector<const Mat*> parts) {
    Mat all;
    for (const Mat* p : parts) all.insert(all.end(), p->begin(), p->end());
    ggml_tensor* t = ggml_new_tensor_2d(ctx, type, in, static_cast<int64_t>(all.size()) / in);
    fills.emplace_back(t, std::move(all));
    return t;
}

// Writes the float data in the tensor's own type: F32 goes over as it is, any other type is
// converted row by row on the host first, without an importance matrix. The tensor must already
// have a backend buffer.
void upload(ggml_tensor* t, const Mat& data) {
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, data.data(), 0, ggml_nbytes(t));
        return;
    }
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_quantize_chunk(t->type, data.data(), raw.data(), 0, t->ne[1], t->ne[0], nullptr);
    ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
}

// Evaluates one layer whose weights are already on `be`; mask (if any) is
// [T queries][T keys]; `packed`: the matrices rearranged for the CPU's kernels.
std::vector<float> compute_layer(const Qwen3Config& c, const Qwen3Layer& L, ggml_backend_t be, const Mat& x,
                                 const std::vector<int>& pos, const Mat& mask, bool flash,
                                 const PanelPacked* packed = nullptr) {
    const int T = static_cast<int>(pos.size()), H = c.hidden_size;
    // The last field is no_alloc: this context holds only tensor and graph descriptors, and the
    // graph allocator below supplies the data memory.
    ggml_init_params ip = {512 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* xt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T);
    ggml_tensor* pt = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
    ggml_tensor* mt = mask.empty() ? nullptr : ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T);
    // Marking inputs, and the output further down, keeps the allocator from reusing their memory
    // for intermediate results. Without it the values set before the run, or the result read after
    // it, could be overwritten.
    ggml_set_input(xt);
    ggml_set_input(pt);
    if (mt) ggml_set_input(mt);
    ggml_tensor* out = qwen3_build_layer(ctx, c, L, xt, pt, mt, T, flash, packed);
    ggml_set_output(out);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);

    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(be));
    // The inputs have no memory until the graph is allocated, so they can be filled only after
    // this call.
    EXPECT_TRUE(ggml_gallocr_alloc_graph(galloc, gf));
    ggml_backend_tensor_set(xt, x.data(), 0, ggml_nbytes(xt));
    ggml_backend_tensor_set(pt, pos.data(), 0, ggml_nbytes(pt));
    if (mt) {
        std::vector<ggml_fp16_t> m16(mask.size());
        // The mask goes in as half precision. The values the mask helpers use, 0, -1.5, -3 and
        // minus infinity, are all exact in that format, so the graph sees the same mask as the
        // reference.
        for (size_t i = 0; i < mask.size(); ++i) m16[i] = ggml_fp32_to_fp16(mask[i]);
        ggml_backend_tensor_set(mt, m16.data(), 0, ggml_nbytes(mt));
    }
    EXPECT_EQ(ggml_backend_graph_compute(be, gf), GGML_STATUS_SUCCESS);
    std::vector<float> res(size_t(T) * H);
    ggml_backend_tensor_get(out, res.data(), 0, ggml_nbytes(out));
    // The hidden width is the fastest-moving dimension, so element e of token t sits at t * H + e
    // in the result, the same order as the input.
    EXPECT_EQ(out->ne[0], H);
    EXPECT_EQ(out->ne[1], T);
    // Frees the compute buffer and the descriptors only. The result is already copied out, and the
    // layer's weights stay with the caller.
    ggml_gallocr_free(galloc);
    ggml_free(ctx);
    return res;
}

// Places the weights in the given form on a CPU backend and runs the layer.
// With `packed` the matrices that the CPU's many-column kernels take are
// rearranged for them first, and *packed gets how many were.
std::vector<float> run_layer(const Weights& w, Form f, const Mat& x, const std::vector<int>& pos, const Mat& mask,
                             bool flash, size_t* packed = nullptr) {
    const Qwen3Config& c = w.cfg;
    const int H = c.hidden_size;
    // Descriptors only, with room to spare: the fully separate form needs the most tensors, four
    // norms and seven projections.
    ggml_init_params ip = {32 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    std::vector<std::pair<ggml_tensor*, Mat>> fills;
    Qwen3Layer L;
    L.input_layernorm = weight(ctx, fills, GGML_TYPE_F32, H, {&w.in_norm});
    L.post_attention_layernorm = weight(ctx, fills, GGML_TYPE_F32, H, {&w.post_norm});
    L.q_norm = weight(ctx, fills, GGML_TYPE_F32, c.head_dim, {&w.q_norm});
    L.k_norm = weight(ctx, fills, GGML_TYPE_F32, c.head_dim, {&w.k_norm});
    // Just one of the three attention forms gets its pointers set. Rows are stacked in the order
    // Q, K, V, and changing that order would feed the wrong rows to each projection.
    if (f.attn == Attn::QKV) {
        L.qkv = weight(ctx, fills, f.type, H, {&w.q, &w.k, &w.v});
    } else if (f.attn == Attn::QK) {
        L.qk = weight(ctx, fills, f.type, H, {&w.q, &w.k});
        L.v_proj = weight(ctx, fills, f.type, H, {&w.v});
    } else {
        L.q_proj = weight(ctx, fills, f.type, H, {&w.q});
        L.k_proj = weight(ctx, fills, f.type, H, {&w.k});
        L.v_proj = weight(ctx, fills, f.type, H, {&w.v});
    }
    // The output projection reads the joined heads, so its row length is heads times head size,
    // not the hidden size by definition, though the two agree in the shapes used here.
    L.o_proj = weight(ctx, fills, f.type, c.n_heads * c.head_dim, {&w.o});
    if (f.gate_up) {
        L.gate_up = weight(ctx, fills, f.type, H, {&w.gate, &w.up});
    } else {
        L.gate_proj = weight(ctx, fills, f.type, H, {&w.gate});
        L.up_proj = weight(ctx, fills, f.type, H, {&w.up});
    }
    L.down_proj = weight(ctx, fills, f.type, c.intermediate_size, {&w.down});

    ggml_backend_t be = test_cpu_backend(2);
    // Gives memory to every tensor in the context at once, so it has to come after the last
    // weight() call and before the first upload.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    for (auto& [t, data] : fills) upload(t, data);
    // Stays empty when the caller does not ask for packing, yet is passed on either way: an empty
    // set is what makes the run use ggml's own products. It must outlive compute_layer, whose
    // graph is built with it.
    PanelPacked rearranged;
    if (packed) {
        // Packing rearranges the values of the matrices, so it has to follow the uploads.
        qwen3_pack_layers(&rearranged, &L, 1, "Qwen3");
        *packed = rearranged.size();
    }
    std::vector<float> res = compute_layer(c, L, be, x, pos, mask, flash, &rearranged);
    ggml_backend_buffer_free(buf);
    ggml_backend_free(be);
    ggml_free(ctx);
    return res;
}

// Row i is the query and column j the key; the values are added to the attention scores, and minus
// infinity becomes a weight of zero after the softmax. For T = 3 the first row is 0, -inf, -inf
// and the last is all zeros.
Mat causal_mask(int T) {
    Mat m(size_t(T) * T, 0.0f);
    for (int i = 0; i < T; ++i)
        for (int j = i + 1; j < T; ++j) m[size_t(i) * T + j] = -std::numeric_limits<float>::infinity();
    return m;
}

// A mask that leaves each query some key but not in causal order: odd rows
// see one key only, behind a negative bias; even rows see themselves and,
// behind a smaller bias, the key three places on (counted round the end).
Mat sparse_mask(int T) {
    Mat m(size_t(T) * T, -std::numeric_limits<float>::infinity());
    for (int i = 0; i < T; ++i) {
        if (i % 2) {
            // With T = 7, row 1 sees key 3, row 3 sees key 0 and row 5 sees key 4, so both later
            // and earlier keys occur. With a single visible key the softmax gives it weight 1
            // whatever its bias, so the -3 must cancel out.
            m[size_t(i) * T + (2 * i + 1) % T] = -3.0f;
        } else {
            m[size_t(i) * T + i] = 0.0f;
            // With T = 7, row 6 sees itself and key 9 % 7 = 2. Here the bias does count: it
            // multiplies the second key's weight by e^-1.5, about 0.22, relative to the first. The
            // two columns differ for the lengths used, 7 and 9; for T = 3 they would coincide.
            m[size_t(i) * T + (i + 3) % T] = -1.5f;
        }
    }
    return m;
}

using fixture::max_abs_diff;

// Layer dimensions for one test case; `what` only labels failures.
struct Shape {
    const char* what;
    int hidden, inter, heads, kv_heads, hd;
};
// In the grouped shape each key/value head serves two query heads; in the other every query head
// has its own.
const Shape kShapes[] = {
    {"grouped", 64, 96, 4, 2, 16},
    {"full heads", 64, 96, 4, 4, 16},
};

}  // namespace

TEST(Qwen3Layer, MatchesReferenceForEveryProjectionForm) {
    const int T = 7;
    std::vector<int> pos = {0, 1, 2, 3, 4, 5, 6};
    const Form forms[] = {
        {Attn::Separate, false, GGML_TYPE_F32},
        {Attn::QK, false, GGML_TYPE_F32},
        {Attn::QKV, true, GGML_TYPE_F32},
    };
    for (const Shape& s : kShapes) {
        Weights w = make_weights(s.hidden, s.inter, s.heads, s.kv_heads, s.hd, 100);
        Mat x = fixture::random_floats(size_t(T) * s.hidden, 7);
        // An empty matrix means that no mask tensor is created at all, which is a different graph
        // from a mask of zeros.
        const struct {
            const char* what;
            Mat mask;
        } masks[] = {{"full", {}}, {"causal", causal_mask(T)}, {"sparse", sparse_mask(T)}};
        for (const auto& m : masks) {
            // The reference works on the unfused matrices, so one result per mask serves every
            // form. The forms differ only in how the same rows are stored.
            std::vector<double> want = reference(w, x, pos, m.mask);
            for (const Form& f : forms) {
                std::vector<float> got = run_layer(w, f, x, pos, m.mask, false);
                EXPECT_LT(max_abs_diff(got, want), 2e-4) << s.what << " form " << int(f.attn) << " " << m.what;
            }
        }
    }
}

// Rearranged projections take the CPU's many-column kernels, in every
// projection form; the norms stay. Q8_0: the same blocks and integer sums as
// ggml's products, only the float additions in another order; Q4_K: the
// activations quantized per 32 values where ggml quantizes per 256, as close
// to the exact layer as ggml's products are.
class Qwen3LayerKernels : public fixture::PanelFormTest {};

TEST_P(Qwen3LayerKernels, ProductsMatchGgmlsForEveryProjectionForm) {
    // Q4_K packs values in blocks of 256, so every projection's row length must be a multiple of
    // 256. Its shape meets this for hidden and intermediate size, and for the joined heads with 4
    // * 64 = 256. Q8_0 blocks hold 32 values, so 64 and 96 will do.
    struct Case {
        ggml_type type;
        Shape shape;
        double paths;  // kernel against ggml's products
    } cases[] = {
        {GGML_TYPE_Q8_0, {"grouped", 64, 96, 4, 2, 16}, 1e-5},              // 1.2e-7 here
        {GGML_TYPE_Q4_K, {"grouped, 256 wide", 256, 256, 4, 2, 64}, 3e-2},  // 1.3e-2 here
    };
    // The counts follow from the fusing: separate gives q, k, v, o, gate, up and down; fusing Q
    // with K saves one; fusing Q, K, V and also gate with up leaves qkv, o, gate_up and down.
    // GGML_TYPE_COUNT is not a tensor type and is replaced by the case's type in the loop.
    const struct {
        Form form;
        size_t matrices;  // rearranged: every projection
    } forms[] = {
        {{Attn::Separate, false, GGML_TYPE_COUNT}, 7},
        {{Attn::QK, false, GGML_TYPE_COUNT}, 6},
        {{Attn::QKV, true, GGML_TYPE_COUNT}, 4},
    };
    const int T = 7;
    const std::vector<int> pos = {0, 1, 2, 3, 4, 5, 6};
    const Mat mask = causal_mask(T);
    for (const Case& c : cases) {
        const Shape& s = c.shape;
        SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << ", " << s.what);
        const Weights w = make_weights(s.hidden, s.inter, s.heads, s.kv_heads, s.hd, 300);
        const Mat x = fixture::random_floats(size_t(T) * s.hidden, 9);
        const std::vector<double> want = reference(w, x, pos, mask);
        for (const auto& [form, matrices] : forms) {
            Form f = form;
            f.type = c.type;
            SCOPED_TRACE(testing::Message() << "form " << int(f.attn));
            const std::vector<float> plain = run_layer(w, f, x, pos, mask, false);
            size_t n = 0;
            const std::vector<float> kernel = run_layer(w, f, x, pos, mask, false, &n);
            // Without this check a matrix left unpacked could go unnoticed, since the comparison
            // below would then set ggml's product against itself.
            EXPECT_EQ(n, matrices);
            EXPECT_LT(max_abs_diff(kernel, std::vector<double>(plain.begin(), plain.end())), c.paths);
            double err_kernel = 0, err_plain = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                err_kernel += (kernel[i] - want[i]) * (kernel[i] - want[i]);
                err_plain += (plain[i] - want[i]) * (plain[i] - want[i]);
            }
            // Compares the root of the summed squared errors against the exact layer. The kernels
            // may be at most a quarter worse than ggml's products, and the small constant keeps
            // the ratio from deciding when both errors are close to zero.
            EXPECT_LE(std::sqrt(err_kernel), 1.25 * std::sqrt(err_plain) + 1e-6);
        }
    }
}

PANEL_FORM_TESTS(Qwen3LayerKernels);

TEST(Qwen3Layer, PositionsDriveRope) {
    // Positions need not start at 0 or be consecutive.
    Weights w = make_weights(64, 96, 4, 2, 16, 300);
    // Rotary attention depends on differences between positions, so a constant shift alone would
    // prove little. The steps here are 4, 91 and -98, and a layer that counted tokens 0 to 3
    // instead would give other scores.
    std::vector<int> pos = {5, 9, 100, 2};
    Mat x = fixture::random_floats(4 * 64, 8);
    std::vector<float> got = run_layer(w, {Attn::QKV, true, GGML_TYPE_F32}, x, pos, {}, false);
    EXPECT_LT(max_abs_diff(got, reference(w, x, pos, {})), 2e-4);
}

// Runs the layer twice with inputs that differ in one token and looks at which outputs move, on
// both the plain and the fused-attention path. No reference is needed.
TEST(Qwen3Layer, CausalMaskHidesLaterTokens) {
    const int T = 6, H = 64;
    Weights w = make_weights(H, 96, 4, 2, 16, 200);
    std::vector<int> pos = {0, 1, 2, 3, 4, 5};
    Mat x = fixture::random_floats(size_t(T) * H, 3);
    Mat x2 = x;
    for (int e = 0; e < H; ++e) x2[3 * H + e] += 0.5f;  // change token 3 only
    for (bool flash : {false, true}) {
        std::vector<float> a = run_layer(w, {Attn::QKV, true, GGML_TYPE_F32}, x, pos, causal_mask(T), flash);
        std::vector<float> b = run_layer(w, {Attn::QKV, true, GGML_TYPE_F32}, x2, pos, causal_mask(T), flash);
        for (int t = 0; t < T; ++t) {
            double d = 0;
            for (int e = 0; e < H; ++e) d = std::max(d, double(std::abs(a[t * H + e] - b[t * H + e])));
            if (t < 3) {
                // Exact equality is meant: a masked key gets weight zero, so the earlier tokens go
                // through identical arithmetic in both runs.
                EXPECT_EQ(d, 0.0) << "token " << t << (flash ? " flash" : "");
            } else {
                // Token 3 changes through its own input, but tokens 4 and 5 can change only
                // through attention. This catches a mask that hides too much.
                EXPECT_GT(d, 1e-3) << "token " << t << (flash ? " flash" : "");
            }
        }
    }
}

// Forced onto the CPU backend, the fused-attention path agrees with the plain
// one within the half precision of its keys and values.
TEST(Qwen3Layer, FusedAttentionMatchesPlainPath) {
    const int T = 9;
    std::vector<int> pos(T);
    for (int i = 0; i < T; ++i) pos[i] = i;
    for (const Shape& s : kShapes) {
        Weights w = make_weights(s.hidden, s.inter, s.heads, s.kv_heads, s.hd, 400);
        Mat x = fixture::random_floats(size_t(T) * s.hidden, 11);
        for (const Mat& mask : {Mat{}, causal_mask(T), sparse_mask(T)}) {
            // Both runs use the same stored weights, so the Q8_0 rounding is common to them and
            // the bound measures only the difference between the two attention paths.
            for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
                Form f = {Attn::QKV, true, type};
                std::vector<float> plain = run_layer(w, f, x, pos, mask, false);
                std::vector<float> fused = run_layer(w, f, x, pos, mask, true);
                std::vector<double> plain_d(plain.begin(), plain.end());
                EXPECT_LT(max_abs_diff(fused, plain_d), 1e-2) << s.what << " " << ggml_type_name(type);
            }
        }
    }
}

// ---- loading from a GGUF file ----

namespace {

// Types of the five matrices that the loader may fuse. The output and down projections are always
// written as F32.
struct FileTypes {
    ggml_type q, k, v, gate, up;
};

// k_width / up_width: input width of k_proj / up_proj when it should differ (0: hidden).
void add_layer(fixture::GGUFWriter& gw, const std::string& prefix, const Weights& w, FileTypes t,
               ggml_type norm_type = GGML_TYPE_F32, int64_t k_width = 0, int64_t up_width = 0) {
    const Qwen3Config& c = w.cfg;
    const int64_t H = c.hidden_size, hd = c.head_dim, I = c.intermediate_size;
    // Dimensions are given in ggml order, row length first. An overridden width changes the number
    // of values, so the matrix from `w` no longer fits and random filler is written in its place;
    // such a file serves to test loading, not results.
    const int64_t kw = k_width ? k_width : H, uw = up_width ? up_width : H;
    gw.add_tensor(prefix + ".input_layernorm.weight", norm_type, {H}, w.in_norm);
    gw.add_tensor(prefix + ".post_attention_layernorm.weight", norm_type, {H}, w.post_norm);
    gw.add_tensor(prefix + ".self_attn.q_proj.weight", t.q, {H, hd * c.n_heads}, w.q);
    gw.add_tensor(prefix + ".self_attn.k_proj.weight", t.k, {kw, hd * c.n_kv_heads},
                  kw == H ? w.k : fixture::random_floats(size_t(kw * hd * c.n_kv_heads), 1));
    gw.add_tensor(prefix + ".self_attn.v_proj.weight", t.v, {H, hd * c.n_kv_heads}, w.v);
    gw.add_tensor(prefix + ".self_attn.o_proj.weight", GGML_TYPE_F32, {hd * c.n_heads, H}, w.o);
    gw.add_tensor(prefix + ".self_attn.q_norm.weight", norm_type, {hd}, w.q_norm);
    gw.add_tensor(prefix + ".self_attn.k_norm.weight", norm_type, {hd}, w.k_norm);
    gw.add_tensor(prefix + ".mlp.gate_proj.weight", t.gate, {H, I}, w.gate);
    gw.add_tensor(prefix + ".mlp.up_proj.weight", t.up, {uw, I},
                  uw == H ? w.up : fixture::random_floats(size_t(uw * I), 2));
    gw.add_tensor(prefix + ".mlp.down_proj.weight", GGML_TYPE_F32, {I, H}, w.down);
}

// Everything one load produces. The file stays open alongside the weight context until unload, or
// until a test closes it itself.
struct Loaded {
    GGUFModel gf;
    WeightCtx w;
    Qwen3Layer L;
    std::string log;
};

// Loads one layer and keeps the file open (the caller uploads or inspects it).
void load(const std::string& path, const std::string& prefix, int layer_index, Loaded* out) {
    // ASSERT_TRUE returns from the function without a value, which is why load is void and hands
    // its results back through `out`.
    ASSERT_TRUE(gf_load(&out->gf, path.c_str()));
    wctx_init(&out->w, 16);
    // Capture starts after the file is opened, so the log holds only what loading the layer prints
    // and can be compared as a whole string.
    testing::internal::CaptureStderr();
    qwen3_load_layer(&out->w, out->gf, &out->L, prefix, layer_index);
    out->log = testing::internal::GetCapturedStderr();
}

// For tests that still have the file open. A test that has closed it already must free the weight
// context directly.
void unload(Loaded* l) {
    wctx_free(&l->w);
    gf_close(&l->gf);
}

}  // namespace

// The three cases cover each attention outcome: all types equal, only V different, and Q and K
// different. Gate and up are decided independently of attention, as the last case shows, where
// attention is separate and the MLP is fused.
TEST(Qwen3Load, FusesProjectionsWhoseTypesAgree) {
    Weights w = make_weights(64, 96, 4, 2, 16, 500);
    const ggml_type Q8 = GGML_TYPE_Q8_0, F16 = GGML_TYPE_F16;
    struct Case {
        const char* what;
        FileTypes types;
        const char* attn_line;
        const char* mlp_line;
    } cases[] = {
        {"uniform", {Q8, Q8, Q8, Q8, Q8}, "[Qwen3] Attn: Q+K+V fused\n", "[Qwen3] MLP: gate+up fused\n"},
        {"v differs",
         {Q8, Q8, F16, Q8, F16},
         "[Qwen3] Attn: Q+K fused, V separate\n",
         "[Qwen3] MLP: gate+up separate\n"},
        {"q and k differ", {F16, Q8, Q8, F16, F16}, "[Qwen3] Attn: all separate\n", "[Qwen3] MLP: gate+up fused\n"},
    };
    std::string dir = fixture::make_temp_dir("qwen3_load");
    for (const Case& c : cases) {
        fixture::GGUFWriter gw;
        add_layer(gw, "model.layers.0", w, c.types);
        // A second, identical layer lets the quiet loads below differ from the first in layer
        // index and not in types.
        add_layer(gw, "model.layers.1", w, c.types);
        std::string path = dir + "/layer.gguf";
        ASSERT_TRUE(gw.write(path));

        Loaded l0;
        load(path, "model.layers.0", 0, &l0);
        EXPECT_EQ(l0.log, std::string(c.attn_line) + c.mlp_line) << c.what;
        const Qwen3Layer& L = l0.L;
        // Each flag stands for one complete attention form, and their sum must be 1: a layer with
        // pointers from two forms, or with half of one, fails.
        bool qkv = L.qkv, qk = L.qk && L.v_proj, sep = L.q_proj && L.k_proj && L.v_proj;
        EXPECT_EQ(int(qkv) + int(qk) + int(sep), 1) << c.what;
        EXPECT_EQ(qkv, std::string(c.attn_line).find("Q+K+V") != std::string::npos) << c.what;
        EXPECT_EQ(bool(L.gate_up), !(L.gate_proj || L.up_proj)) << c.what;
        if (L.qkv) {
            EXPECT_EQ(L.qkv->ne[0], 64);
            // Q has 4 * 16 = 64 rows, K and V have 2 * 16 = 32 each, all with the hidden size as
            // row length.
            EXPECT_EQ(L.qkv->ne[1], 64 + 32 + 32);
            EXPECT_EQ(L.qkv->type, Q8);
        }
        if (L.gate_up) {
            EXPECT_EQ(L.gate_up->ne[1], 2 * 96);
        }
        for (ggml_tensor* n : {L.input_layernorm, L.post_attention_layernorm, L.q_norm, L.k_norm}) {
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->type, GGML_TYPE_F32);
        }
        EXPECT_NE(L.o_proj, nullptr);
        EXPECT_NE(L.down_proj, nullptr);
        unload(&l0);

        for (int quiet : {1, -1}) {  // only layer 0 says which form it took
            Loaded l;
            load(path, "model.layers.1", quiet, &l);
            EXPECT_EQ(l.log, "") << c.what << " layer_index " << quiet;
            unload(&l);
        }
    }
}

// The types all agree here, so the width alone must prevent fusing: gate rows have 64 values and
// up rows 32, which cannot be stacked in one matrix.
TEST(Qwen3Load, GateAndUpOfDifferentWidthsLoadSeparately) {
    Weights w = make_weights(64, 96, 4, 2, 16, 600);
    fixture::GGUFWriter gw;
    add_layer(gw, "enc.layers.0", w, {GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32},
              GGML_TYPE_F32, 0, 32);
    std::string path = fixture::make_temp_dir("qwen3_width") + "/w.gguf";
    ASSERT_TRUE(gw.write(path));
    Loaded l;
    load(path, "enc.layers.0", 0, &l);
    EXPECT_EQ(l.L.gate_up, nullptr);
    ASSERT_NE(l.L.up_proj, nullptr);
    EXPECT_EQ(l.L.up_proj->ne[0], 32);
    EXPECT_NE(l.log.find("[Qwen3] MLP: gate+up separate\n"), std::string::npos);
    unload(&l);
}

// Here K's rows have 32 values against 64 for Q and V. Unlike gate and up, equal types with
// unequal widths do not fall back to separate matrices but end the process.
TEST(Qwen3LoadDeathTest, QkvOfDifferentWidthsStopTheLoad) {
    Weights w = make_weights(64, 96, 4, 2, 16, 700);
    fixture::GGUFWriter gw;
    add_layer(gw, "layers.0", w, {GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32},
              GGML_TYPE_F32, 32);
    std::string path = fixture::make_temp_dir("qwen3_qkv") + "/w.gguf";
    ASSERT_TRUE(gw.write(path));
    // The statement runs in a child process. A load that wrongly succeeds exits with 0, which does
    // not count as death, and a file that fails to open exits with 7 but without the expected
    // message, so neither can pass for the real failure.
    EXPECT_DEATH(
        {
            GGUFModel gf;
            if (!gf_load(&gf, path.c_str())) std::exit(7);
            WeightCtx wc;
            wctx_init(&wc, 16);
            Qwen3Layer L;
            qwen3_load_layer(&wc, gf, &L, "layers.0", -1);
            std::exit(0);
        },
        "QKV row lengths differ");
}

TEST(Qwen3LoadDeathTest, MissingTensorStopsTheLoad) {
    Weights w = make_weights(64, 96, 4, 2, 16, 800);
    fixture::GGUFWriter gw;
    add_layer(gw, "layers.0", w, {GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32});
    std::string path = fixture::make_temp_dir("qwen3_missing") + "/w.gguf";
    ASSERT_TRUE(gw.write(path));
    // The file holds only layers.0 while the load asks for layers.1. EXPECT_EXIT also pins the
    // status to 1, and the message must name the full tensor, prefix included.
    EXPECT_EXIT(
        {
            GGUFModel gf;
            gf_load(&gf, path.c_str());
            WeightCtx wc;
            wctx_init(&wc, 16);
            Qwen3Layer L;
            qwen3_load_layer(&wc, gf, &L, "layers.1", -1);
        },
        testing::ExitedWithCode(1), "tensor 'layers.1.input_layernorm.weight' not found");
}

// Loaded through the weight context (fused rows, norms widened from half
// precision), the layer computes what the reference computes.
TEST(Qwen3Load, LoadedLayerMatchesReference) {
    Weights w = make_weights(64, 96, 4, 2, 16, 900);
    // Rounds the norms to half precision and back before the reference sees them. Otherwise the
    // storage rounding would count as an error of the layer.
    for (Mat* n : {&w.in_norm, &w.post_norm, &w.q_norm, &w.k_norm}) {
        for (float& x : *n) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));  // stored as F16 below
    }
    const int T = 5;
    std::vector<int> pos = {0, 1, 2, 3, 4};
    Mat x = fixture::random_floats(size_t(T) * 64, 12);
    std::string dir = fixture::make_temp_dir("qwen3_numeric");
    const ggml_type F32 = GGML_TYPE_F32, F16 = GGML_TYPE_F16;
    // The first set of types makes the loader fuse Q+K+V and gate+up; the second stores V and up
    // as F16, which leaves Q+K fused and V, gate and up on their own.
    for (FileTypes t : {FileTypes{F32, F32, F32, F32, F32}, FileTypes{F32, F32, F16, F32, F16}}) {
        Weights wf = w;  // what the file holds after rounding
        if (t.v == F16) {
            for (Mat* m : {&wf.v, &wf.up}) {
                for (float& x : *m) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
            }
        }
        std::vector<double> want_t = reference(wf, x, pos, causal_mask(T));
        fixture::GGUFWriter gw;
        // The file is written from the unrounded `w`; storing V and up as F16 rounds them, and
        // `wf` predicts the outcome for the reference.
        add_layer(gw, "layers.0", w, t, F16);
        std::string path = dir + "/w.gguf";
        ASSERT_TRUE(gw.write(path));
        Loaded l;
        load(path, "layers.0", -1, &l);
        ggml_backend_t be = test_cpu_backend(2);
        // Captured and thrown away, just to keep the upload's output out of the test log.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(wctx_alloc(&l.w, be));
        testing::internal::GetCapturedStderr();
        // The file is closed before the layer runs, so the result also shows that the weights no
        // longer depend on it.
        gf_close(&l.gf);
        std::vector<float> got = compute_layer(w.cfg, l.L, be, x, pos, causal_mask(T), false);
        EXPECT_LT(max_abs_diff(got, want_t), 2e-4) << (t.v == F16 ? "qk + v" : "qkv");
        // The weights live on this backend, so their context is freed first.
        wctx_free(&l.w);
        ggml_backend_free(be);
    }
}
