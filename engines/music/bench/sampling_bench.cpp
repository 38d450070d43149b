// Times the per-step CPU work of the language model's decoding: drawing a token
// from a full vocabulary row (phase 1) and from the 65,536 code entries
// (phase 2), and the metadata mask over a full row.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bpe.h"
#include "fsm.h"
#include "gguf_writer.h"
#include "sampling.h"
#include "tiny_vocab.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double per_call_us(int reps, F&& f) {
    const auto t0 = Clock::now();
    for (int i = 0; i < reps; i++) f(i);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / reps;
}

}  // namespace

int main() {
    // flat: every logit within 16 of the top (the worst case of the nucleus);
    // wide: a spread closer to a trained model's
    const std::vector<float> flat = fixture::random_floats(size_t(LM_FULL_VOCAB), 1, 4.0f);
    const std::vector<float> wide = fixture::random_floats(size_t(LM_FULL_VOCAB), 2, 12.0f);
    std::vector<float> row(flat.size());
    std::mt19937 rng(1);

    struct Setting {
        const char* name;
        int n;
        float temperature, top_p;
        int top_k;
    };
    const Setting settings[] = {
        {"phase 1 row, T=0.85", LM_FULL_VOCAB, 0.85f, 1.0f, 0},
        {"phase 1 row, T=0.85 top_p=0.9", LM_FULL_VOCAB, 0.85f, 0.9f, 0},
        {"phase 1 row, T=0.85 top_k=50", LM_FULL_VOCAB, 0.85f, 1.0f, 50},
        {"phase 2 codes, T=0.85", 1 + AUDIO_CODE_COUNT, 0.85f, 1.0f, 0},
        {"phase 2 codes, T=0.85 top_p=0.9", 1 + AUDIO_CODE_COUNT, 0.85f, 0.9f, 0},
        {"greedy full row", LM_FULL_VOCAB, 0.0f, 1.0f, 0},
    };
    for (const auto* noise : {&flat, &wide}) {
        std::printf("%s logits\n", noise == &flat ? "flat" : "wide");
        for (const Setting& s : settings) {
            double us = per_call_us(100, [&](int) {
                std::copy(noise->begin(), noise->begin() + s.n, row.begin());
                sample_top_k_p(row.data(), s.n, s.temperature, s.top_p, s.top_k, rng);
            });
            std::printf("  %-34s %8.1f us/draw\n", s.name, us);
        }
    }

    const BPETokenizer& tok = fixture::tiny_tokenizer(true);
    MetadataFSM base;
    base.init(&tok, LM_FULL_VOCAB);
    base.reset(true);
    double us = per_call_us(200, [&](int) {
        MetadataFSM m = base;
        std::copy(wide.begin(), wide.end(), row.begin());
        m.update(m.name_tokens[0][0]);
        m.update(m.name_tokens[0][1]);
        m.apply_mask(row.data());
    });
    std::printf("%-34s %8.1f us/step (copy + value mask)\n", "metadata mask, full row", us);
    return 0;
}
