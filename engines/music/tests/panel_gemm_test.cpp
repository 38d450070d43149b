// The integer panel product, in its AVX-512 VNNI and AVX2 forms, against
// ggml's own product of the same matrix before it was rearranged, and against a double-precision product of the
// weights' values: column counts that fill and do not fill their tiles and
// chunks, row views of a rearranged matrix, several workers, 3-D activations,
// and the shapes they must leave to ggml.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf_writer.h"
#include "panel_forms.h"
#include "panel_gemm.h"

namespace {

// Large and tiny magnitudes and exact zeros; for Q8_0 also a -128 code, for
// Q4_K a first row of nothing but the largest code (15), whose products with
// an all-±127 block are the largest sums the kernels add.
std::vector<uint8_t> weights(ggml_type type, int64_t k, int64_t n) {
    std::vector<float> wf = fixture::random_floats(size_t(k * n), uint32_t(k + n));
    for (size_t i = 0; i < wf.size(); i += 7) wf[i] *= 40.0f;
    for (size_t i = 3; i < wf.size(); i += 11) wf[i] = 0.0f;
    std::vector<uint8_t> wq(ggml_row_size(type, k) * size_t(n));
    ggml_quantize_chunk(type, wf.data(), wq.data(), 0, n, k, nullptr);
    if (type == GGML_TYPE_Q8_0) wq[3] = 0x80;
    if (type == GGML_TYPE_Q4_K)
        for (int64_t b = 0; b < k / 256; ++b)
            std::memset(wq.data() + 144 * b + 16, 0xFF, 128);  // after d, dmin, scales
    return wq;
}

class PanelGemmKernels : public fixture::PanelFormTest {};

}  // namespace

TEST_P(PanelGemmKernels, MatchGgmlAndTheExactProduct) {
    backend_setup_once();
    struct Case {
        ggml_type type;
        int64_t k, n, cols, items;  // x is [k, cols, items]
        int64_t row0, rows;         // the product takes this row view (rows 0: the whole matrix)
        int threads;
    } cases[] = {
        {GGML_TYPE_Q8_0, 32, 32, 1, 1, 0, 0, 1},     {GGML_TYPE_Q8_0, 64, 64, 5, 1, 0, 0, 3},
        {GGML_TYPE_Q8_0, 96, 96, 7, 2, 0, 0, 4},     {GGML_TYPE_Q8_0, 256, 128, 70, 1, 0, 0, 4},
        {GGML_TYPE_Q8_0, 2048, 64, 130, 2, 0, 0, 3}, {GGML_TYPE_Q8_0, 128, 160, 13, 1, 64, 96, 2},
        {GGML_TYPE_Q8_0, 64, 96, 6, 1, 32, 32, 1},   {GGML_TYPE_Q8_0, 6144, 32, 3, 1, 0, 0, 4},
        {GGML_TYPE_Q4_K, 256, 32, 1, 1, 0, 0, 1},    {GGML_TYPE_Q4_K, 512, 64, 7, 2, 0, 0, 3},
        {GGML_TYPE_Q4_K, 256, 96, 70, 1, 0, 0, 4},   {GGML_TYPE_Q4_K, 2048, 32, 131, 1, 0, 0, 4},
        {GGML_TYPE_Q4_K, 768, 96, 13, 1, 16, 64, 2}, {GGML_TYPE_Q4_K, 6144, 32, 6, 1, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << " k " << c.k << ", n " << c.n << ", columns "
                                        << c.cols << " x " << c.items << ", rows " << c.row0 << "+" << c.rows);
        ggml_backend_t be = cpu_backend_new(c.threads);
        ASSERT_TRUE(be);
        // The operands first, so that the matrix is rearranged before its product is built.
        ggml_init_params ip{3 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* wctx = ggml_init(ip);
        ggml_tensor* packed = ggml_new_tensor_2d(wctx, c.type, c.k, c.n);
        ggml_tensor* plain = ggml_new_tensor_2d(wctx, c.type, c.k, c.n);
        ggml_tensor* x = ggml_new_tensor_3d(wctx, GGML_TYPE_F32, c.k, c.cols, c.items);
        ASSERT_TRUE(panel_gemm_packable(packed));
        ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, be);
        ASSERT_TRUE(wbuf);
        const std::vector<uint8_t> wq = weights(c.type, c.k, c.n);
        ggml_backend_tensor_set(plain, wq.data(), 0, wq.size());
        ggml_backend_tensor_set(packed, wq.data(), 0, wq.size());
        PanelPacked rearranged;
        panel_gemm_pack_into(&rearranged, packed);
        ASSERT_TRUE(panel_gemm_is_packed(&rearranged, packed));

        ggml_init_params op{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(op);
        const int64_t rows = c.rows ? c.rows : c.n, m = c.cols * c.items;
        auto view = [&](ggml_tensor* w) {
            return c.rows ? ggml_view_2d(ctx, w, c.k, rows, w->nb[1], size_t(c.row0) * w->nb[1]) : w;
        };
        ggml_tensor* wv = view(packed);
        ASSERT_TRUE(panel_gemm_fits(wv, x));
        ggml_tensor* ours = panel_gemm(ctx, rearranged, wv, panel_gemm_quantize(ctx, x));
        ggml_tensor* theirs = ggml_mul_mat(ctx, view(plain), x);
        ggml_cgraph* g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, ours);
        ggml_build_forward_expand(g, theirs);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
        ASSERT_TRUE(buf);

        std::vector<float> xf = fixture::random_floats(size_t(c.k * m), uint32_t(c.cols * 31));
        for (size_t i = 0; i < xf.size(); i += 5) xf[i] *= 1e-3f;
        if (xf.size() > 32) std::fill(xf.begin(), xf.begin() + 32, 0.0f);  // an all-zero block
        if (m > 1)  // blocks of codes -127 and 127 only in the second column
            for (int64_t i = 0; i < std::min<int64_t>(c.k, 256); ++i) xf[size_t(c.k + i)] = i / 32 % 2 ? 0.5f : -0.5f;
        ggml_backend_tensor_set(x, xf.data(), 0, xf.size() * sizeof(float));

        ASSERT_EQ(ggml_backend_graph_compute(be, g), GGML_STATUS_SUCCESS);
        ASSERT_EQ(ggml_nelements(ours), rows * m);
        std::vector<float> a(size_t(rows * m)), b(a.size()), wf(size_t(c.k * c.n));
        ggml_backend_tensor_get(ours, a.data(), 0, a.size() * sizeof(float));
        ggml_backend_tensor_get(theirs, b.data(), 0, b.size() * sizeof(float));
        ggml_get_type_traits(c.type)->to_float(wq.data(), wf.data(), int64_t(wf.size()));
        double scale = 0, worst = 0, err_ours = 0, err_theirs = 0;
        for (int64_t j = 0; j < m; ++j)
            for (int64_t r = 0; r < rows; ++r) {
                double exact = 0;
                for (int64_t i = 0; i < c.k; ++i)
                    exact += double(wf[size_t((c.row0 + r) * c.k + i)]) * xf[size_t(j * c.k + i)];
                const size_t at = size_t(j * rows + r);
                scale = std::max(scale, std::fabs(exact));
                worst = std::max(worst, double(std::fabs(a[at] - b[at])));
                err_ours += (a[at] - exact) * (a[at] - exact);
                err_theirs += (b[at] - exact) * (b[at] - exact);
            }
        EXPECT_GT(scale, 0.0);
        if (c.type == GGML_TYPE_Q8_0) {
            // Same blocks and integer sums: only the order of the float additions differs.
            EXPECT_LE(worst, 1e-5 * std::max(scale, 1.0));
        } else {
            // Activations quantized per 32 values here, per 256 in ggml's Q4_K product: as
            // close to the exact product as ggml's (a few percent closer on these values).
            EXPECT_LE(std::sqrt(err_ours), 1.25 * std::sqrt(err_theirs) + 1e-6 * scale);
            EXPECT_LE(worst, 2e-2 * std::max(scale, 1.0));
        }
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        ggml_backend_buffer_free(wbuf);
        ggml_free(wctx);
        ggml_backend_free(be);
    }
}

TEST(PanelGemm, RearrangementKeepsEveryByteAndUndoes) {
    for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_K}) {
        SCOPED_TRACE(ggml_type_name(type));
        const int64_t k = 512, n = 32;
        const std::vector<uint8_t> wq = weights(type, k, n);
        std::vector<uint8_t> copy = wq, out(wq.size());
        panel_gemm_pack_rows(type, wq.data(), out.data(), k, n);
        panel_gemm_pack_rows(type, copy.data(), copy.data(), k, n);  // in place gives the same
        EXPECT_EQ(copy, out);
        EXPECT_NE(out, wq);
        std::vector<uint8_t> back(out.size());
        panel_gemm_unpack_rows(type, out.data(), back.data(), k, n);
        EXPECT_EQ(back, wq);
        panel_gemm_unpack_rows(type, copy.data(), copy.data(), k, n);
        EXPECT_EQ(copy, wq);
    }
}

TEST(PanelGemm, LeavesOtherShapesToGgml) {
    ggml_init_params ip{32 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 64);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 20);
    const bool cpu = panel_gemm_cpu_form() != PanelForm::none;
    EXPECT_EQ(panel_gemm_form(), panel_gemm_cpu_form());
    EXPECT_EQ(panel_gemm_fits(w, x), cpu);
    EXPECT_FALSE(panel_gemm_packable(ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 48)));  // not whole pairs of panels
    EXPECT_TRUE(panel_gemm_packable(ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_K, 256, 96)));
    EXPECT_FALSE(panel_gemm_packable(ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_K, 256, 48)));
    EXPECT_FALSE(panel_gemm_packable(ggml_new_tensor_2d(ctx, GGML_TYPE_Q6_K, 256, 64)));
    EXPECT_FALSE(panel_gemm_packable(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 64)));
    EXPECT_FALSE(panel_gemm_fits(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 64), x));
    EXPECT_FALSE(panel_gemm_fits(w, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 20)));
    EXPECT_FALSE(panel_gemm_fits(w, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 20)));
    // Row views must start on a panel and hold whole passes of the kernel.
    EXPECT_FALSE(panel_gemm_fits(ggml_view_2d(ctx, w, 64, 32, w->nb[1], 8 * w->nb[1]), x));
    EXPECT_FALSE(panel_gemm_fits(ggml_view_2d(ctx, w, 64, 16, w->nb[1], 0), x));
    EXPECT_EQ(panel_gemm_fits(ggml_view_2d(ctx, w, 64, 32, w->nb[1], 16 * w->nb[1]), x), cpu);
    ggml_tensor* w4 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_K, 256, 64);
    ggml_tensor* x4 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 3);
    EXPECT_EQ(panel_gemm_fits(ggml_view_2d(ctx, w4, 256, 32, w4->nb[1], 16 * w4->nb[1]), x4), cpu);
    EXPECT_FALSE(panel_gemm_fits(ggml_view_2d(ctx, w4, 256, 32, w4->nb[1], 8 * w4->nb[1]), x4));
    // Turned off, loaders leave matrices alone; one already rearranged still runs.
    BackendPair on_cpu;
    EXPECT_EQ(backend_packs_matrices(on_cpu), cpu);
    ASSERT_TRUE(panel_gemm_use_form(PanelForm::none));
    EXPECT_FALSE(backend_packs_matrices(on_cpu));
    EXPECT_EQ(panel_gemm_fits(w, x), cpu);
    // A form the CPU lacks is refused and changes nothing.
    if (panel_gemm_cpu_form() != PanelForm::vnni) {
        EXPECT_FALSE(panel_gemm_use_form(PanelForm::vnni));
        EXPECT_EQ(panel_gemm_form(), PanelForm::none);
    }
    ASSERT_TRUE(panel_gemm_use_form(panel_gemm_cpu_form()));
    EXPECT_EQ(backend_packs_matrices(on_cpu), cpu);
    BackendPair on_gpu;
    on_gpu.has_gpu = true;
    EXPECT_FALSE(backend_packs_matrices(on_gpu));
    ggml_free(ctx);
}

PANEL_FORM_TESTS(PanelGemmKernels);
