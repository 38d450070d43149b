// Times DiT sampling steps on the CPU backend at the published model's shape
// with random weights: one step at several lengths, with and without batched
// guidance, and with ggml's fused attention forced on the CPU.
//
//   music_dit_bench [--seconds 30,120,240] [--types q4_k,q8_0] [--layers 24]
//
// Prints seconds per step, achieved GFLOP/s (from the dense work of the step)
// and the process's peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dit.h"
#include "gguf_writer.h"
#include "solver.h"

namespace {

constexpr int64_t H = 2048, F = 6144, NH = 16, NKV = 8, HD = 128, P = 2, WINDOW = 128, A = 64, C_IN = 192, E = 2048;
constexpr int ENC_ROWS = 320;  // a caption plus lyrics

// A matrix of `rows` rows of `cols` in `type`, built from a small quantized
// patch repeated: quantizing two billion random values would dominate the run.
std::vector<uint8_t> tiled_matrix(ggml_type type, int64_t cols, int64_t rows, uint32_t seed) {
    const int64_t patch_rows = rows < 32 ? rows : 32;
    std::vector<float> src = fixture::random_floats((size_t)(cols * patch_rows), seed, 0.02f);
    const size_t row_bytes = ggml_row_size(type, cols);
    std::vector<uint8_t> patch(row_bytes * (size_t)patch_rows);
    ggml_quantize_chunk(type, src.data(), patch.data(), 0, patch_rows, cols, nullptr);
    std::vector<uint8_t> out(row_bytes * (size_t)rows);
    for (int64_t r = 0; r < rows; r++)
        std::memcpy(out.data() + (size_t)r * row_bytes, patch.data() + (size_t)(r % patch_rows) * row_bytes, row_bytes);
    return out;
}

std::string write_dit(ggml_type mt, int layers) {
    fixture::GGUFWriter w;
    w.set_u32("acestep-dit.block_count", (uint32_t)layers);
    w.set_u32("acestep-dit.embedding_length", H);
    w.set_u32("acestep-dit.feed_forward_length", F);
    w.set_u32("acestep-dit.attention.head_count", NH);
    w.set_u32("acestep-dit.attention.head_count_kv", NKV);
    w.set_u32("acestep-dit.attention.key_length", HD);
    w.set_u32("acestep.in_channels", C_IN);
    w.set_u32("acestep.audio_acoustic_hidden_dim", A);
    w.set_u32("acestep.patch_size", P);
    w.set_u32("acestep.sliding_window", WINDOW);
    w.set_f32("acestep-dit.rope.freq_base", 1000000.0f);
    w.set_f32("acestep-dit.attention.layer_norm_rms_epsilon", 1e-6f);
    uint32_t seed = 1;
    auto mat = [&](const std::string& name, int64_t cols, int64_t rows) {
        w.add_tensor_bytes(name, mt, {cols, rows}, tiled_matrix(mt, cols, rows, seed++));
    };
    auto vec = [&](const std::string& name, std::vector<int64_t> ne, float offset) {
        int64_t n = 1;
        for (int64_t e : ne) n *= e;
        std::vector<float> v = fixture::random_floats((size_t)n, seed++, 0.02f);
        for (float& x : v) x += offset;
        w.add_tensor(name, GGML_TYPE_F32, ne, v);
    };
    for (const char* p : {"decoder.time_embed", "decoder.time_embed_r"}) {
        const std::string s = p;
        mat(s + ".linear_1.weight", 256, H);
        vec(s + ".linear_1.bias", {H}, 0);
        mat(s + ".linear_2.weight", H, H);
        vec(s + ".linear_2.bias", {H}, 0);
        mat(s + ".time_proj.weight", H, 6 * H);
        vec(s + ".time_proj.bias", {6 * H}, 0);
    }
    vec("decoder.proj_in.1.weight", {P, C_IN, H}, 0);
    vec("decoder.proj_in.1.bias", {H}, 0);
    mat("decoder.condition_embedder.weight", E, H);
    vec("decoder.condition_embedder.bias", {H}, 0);
    for (int i = 0; i < layers; i++) {
        const std::string b = "decoder.layers." + std::to_string(i);
        vec(b + ".self_attn_norm.weight", {H}, 1);
        mat(b + ".self_attn.q_proj.weight", H, NH * HD);
        mat(b + ".self_attn.k_proj.weight", H, NKV * HD);
        mat(b + ".self_attn.v_proj.weight", H, NKV * HD);
        vec(b + ".self_attn.q_norm.weight", {HD}, 1);
        vec(b + ".self_attn.k_norm.weight", {HD}, 1);
        mat(b + ".self_attn.o_proj.weight", NH * HD, H);
        vec(b + ".cross_attn_norm.weight", {H}, 1);
        mat(b + ".cross_attn.q_proj.weight", H, NH * HD);
        mat(b + ".cross_attn.k_proj.weight", H, NKV * HD);
        mat(b + ".cross_attn.v_proj.weight", H, NKV * HD);
        vec(b + ".cross_attn.q_norm.weight", {HD}, 1);
        vec(b + ".cross_attn.k_norm.weight", {HD}, 1);
        mat(b + ".cross_attn.o_proj.weight", NH * HD, H);
        vec(b + ".mlp_norm.weight", {H}, 1);
        mat(b + ".mlp.gate_proj.weight", H, F);
        mat(b + ".mlp.up_proj.weight", H, F);
        mat(b + ".mlp.down_proj.weight", F, H);
        vec(b + ".scale_shift_table", {H, 6}, 0);
    }
    vec("decoder.norm_out.weight", {H}, 1);
    vec("decoder.scale_shift_table", {H, 2}, 0);
    vec("decoder.proj_out.1.weight", {P, A, H}, 0);
    vec("decoder.proj_out.1.bias", {A}, 0);
    vec("null_condition_emb", {E}, 0);
    const std::string path = fixture::make_temp_dir("dit-bench") + "/dit.gguf";
    if (!w.write(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

// Dense multiply-adds of one forward of Ng items (2 FLOP each).
double step_flops(int64_t T, int64_t enc_S, int64_t Ng, int layers) {
    const double S = (double)T / P;
    const double per_patch = 2.0 * (H * NH * HD * 2 + H * NKV * HD * 2)  // self-attention projections
                             + 2.0 * (H * NH * HD * 2)                    // cross-attention Q and O
                             + 2.0 * 3 * H * F                            // MLP
                             + 2.0 * 2 * S * NH * HD                      // self-attention scores and mix
                             + 2.0 * 2 * enc_S * NH * HD;                 // cross-attention scores and mix
    const double per_item = S * per_patch * layers + 2.0 * enc_S * (E * H + 2.0 * H * NKV * HD * layers);
    return per_item * Ng;
}

double peak_rss_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

bool no_cancel(void*) { return false; }

std::vector<int> parse_list(const char* s) {
    std::vector<int> v;
    for (const char* p = s; *p;) {
        v.push_back(std::atoi(p));
        while (*p && *p != ',') p++;
        if (*p == ',') p++;
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> seconds = {30, 120, 240};
    std::vector<std::string> types = {"q4_k", "q8_0"};
    int layers = 24;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = parse_list(argv[i + 1]);
        if (!std::strcmp(argv[i], "--layers")) layers = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--types")) {
            types.clear();
            std::string all = argv[i + 1];
            for (size_t a = 0; a <= all.size();) {
                size_t b = all.find(',', a);
                if (b == std::string::npos) b = all.size();
                types.push_back(all.substr(a, b - a));
                a = b + 1;
            }
        }
    }
    std::printf("DiT step benchmark: H=%lld L=%d heads %lld/%lld, CPU backend\n", (long long)H, layers, (long long)NH,
                (long long)NKV);
    std::printf("%-6s %6s %-16s %10s %9s %10s\n", "type", "audio", "mode", "s/step", "GFLOP/s", "peak MiB");
    for (const std::string& tname : types) {
        const ggml_type mt = tname == "q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_Q4_K;
        const std::string path = write_dit(mt, layers);
        DiTGGML dit{};
        if (!dit_ggml_load(&dit, path.c_str(), nullptr, 1.0f)) return 1;
        std::remove(path.c_str());
        for (int sec : seconds) {
            const int T = sec * 25;
            struct Mode {
                const char* name;
                float guidance;
                bool batch_cfg;
                bool flash;
            } modes[] = {{"no guidance", 1.0f, true, false},
                         {"batched CFG", 7.0f, true, false},
                         {"fused attn", 1.0f, true, true}};
            for (const Mode& m : modes) {
                dit.use_flash_attn = m.flash;
                std::vector<float> noise((size_t)T * A), ctx((size_t)T * 128, 0.0f), out(noise.size());
                std::vector<float> enc = fixture::random_floats((size_t)ENC_ROWS * E, 5, 1.0f);
                philox_randn(1, noise.data(), (int32_t)noise.size());
                const float sched[1] = {1.0f};
                const int64_t seed = 1;
                const auto t0 = std::chrono::steady_clock::now();
                const int rc = dit_ggml_generate(&dit, noise.data(), ctx.data(), enc.data(), ENC_ROWS, T, 1, 1, sched,
                                                 out.data(), m.guidance, nullptr, nullptr, -1, no_cancel, nullptr,
                                                 nullptr, nullptr, nullptr, &seed, m.batch_cfg, 0, 0, "low", "euler",
                                                 10);
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (rc != 0) {
                    std::printf("%-6s %5ds %-16s failed\n", tname.c_str(), sec, m.name);
                    continue;
                }
                const int Ng = m.guidance > 1.0f ? 2 : 1;
                std::printf("%-6s %5ds %-16s %10.2f %9.1f %10.0f\n", tname.c_str(), sec, m.name, s,
                            step_flops(T, ENC_ROWS, Ng, layers) / s / 1e9, peak_rss_mib());
                std::fflush(stdout);
            }
        }
        dit_ggml_free(&dit);
    }
    return 0;
}
