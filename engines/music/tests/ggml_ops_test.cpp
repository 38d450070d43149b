// What the engine relies on from ggml's col2im_1d operation and the
// accumulation-precision setter: shapes, op parameters, the overlap-add
// semantics, narrowing back to the input type, and thread-count independence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf_writer.h"

namespace {

ggml_backend_t test_cpu_backend(int threads) {
    backend_setup_once();
    return cpu_backend_new(threads);
}

ggml_context* meta_ctx() {
    ggml_init_params p = {16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    return ggml_init(p);
}

// Round-to-nearest-even narrowing of an F32 value to BF16, NaN made quiet.
uint16_t to_bf16(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    if ((u & 0x7fffffff) > 0x7f800000) return static_cast<uint16_t>((u >> 16) | 0x40);
    return static_cast<uint16_t>((u + (0x7fff + ((u >> 16) & 1))) >> 16);
}

float from_bf16(uint16_t h) {
    uint32_t u = static_cast<uint32_t>(h) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Transposed-convolution overlap-add, single precision, increasing t_in.
std::vector<float> col2im_ref(const std::vector<float>& a, int K, int oc, int T_in, int s0, int p0) {
    int T_out = K + s0 * (T_in - 1) - 2 * p0;
    std::vector<float> out(static_cast<size_t>(T_out) * oc, 0.0f);
    for (int c = 0; c < oc; ++c) {
        for (int t = 0; t < T_out; ++t) {
            int t_abs = t + p0;
            float sum = 0.0f;
            for (int ti = 0; ti < T_in; ++ti) {
                int k = t_abs - ti * s0;
                if (k >= 0 && k < K) sum += a[static_cast<size_t>(ti) * K * oc + c * K + k];
            }
            out[static_cast<size_t>(c) * T_out + t] = sum;
        }
    }
    return out;
}

// Runs col2im_1d over `a` (given as floats, stored in `type`) and returns the
// result widened to floats.
std::vector<float> run_col2im(const std::vector<float>& a, ggml_type type, int K_OC, int T_in, int s0, int oc, int p0,
                              int threads, int64_t* ne_out = nullptr) {
    ggml_backend_t be = test_cpu_backend(threads);
    EXPECT_NE(be, nullptr);
    ggml_context* ctx = meta_ctx();
    ggml_tensor* in = ggml_new_tensor_2d(ctx, type, K_OC, T_in);
    ggml_tensor* out = ggml_col2im_1d(ctx, in, s0, oc, p0);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);

    std::vector<uint8_t> raw(ggml_nbytes(in));
    for (size_t i = 0; i < a.size(); ++i) {
        if (type == GGML_TYPE_F32) {
            std::memcpy(raw.data() + 4 * i, &a[i], 4);
        } else if (type == GGML_TYPE_F16) {
            ggml_fp16_t h = ggml_fp32_to_fp16(a[i]);
            std::memcpy(raw.data() + 2 * i, &h, 2);
        } else {
            uint16_t h = to_bf16(a[i]);
            std::memcpy(raw.data() + 2 * i, &h, 2);
        }
    }
    ggml_backend_tensor_set(in, raw.data(), 0, raw.size());
    EXPECT_EQ(ggml_backend_graph_compute(be, gf), GGML_STATUS_SUCCESS);

    size_t n = static_cast<size_t>(ggml_nelements(out));
    std::vector<uint8_t> got(ggml_nbytes(out));
    ggml_backend_tensor_get(out, got.data(), 0, got.size());
    std::vector<float> res(n);
    for (size_t i = 0; i < n; ++i) {
        if (type == GGML_TYPE_F32) {
            std::memcpy(&res[i], got.data() + 4 * i, 4);
        } else if (type == GGML_TYPE_F16) {
            ggml_fp16_t h;
            std::memcpy(&h, got.data() + 2 * i, 2);
            res[i] = ggml_fp16_to_fp32(h);
        } else {
            uint16_t h;
            std::memcpy(&h, got.data() + 2 * i, 2);
            res[i] = from_bf16(h);
        }
    }
    if (ne_out) {
        ne_out[0] = out->ne[0];
        ne_out[1] = out->ne[1];
    }
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(be);
    return res;
}

}  // namespace

TEST(GgmlCol2im, NodeCarriesShapeTypeAndParams) {
    ggml_context* ctx = meta_ctx();
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}) {
        ggml_tensor* a = ggml_new_tensor_2d(ctx, type, 4 * 3, 5);  // K = 4, oc = 3
        ggml_tensor* r = ggml_col2im_1d(ctx, a, 2, 3, 1);
        EXPECT_EQ(r->op, GGML_OP_COL2IM_1D);
        EXPECT_EQ(r->src[0], a);
        EXPECT_EQ(r->type, type);
        EXPECT_EQ(r->ne[0], 4 + 2 * 4 - 2);
        EXPECT_EQ(r->ne[1], 3);
        EXPECT_EQ(r->ne[2], 1);
        const int32_t* params = reinterpret_cast<const int32_t*>(r->op_params);
        EXPECT_EQ(params[0], 2);
        EXPECT_EQ(params[1], 3);
        EXPECT_EQ(params[2], 1);
    }
    EXPECT_STREQ(ggml_op_name(GGML_OP_COL2IM_1D), "COL2IM_1D");
    EXPECT_STREQ(ggml_op_symbol(GGML_OP_COL2IM_1D), "col2im_1d(x)");
    ggml_free(ctx);
}

TEST(GgmlCol2imDeathTest, RefusesChannelsThatDoNotDivideRows) {
    EXPECT_DEATH(
        {
            setenv("GGML_NO_BACKTRACE", "1", 1);  // no debugger attach in the child
            ggml_context* ctx = meta_ctx();
            ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 7, 2);
            ggml_col2im_1d(ctx, a, 1, 2, 0);
        },
        "K_OC == K \\* oc");
}

// Hand-checked results: overlap, no overlap, and gaps between columns.
TEST(GgmlCol2im, OverlapAddsColumnsIntoSignal) {
    // Every element 1, K = 4, s0 = 2: overlap counts 1,1,2,2,2,2,1,1, one frame cropped each end.
    int64_t ne[2];
    std::vector<float> ones(4 * 3, 1.0f);
    EXPECT_EQ(run_col2im(ones, GGML_TYPE_F32, 4, 3, 2, 1, 1, 1, ne), (std::vector<float>{1, 2, 2, 2, 2, 1}));
    EXPECT_EQ(ne[0], 6);
    EXPECT_EQ(ne[1], 1);

    // K = s0, p0 = 0: columns end to end, per channel (rows are channel-major, tap fastest).
    // Two channels, K = 3, T_in = 2: column t holds [c0 k0..k2, c1 k0..k2].
    std::vector<float> cols = {1, 2, 3, 10, 20, 30, 4, 5, 6, 40, 50, 60};
    EXPECT_EQ(run_col2im(cols, GGML_TYPE_F32, 6, 2, 3, 2, 0, 1, ne),
              (std::vector<float>{1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(ne[0], 6);
    EXPECT_EQ(ne[1], 2);

    // s0 = 3 > K = 2: frames that no column reaches are 0.
    std::vector<float> gap = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(run_col2im(gap, GGML_TYPE_F32, 2, 3, 3, 1, 0, 1), (std::vector<float>{1, 2, 0, 3, 4, 0, 5, 6}));
}

// Sums are taken in single precision and narrowed back: BF16 ties go to even.
TEST(GgmlCol2im, Bf16SumIsRoundedToNearestEven) {
    // K = 2, s0 = 1, oc = 1: output t (1 <= t < T_in) = a(1, t-1) + a(0, t).
    const float e8 = std::ldexp(1.0f, -8), e10 = std::ldexp(1.0f, -10);
    std::vector<float> a = {
        0.0f,     1.0f,        // column 0: tap1 = 1
        e8,       1.0078125f,  // column 1: 1 + 2^-8, a tie, goes down to even 1.0
        e8,       0.0f,        // column 2: 1.0078125 + 2^-8, a tie, goes up to even 1.015625
        e8 + e10, 0.0f,        // column 3: 0 + 2^-8 + 2^-10 (exact in BF16)
    };
    std::vector<float> got = run_col2im(a, GGML_TYPE_BF16, 2, 4, 1, 1, 0, 1);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], 0.0f);
    EXPECT_EQ(got[1], 1.0f);
    EXPECT_EQ(got[2], 1.015625f);
    EXPECT_EQ(got[3], e8 + e10);
    EXPECT_EQ(got[4], 0.0f);

    // Non-tie: 1 + 2^-8 + 2^-10 rounds up to 1.0078125.
    std::vector<float> b = {0.0f, 1.0f, e8 + e10, 0.0f};
    EXPECT_EQ(run_col2im(b, GGML_TYPE_BF16, 2, 2, 1, 1, 0, 1)[1], 1.0078125f);
}

// Any thread count gives the reference's exact floats, for every type.
TEST(GgmlCol2im, MatchesReferenceOnAnyThreadCount) {
    const int K = 5, oc = 3, T_in = 37, s0 = 2, p0 = 2;
    std::vector<float> a = fixture::random_floats(static_cast<size_t>(K) * oc * T_in, 42);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}) {
        // The reference sums the values as the kernel sees them, then narrows.
        std::vector<float> stored(a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            stored[i] = type == GGML_TYPE_F32   ? a[i]
                        : type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(a[i]))
                                                : from_bf16(to_bf16(a[i]));
        }
        std::vector<float> want = col2im_ref(stored, K, oc, T_in, s0, p0);
        for (float& w : want) {
            w = type == GGML_TYPE_F32   ? w
                : type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(w))
                                        : from_bf16(to_bf16(w));
        }
        for (int threads : {1, 3, 4, 8}) {
            std::vector<float> got = run_col2im(a, type, K * oc, T_in, s0, oc, p0, threads);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_EQ(got[i], want[i]) << "type " << ggml_type_name(type) << " threads " << threads << " at " << i;
            }
        }
    }
}

TEST(GgmlPrecSetAcc, SetsAccumulationSlotOfMatMulAndFlashAttention) {
    ggml_context* ctx = meta_ctx();
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2);

    ggml_tensor* mm = ggml_mul_mat(ctx, w, x);
    EXPECT_TRUE(ggml_prec_set_acc(mm, GGML_PREC_F32));
    EXPECT_EQ(reinterpret_cast<const int32_t*>(mm->op_params)[0], 10);
    EXPECT_EQ(ggml_prec_get_acc(mm), GGML_PREC_F32);

    ggml_tensor* experts = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 4, 2);
    ggml_tensor* xb = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 1, 2);
    ggml_tensor* ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 2);
    ggml_tensor* mmid = ggml_mul_mat_id(ctx, experts, xb, ids);
    EXPECT_TRUE(ggml_prec_set_acc(mmid, GGML_PREC_F32));
    EXPECT_EQ(reinterpret_cast<const int32_t*>(mmid->op_params)[0], 10);

    ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 2, 2);
    ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 8, 3, 2);
    ggml_tensor* v = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 8, 3, 2);
    ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 0.5f, 0.0f, 0.0f);
    int32_t before[GGML_MAX_OP_PARAMS / 4];
    std::memcpy(before, fa->op_params, sizeof before);
    EXPECT_TRUE(ggml_prec_set_acc(fa, GGML_PREC_F32));
    const int32_t* after = reinterpret_cast<const int32_t*>(fa->op_params);
    EXPECT_EQ(after[3], 10);
    EXPECT_EQ(ggml_flash_attn_ext_get_prec(fa), GGML_PREC_F32);
    for (size_t i = 0; i < GGML_MAX_OP_PARAMS / 4; ++i) {
        if (i != 3) {
            EXPECT_EQ(after[i], before[i]) << "op param " << i;  // scale and bias stay
        }
    }

    // Any other node: false, untouched.
    ggml_tensor* cp = ggml_cont(ctx, ggml_transpose(ctx, w));
    std::memcpy(before, cp->op_params, sizeof before);
    EXPECT_FALSE(ggml_prec_set_acc(cp, GGML_PREC_F32));
    EXPECT_EQ(std::memcmp(before, cp->op_params, sizeof before), 0);
    ggml_free(ctx);
}
