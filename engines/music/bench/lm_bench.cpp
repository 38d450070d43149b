// Prefill and decode speed of the language model at the real 0.6B shape on
// the CPU backend: a random-weight Q8_0 file is written, loaded through the
// real loader, and timed (best of several runs after a warm-up).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "backend.h"
#include "bpe.h"
#include "gguf_writer.h"
#include "music_models.h"
#include "qwen3_lm.h"

namespace {

constexpr int H = 1024, I = 3072, NH = 16, NKV = 8, D = 128, LAYERS = 28, V = LM_FULL_VOCAB;

bool write_model(const std::string& path) { return fixture::write_random_lm(path, false); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F>
double best_of(int runs, F f) {
    f();  // warm-up
    double best = 1e30;
    for (int i = 0; i < runs; ++i) best = std::min(best, f());
    return best;
}

}  // namespace

// With a path argument the model file is kept there (and reused when it exists).
int main(int argc, char** argv) {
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
    const int threads = backend_thread_count(std::thread::hardware_concurrency());

    constexpr int PROMPT = 512, STEPS = 32;
    std::vector<int32_t> prompt(PROMPT);
    for (int i = 0; i < PROMPT; ++i) prompt[size_t(i)] = int32_t((i * 7919) % 151643);
    std::vector<float> logits(size_t(V) * 2);

    const double prefill = best_of(2, [&] {
        qw3lm_reset_set(m, 0);
        const auto t0 = std::chrono::steady_clock::now();
        qw3lm_forward(m, prompt.data(), PROMPT, 0, logits.data());
        return seconds_since(t0);
    });

    // Decode after a 256-token prompt, as phase 2 runs: audio codes through the partial head.
    auto decode = [&](int rows, int head_rows) {
        return best_of(2, [&] {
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
    const double f1 = decode(1, 0), d1 = decode(1, part), f2 = decode(2, 0), d2 = decode(2, part);

    std::printf("Qwen3 LM 0.6B shape, Q8_0 weights (%.0f MB), CPU backend, %d threads\n", double(bytes) / 1048576.0,
                threads);
    std::printf("  prefill %d tokens:                %8.1f tokens/s (%.0f ms)\n", PROMPT, PROMPT / prefill,
                prefill * 1e3);
    std::printf("  decode batch 1, partial head:     %8.1f tokens/s (%.1f ms/step)\n", STEPS / d1, d1 * 1e3 / STEPS);
    std::printf("  decode batch 2, partial head:     %8.1f tokens/s (%.1f ms/step)\n", 2 * STEPS / d2,
                d2 * 1e3 / STEPS);
    std::printf("  decode batch 1, full vocabulary:  %8.1f tokens/s (%.1f ms/step)\n", STEPS / f1, f1 * 1e3 / STEPS);
    std::printf("  decode batch 2, full vocabulary:  %8.1f tokens/s (%.1f ms/step)\n", 2 * STEPS / f2,
                f2 * 1e3 / STEPS);
    del_lm(m);
    return 0;
}
