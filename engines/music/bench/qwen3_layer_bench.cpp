// Times one Qwen3 layer's whole-sequence forward pass at real widths on the
// CPU backend, with random weights stored as Q8_0 or BF16 (fused projections,
// as the loader makes them from a uniformly typed file).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf_writer.h"
#include "qwen3.h"

namespace {

// A printed label with the layer shape from which run() sizes the weights and counts the work.
struct Width {
    const char* name;
    Qwen3Config cfg;
};

// Draws the values as floats, then stores them in the tensor's own type: F32 goes up as it is, the
// rest through ggml's converter in host memory. The vector must therefore hold one float per
// element, whatever the tensor's type.
void fill(ggml_tensor* t, uint32_t seed) {
    std::vector<float> v = fixture::random_floats(static_cast<size_t>(ggml_nelements(t)), seed, 0.05f);
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        return;
    }
    std::vector<uint8_t> raw(ggml_nbytes(t));
    // Converts ne[1] rows of ne[0] values. The null argument is the importance matrix, which
    // neither Q8_0 nor BF16 needs.
    ggml_quantize_chunk(t->type, v.data(), raw.data(), 0, t->ne[1], t->ne[0], nullptr);
    ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
}

void run(const Width& w, ggml_type type, int n_tokens, ggml_backend_t be) {
    const Qwen3Config& c = w.cfg;
    const int64_t H = c.hidden_size, I = c.intermediate_size, qw = int64_t(c.n_heads) * c.head_dim,
                  kvw = int64_t(c.n_kv_heads) * c.head_dim;

    // The last field turns off allocation, so this context holds only tensor descriptions; the
    // data comes from the backend buffer made below.
    ggml_init_params wp = {32 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* wctx = ggml_init(wp);
    Qwen3Layer L;
    L.input_layernorm = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, H);
    L.post_attention_layernorm = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, H);
    L.q_norm = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, c.head_dim);
    L.k_norm = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, c.head_dim);
    // Query, key and value rows stacked in one matrix. With 16 heads, 8 key/value heads and a head
    // size of 128, that is 2048 + 2 * 1024 = 4096 rows.
    L.qkv = ggml_new_tensor_2d(wctx, type, H, qw + 2 * kvw);
    L.o_proj = ggml_new_tensor_2d(wctx, type, qw, H);
    L.gate_up = ggml_new_tensor_2d(wctx, type, H, 2 * I);
    L.down_proj = ggml_new_tensor_2d(wctx, type, I, H);
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, be);
    uint32_t seed = 1;
    for (ggml_tensor* t = ggml_get_first_tensor(wctx); t; t = ggml_get_next_tensor(wctx, t)) fill(t, seed++);

    ggml_init_params gp = {1024 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* gctx = ggml_init(gp);
    ggml_tensor* x = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, H, n_tokens);
    ggml_tensor* pos = ggml_new_tensor_1d(gctx, GGML_TYPE_I32, n_tokens);
    ggml_set_input(x);
    ggml_set_input(pos);
    ggml_tensor* out = qwen3_build_layer(gctx, c, L, x, pos, nullptr, n_tokens, false);
    // Marked as an output so that the graph allocator does not hand its memory to another node.
    ggml_set_output(out);
    ggml_cgraph* gf = ggml_new_graph(gctx);
    ggml_build_forward_expand(gf, out);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(be));
    if (!ggml_gallocr_alloc_graph(galloc, gf)) {
        fprintf(stderr, "graph allocation failed\n");
        return;
    }
    // The inputs get their memory from the graph allocation above, so they can be written only
    // from here on.
    std::vector<float> xv = fixture::random_floats(size_t(H) * n_tokens, 99);
    std::vector<int32_t> pv(n_tokens);
    for (int i = 0; i < n_tokens; ++i) pv[i] = i;
    ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
    ggml_backend_tensor_set(pos, pv.data(), 0, ggml_nbytes(pos));

    for (int i = 0; i < 2; ++i) ggml_backend_graph_compute(be, gf);  // warm-up: first touches of the weights
    const int reps = 8;
    // The fastest run is kept, because interruptions by other work can only lengthen a run.
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(be, gf);
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    // Multiply-adds per token: the four projections plus scores and weighted values.
    double proj = double(H) * (qw + 2 * kvw) + double(qw) * H + 3.0 * double(H) * I;
    // One query is scored against n_tokens keys and then sums as many values, each over qw
    // numbers: 2 * 512 * 2048 = 2097152 multiply-adds per token at 512 tokens.
    double attn = 2.0 * double(n_tokens) * qw;
    // The factor 2 counts a multiply and an add as separate operations.
    double flops = 2.0 * (proj + attn) * n_tokens;
    printf("%-12s %-5s tokens %4d  %8.3f ms/layer  %8.1f us/token  %7.1f GFLOP/s\n", w.name, ggml_type_name(type),
           n_tokens, best * 1e3, best * 1e6 / n_tokens, flops / best / 1e9);

    ggml_gallocr_free(galloc);
    ggml_free(gctx);
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
}

}  // namespace

int main() {
    backend_setup_once();
    int threads = backend_threads();
    ggml_backend_t be = cpu_backend_new(threads);
    if (!be) {
        fprintf(stderr, "no CPU backend\n");
        return 1;
    }
    printf("CPU backend, %d threads\n", threads);
    // The two shapes differ only in their first two numbers, so the attention sizes stay equal
    // while the hidden and feed-forward widths double.
    const Width widths[] = {
        {"hidden 1024", {1024, 3072, 16, 8, 128, 28, 1000000.0f, 1e-6f, false}},
        {"hidden 2048", {2048, 6144, 16, 8, 128, 28, 1000000.0f, 1e-6f, false}},
    };
    // Twelve runs share one backend, but each builds its own weights and graph, so the backend is
    // freed only after the last.
    for (const Width& w : widths) {
        for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_BF16}) {
            for (int n : {1, 64, 512}) run(w, type, n, be);
        }
    }
    ggml_backend_free(be);
    return 0;
}
