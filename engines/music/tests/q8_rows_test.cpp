// The decode-step Q8_0 kernel against ggml's own product on the same inputs:
// every column count it takes, row counts that do not fill its chunks, several
// workers, and the shapes it must leave to ggml.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf_writer.h"
#include "q8_rows.h"

TEST(Q8Rows, MatchesGgmlsProduct) {
    // q8_rows_fits is false on such a CPU, so the assertion on it below would fail where the test
    // should be skipped.
    if (!q8_rows_supported()) GTEST_SKIP() << "the CPU lacks AVX2, FMA or F16C";
    backend_setup_once();
    ggml_backend_t be = cpu_backend_new(3);
    ASSERT_TRUE(be);
    // Each k is a multiple of 32, the Q8_0 block length. A single row cannot be shared out among
    // workers, and none of the other row counts divides evenly by three.
    struct Case {
        int64_t k, n, cols;
    } cases[] = {{32, 1, 1}, {96, 70, 1}, {96, 70, 2}, {64, 131, 3}, {256, 200, 4}, {3072, 257, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "k " << c.k << ", n " << c.n << ", columns " << c.cols);
        ggml_init_params ip{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, c.k, c.n);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.cols);
        ASSERT_TRUE(q8_rows_fits(w, x));
        ggml_tensor* ours = q8_rows(ctx, w, x);
        ggml_tensor* theirs = ggml_mul_mat(ctx, w, x);
        ggml_cgraph* g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, ours);
        ggml_build_forward_expand(g, theirs);
        // The context was made without data memory, so the tensors get theirs only now. Each has
        // its own space in the buffer, so both products can still be read after the compute.
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
        ASSERT_TRUE(buf);

        // Large and tiny magnitudes, exact zeros and a -128 code in the weights.
        std::vector<float> wf = fixture::random_floats(size_t(c.k * c.n), uint32_t(c.k + c.n));
        // Q8_0 scales a block by its largest magnitude, so one value made forty times larger
        // leaves its neighbours few codes.
        for (size_t i = 0; i < wf.size(); i += 7) wf[i] *= 40.0f;
        for (size_t i = 3; i < wf.size(); i += 11) wf[i] = 0.0f;
        std::vector<uint8_t> wq(ggml_nbytes(w));
        ggml_quantize_chunk(GGML_TYPE_Q8_0, wf.data(), wq.data(), 0, c.n, c.k, nullptr);
        // A block is a two-byte scale followed by 32 signed codes, so byte 3 is the second code of
        // row 0. Quantizing gives -127 to 127 only, so -128, which has no positive counterpart in
        // a signed byte, has to be put in by hand.
        wq[3] = 0x80;
        ggml_backend_tensor_set(w, wq.data(), 0, wq.size());
        std::vector<float> xf = fixture::random_floats(size_t(c.k * c.cols), uint32_t(c.cols * 31));
        for (size_t i = 0; i < xf.size(); i += 5) xf[i] *= 1e-3f;
        // In the first case this is the whole input, so the products are 0 and the bound below
        // rests on its floor of 1e-5.
        std::fill(xf.begin(), xf.begin() + std::min<size_t>(32, xf.size()), 0.0f);  // an all-zero block
        ggml_backend_tensor_set(x, xf.data(), 0, xf.size() * sizeof(float));

        ASSERT_EQ(ggml_backend_graph_compute(be, g), GGML_STATUS_SUCCESS);
        std::vector<float> a(size_t(c.n * c.cols)), b(a.size());
        ggml_backend_tensor_get(ours, a.data(), 0, a.size() * sizeof(float));
        ggml_backend_tensor_get(theirs, b.data(), 0, b.size() * sizeof(float));
        float scale = 0, worst = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            scale = std::max(scale, std::fabs(b[i]));
            worst = std::max(worst, std::fabs(a[i] - b[i]));
        }
        // Same blocks and integer sums: only the order of the float additions differs.
        EXPECT_LE(worst, 1e-5f * std::max(scale, 1.0f));
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
    ggml_backend_free(be);
}

TEST(Q8Rows, LeavesOtherShapesToGgml) {
    ggml_init_params ip{16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 8);
    EXPECT_FALSE(q8_rows_fits(w, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, Q8_ROWS_MAX_COLUMNS + 1)));
    EXPECT_FALSE(q8_rows_fits(w, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 1)));
    EXPECT_FALSE(
        q8_rows_fits(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 8), ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 1)));
    EXPECT_FALSE(q8_rows_fits(w, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 1)));
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 2);
    // The shape is 64 by 2, the same as x, but the strides are swapped, so the memory layout alone
    // is the ground for refusal.
    EXPECT_FALSE(q8_rows_fits(w, ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 64))));
    // The plain 64 by 2 input shows that w itself is acceptable and the refusals above come from
    // the other operand; without the CPU features even this pair is refused.
    EXPECT_EQ(q8_rows_fits(w, x), q8_rows_supported());
    ggml_free(ctx);
}
