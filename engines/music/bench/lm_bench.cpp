// Prefill and decode speed of the language model at the real 0.6B shape on
// the CPU backend: a random-weight Q8_0 file is written, loaded through the
// real loader, and timed: one cold run and the median of warm ones. Beside each
// figure the bound measured in the same run: the faster of ggml's Q8_0 matrix
// product and the engine's kernels on the same threads for the prefill, a plain
// streaming read of the bytes one decode step reads for the decode.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "backend.h"
#include "bench_bounds.h"
#include "panel_gemm.h"
#include "bpe.h"
#include "gguf_writer.h"
#include "music_models.h"
#include "qwen3_lm.h"

namespace {

constexpr int H = 1024, I = 3072, NH = 16, NKV = 8, D = 128, LAYERS = 28, V = LM_FULL_VOCAB;

bool write_model(const std::string& path) {
    return fixture::write_random_lm(path, false);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Weight bytes of one layer's matrices in Q8_0 (34 bytes per 32 values).
constexpr double LAYER_BYTES = (double(H) * NH * D * 2 + 2.0 * H * NKV * D + 3.0 * H * I) * 34.0 / 32.0;

}  // namespace

// With a path argument the model file is kept there (and reused when it exists).
int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "usage: %s [MODEL_FILE]  (written once there and reused)\n", argv[0]);
        return 2;
    }
    const bool keep = argc > 1;
    const std::string dir = keep ? "" : fixture::make_temp_dir("lm_bench");
    const std::string path = keep ? argv[1] : dir + "/lm-0.6b-q8_0.gguf";
    struct stat st;
    if (!keep || stat(path.c_str(), &st) != 0) {
        std::printf("writing a random 0.6B-shaped Q8_0 model...\n");
        std::fflush(stdout);
        if (!write_model(path)) {
            std::fprintf(stderr, "cannot write the model\n");
            return 1;
        }
    }
    ModelKey key;
    key.kind = STORE_KIND_LM;
    key.path = path;
    key.max_seq = 2048;
    key.kv_sets = 4;
    uint64_t bytes = 0;
    Qwen3LM* m = qw3lm_load(key, &bytes);
    if (!keep) {
        std::remove(path.c_str());
        std::remove(dir.c_str());
    }
    if (!m || !qw3lm_build_partial_head(m)) {
        std::fprintf(stderr, "cannot load the model\n");
        return 1;
    }
    const int threads = backend_threads();

    constexpr int PROMPT = 512, STEPS = 32;
    std::vector<int32_t> prompt(PROMPT);
    for (int i = 0; i < PROMPT; ++i) prompt[size_t(i)] = int32_t((i * 7919) % 151643);
    std::vector<float> logits(size_t(V) * 2);

    const bench::Timing prefill_t = bench::time_calls(3, [&] {
        qw3lm_reset_set(m, 0);
        const auto t0 = std::chrono::steady_clock::now();
        qw3lm_forward(m, prompt.data(), PROMPT, 0, logits.data());
        return seconds_since(t0);
    });
    const double prefill = prefill_t.median;

    // Decode after a 256-token prompt, as phase 2 runs: audio codes through the partial head.
    auto decode = [&](int rows, int head_rows) {
        return bench::time_calls(3, [&] {
            std::vector<int32_t> sets(static_cast<size_t>(rows)),
                toks(static_cast<size_t>(rows), TOKEN_AUDIO_CODE0 + 5);
            for (int r = 0; r < rows; ++r) {
                sets[size_t(r)] = r;
                qw3lm_reset_set(m, r);
                qw3lm_forward(m, prompt.data(), 256, r, logits.data());
            }
            std::vector<float> out(size_t(rows) * size_t(V));
            const auto t0 = std::chrono::steady_clock::now();
            for (int s = 0; s < STEPS; ++s)
                qw3lm_forward_batch(m, toks.data(), sets.data(), rows, out.data(), head_rows ? TOKEN_IM_END : 0,
                                    head_rows);
            return seconds_since(t0);
        });
    };
    const int part = V - TOKEN_IM_END;
    const bench::Timing f1t = decode(1, 0), d1t = decode(1, part), f2t = decode(2, 0), d2t = decode(2, part);
    const double d1 = d1t.median, d2 = d2t.median;
    const double step_bytes = LAYERS * LAYER_BYTES + double(part) * H * 34.0 / 32.0;
    const double full_bytes = LAYERS * LAYER_BYTES + double(V) * H * 34.0 / 32.0;
    const double gbps = bench::stream_read_gbps(size_t(step_bytes), threads);
    const double ggml_q8 = bench::matmul_gflops(GGML_TYPE_Q8_0, H, I, PROMPT, threads);
    const double kernel_q8 = panel_gemm_form() != PanelForm::none
                                 ? bench::matmul_gflops(GGML_TYPE_Q8_0, H, I, PROMPT, threads, false, true)
                                 : 0;
    const double q8 = std::max(ggml_q8, kernel_q8);
    const double prefill_gflops = 2.0 * PROMPT * LAYERS * LAYER_BYTES * 32.0 / 34.0 / prefill / 1e9;

    std::printf("Qwen3 LM 0.6B shape, Q8_0 weights (%.0f MB), CPU backend, %d threads\n", double(bytes) / 1048576.0,
                threads);
    std::printf("  bounds: ggml Q8_0 product %d x %d x %d %.1f GFLOP/s", H, I, PROMPT, ggml_q8);
    if (kernel_q8 > 0) std::printf(", engine's %s kernel %.1f GFLOP/s", panel_gemm_kernels_name(), kernel_q8);
    std::printf("; streaming read of %.0f MB %.1f GB/s\n", step_bytes / 1e6, gbps);
    std::printf(
        "  prefill %d tokens:                %8.1f tokens/s (%.0f ms, cold %.0f ms), %.1f GFLOP/s, %.2f of the "
        "product\n",
        PROMPT, PROMPT / prefill, prefill * 1e3, prefill_t.cold * 1e3, prefill_gflops, prefill_gflops / q8);
    auto row = [&](const char* name, int rows, const bench::Timing& t, double bytes) {
        const double step = t.median / STEPS;
        const double bound = bytes / (gbps * 1e9);
        std::printf("  decode batch %d, %-16s %8.1f tokens/s (%.1f ms/step, cold %.1f), read bound %.1f ms: %.2f\n",
                    rows, name, rows * STEPS / t.median, step * 1e3, t.cold * 1e3 / STEPS, bound * 1e3, bound / step);
    };
    row("partial head:", 1, d1t, step_bytes);
    row("partial head:", 2, d2t, step_bytes);
    row("full vocabulary:", 1, f1t, full_bytes);
    row("full vocabulary:", 2, f2t, full_bytes);
    std::printf("  batch 2 / batch 1 step, partial head: %.2f\n", d2 / d1);
    del_lm(m);
    return 0;
}
