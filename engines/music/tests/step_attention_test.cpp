// The decode-step attention against ggml's plain attention on the same cache
// views: grouped and ungrouped heads, several rows, a mask with a hole and a
// padded tail, and a row with nothing open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf_writer.h"
#include "q8_rows.h"
#include "step_attention.h"

// Both paths read the same tensors within one graph per case, so a difference can only come from
// the attention itself.
TEST(StepAttention, MatchesThePlainPath) {
    if (!q8_rows_supported()) GTEST_SKIP() << "the CPU lacks AVX2, FMA or F16C";
    backend_setup_once();
    ggml_backend_t be = cpu_backend_new(3);
    ASSERT_TRUE(be);
    struct Case {
        int64_t d, heads, kv_heads, positions, rows;
    } cases[] = {{8, 2, 1, 12, 1}, {16, 4, 4, 40, 2}, {128, 16, 8, 64, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "d " << c.d << ", heads " << c.heads << "/" << c.kv_heads);
        // The last field is no_alloc: the context holds only tensor headers and the graph. That is
        // why both results are built before the backend allocates data for everything in ctx.
        ggml_init_params ip{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        const int64_t P = c.positions, R = c.rows;
        ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.d, 1, c.heads, R);
        ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, c.d, P, c.kv_heads, R);
        ggml_tensor* vt = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, P, c.d, c.kv_heads, R);
        ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, P, 1, 1, R);
        ASSERT_TRUE(step_attention_fits(q, k, vt, mask));
        const float scale = 1.0f / std::sqrt(float(c.d));
        ggml_tensor* ours = step_attention(ctx, q, k, vt, mask, scale);
        // The product over d gives one score per position, and the softmax scales the scores and
        // adds the mask. vt has positions as its first extent, so the next product sums over
        // positions.
        ggml_tensor* s = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);
        ggml_tensor* theirs = ggml_mul_mat(ctx, vt, s);
        ggml_cgraph* g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, ours);
        ggml_build_forward_expand(g, theirs);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
        ASSERT_TRUE(buf);

        auto halves = [](const std::vector<float>& f) {
            std::vector<ggml_fp16_t> h(f.size());
            for (size_t i = 0; i < f.size(); ++i) h[i] = ggml_fp32_to_fp16(f[i]);
            return h;
        };
        std::vector<float> qf = fixture::random_floats(size_t(ggml_nelements(q)), 7);
        // Tripling the queries spreads the scores, so the softmax weights are further from equal.
        for (float& x : qf) x *= 3.0f;
        ggml_backend_tensor_set(q, qf.data(), 0, ggml_nbytes(q));
        ggml_backend_tensor_set(k, halves(fixture::random_floats(size_t(ggml_nelements(k)), 8)).data(), 0,
                                ggml_nbytes(k));
        ggml_backend_tensor_set(vt, halves(fixture::random_floats(size_t(ggml_nelements(vt)), 9)).data(), 0,
                                ggml_nbytes(vt));
        // Row r leaves positions up to P - 3 - r open but for a hole at 2; the last row, when
        // there are several, has nothing open.
        const float ninf = -std::numeric_limits<float>::infinity();
        std::vector<float> mf(size_t(P * R), ninf);
        // With P = 40 and R = 2, row 0 opens positions 0 to 37 except 2, and row 1 stays closed.
        // Open entries are -0.5 at multiples of 3 and 0 elsewhere, so the mask must be added as a
        // bias and not merely read as open or shut.
        for (int64_t r = 0; r < R; ++r)
            for (int64_t p = 0; p < P; ++p)
                if (p <= P - 3 - r && p != 2 && !(R > 1 && r == R - 1)) mf[size_t(r * P + p)] = p % 3 ? 0.0f : -0.5f;
        ggml_backend_tensor_set(mask, halves(mf).data(), 0, ggml_nbytes(mask));

        ASSERT_EQ(ggml_backend_graph_compute(be, g), GGML_STATUS_SUCCESS);
        std::vector<float> a(size_t(ggml_nelements(ours))), b(a.size());
        ggml_backend_tensor_get(ours, a.data(), 0, a.size() * sizeof(float));
        ggml_backend_tensor_get(theirs, b.data(), 0, b.size() * sizeof(float));
        for (int64_t r = 0; r < R; ++r) {
            // A softmax over nothing but minus infinity has no usable result, so the closed row is
            // compared with zeros instead of the plain path.
            const bool closed = R > 1 && r == R - 1;
            float worst = 0;
            // Each row is d * heads consecutive floats, 128 * 16 = 2048 in the last case.
            for (int64_t i = r * c.d * c.heads; i < (r + 1) * c.d * c.heads; ++i)
                worst = std::max(worst, std::fabs(a[size_t(i)] - (closed ? 0.0f : b[size_t(i)])));
            // Same roundings to half precision; the sums and exponentials differ in order only.
            EXPECT_LT(worst, 2e-5f) << "row " << r;
        }
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
    ggml_backend_free(be);
}
