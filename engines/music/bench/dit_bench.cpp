// Times DiT sampling steps on the CPU backend at the published model's shape
// with random weights: one sampling run of 1 + warm steps at several lengths,
// with and without batched guidance, with the plain and the fused attention.
//
//   music_dit_bench [--seconds 30,120,240] [--types q4_k,q8_0,bf16,f32] [--layers 24] [--warm 3]
//                   [--attention both|plain|fused] [--cfg both|off|on] [--cpu-kernels on|off]
//
// Prints the run's set-up (graph, allocation, masks), its first step and the
// median of the later ones (each step as the sampling loop runs it, from one
// progress call to the next), the achieved GFLOP/s (from the dense work of the
// step), its ratio to the best matrix product of the same type on the same
// threads (ggml's, in plain memory or the CPU's packed layout, or the engine's
// kernels: AVX-512 VNNI, or AVX2 without it), the guided step over the unguided one, and the
// process's peak resident memory (that of each row's own run). --cfg keeps the
// unguided or the guided rows only; --cpu-kernels off loads Q8_0 and Q4_K
// matrices for ggml's own products instead of the engine's kernels.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_bounds.h"
#include "dit.h"
#include "dit_sample.h"
#include "gguf_writer.h"
#include "panel_gemm.h"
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

bool write_dit(ggml_type mt, int layers, const std::string& path) {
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
    return w.write(path);
}

struct TypeName {
    const char* name;
    ggml_type type;
};
constexpr TypeName TYPES[] = {{"q4_k", GGML_TYPE_Q4_K},
                              {"q8_0", GGML_TYPE_Q8_0},
                              {"bf16", GGML_TYPE_BF16},
                              {"f16", GGML_TYPE_F16},
                              {"f32", GGML_TYPE_F32}};

// Dense multiply-adds of one forward of Ng items (2 FLOP each).
double step_flops(int64_t T, int64_t enc_S, int64_t Ng, int layers) {
    const double S = (double)T / P;
    const double per_patch = 2.0 * (H * NH * HD * 2 + H * NKV * HD * 2)  // self-attention projections
                             + 2.0 * (H * NH * HD * 2)                   // cross-attention Q and O
                             + 2.0 * 3 * H * F                           // MLP
                             + 2.0 * 2 * S * NH * HD                     // self-attention scores and mix
                             + 2.0 * 2 * enc_S * NH * HD;                // cross-attention scores and mix
    const double per_item = S * per_patch * layers + 2.0 * enc_S * (E * H + 2.0 * H * NKV * HD * layers);
    return per_item * Ng;
}

// Progress calls of one run: the loop calls before every step.
struct StepClock {
    std::vector<std::chrono::steady_clock::time_point> at;
};

bool stamp(void* p) {
    static_cast<StepClock*>(p)->at.push_back(std::chrono::steady_clock::now());
    return false;
}

std::string cpu_model() {
    std::string name = "unknown CPU";
    if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "model name", 10)) continue;
            const char* c = std::strchr(line, ':');
            if (c) name = std::string(c + 2, std::strcspn(c + 2, "\n"));
            break;
        }
        std::fclose(f);
    }
    return name;
}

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
    std::vector<TypeName> types = {TYPES[0], TYPES[1]};
    int layers = 24, warm = 3;
    std::string attention = "both";  // plain alone at 600 s with guidance needs some 30 GB
    bool cpu_kernels = true;
    std::string cfg = "both";
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", argv[i]);
            return 2;
        }
        if (!std::strcmp(argv[i], "--seconds")) {
            seconds = parse_list(argv[i + 1]);
        } else if (!std::strcmp(argv[i], "--layers")) {
            layers = std::atoi(argv[i + 1]);
        } else if (!std::strcmp(argv[i], "--attention")) {
            attention = argv[i + 1];
            if (attention != "both" && attention != "plain" && attention != "fused") {
                std::fprintf(stderr, "--attention takes both, plain or fused\n");
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--cfg")) {
            cfg = argv[i + 1];
            if (cfg != "both" && cfg != "off" && cfg != "on") {
                std::fprintf(stderr, "--cfg takes both, off or on\n");
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--cpu-kernels")) {
            const std::string v = argv[i + 1];
            if (v != "on" && v != "off") {
                std::fprintf(stderr, "--cpu-kernels takes on or off\n");
                return 2;
            }
            cpu_kernels = v == "on";
        } else if (!std::strcmp(argv[i], "--warm")) {
            warm = std::atoi(argv[i + 1]);
        } else if (!std::strcmp(argv[i], "--types")) {
            types.clear();
            std::string all = argv[i + 1];
            for (size_t a = 0; a <= all.size();) {
                size_t b = all.find(',', a);
                if (b == std::string::npos) b = all.size();
                const std::string name = all.substr(a, b - a);
                const TypeName* found = nullptr;
                for (const TypeName& t : TYPES) found = name == t.name ? &t : found;
                if (!found) {
                    std::fprintf(stderr, "unknown type '%s' (known: q4_k, q8_0, bf16, f16, f32)\n", name.c_str());
                    return 2;
                }
                types.push_back(*found);
                a = b + 1;
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    for (int sec : seconds) {
        if (sec < 1 || sec > 600) {
            std::fprintf(stderr, "--seconds takes lengths from 1 to 600\n");
            return 2;
        }
    }
    if (layers < 1 || layers > DIT_MAX_LAYERS || warm < 0 || warm > 100) {
        std::fprintf(stderr, "--layers takes 1 to %d, --warm 0 to 100\n", DIT_MAX_LAYERS);
        return 2;
    }
    if (!cpu_kernels) panel_gemm_use_form(PanelForm::none);
    const int threads = backend_threads();
    std::printf("DiT step benchmark: H=%lld L=%d heads %lld/%lld, CPU backend, %d threads, %s\n", (long long)H, layers,
                (long long)NH, (long long)NKV, threads, cpu_model().c_str());
    for (const TypeName& tn : types) {
        const char* tname = tn.name;
        const ggml_type mt = tn.type;
        // The bound: ggml's product of this type at the MLP's shape and a 30 s item's rows,
        // in plain memory and in the CPU's packed layout, and the engine's kernel where it runs.
        const double plain = bench::matmul_gflops(mt, H, F, 375, threads);
        const double packed = bench::matmul_gflops(mt, H, F, 375, threads, true);
        const double kernel =
            panel_gemm_form() != PanelForm::none ? bench::matmul_gflops(mt, H, F, 375, threads, false, true) : 0;
        const double bound = std::max(plain, std::max(packed, kernel));
        std::printf("%s: ggml matrix product %lld x %lld x 375 on %d threads: %.1f GFLOP/s", tname, (long long)H,
                    (long long)F, threads, plain);
        if (packed > 0) std::printf(", packed layout %.1f GFLOP/s", packed);
        if (kernel > 0) std::printf(", engine's %s kernel %.1f GFLOP/s", panel_gemm_kernels_name(), kernel);
        std::printf("\n");
        std::printf("%-6s %6s %-16s %9s %9s %9s %9s %7s %7s %10s\n", "type", "audio", "mode", "set-up s", "first s",
                    "median s", "GFLOP/s", "ratio", "CFG/1", "peak MiB");
        const std::string path = fixture::make_temp_dir("dit-bench") + "/dit.gguf";
        if (!bench::in_child([&] { return write_dit(mt, layers, path); })) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        DiTGGML dit{};
        if (!dit_ggml_load(&dit, path.c_str(), nullptr, 1.0f)) return 1;
        std::remove(path.c_str());
        const bool fused_default = dit.use_flash_attn;
        std::printf("%s products: %s\n", tname,
                    dit.cpu_packed.empty()
                        ? "ggml's own"
                        : (std::string("the engine's ") + panel_gemm_kernels_name() + " kernels").c_str());
        std::fflush(stdout);
        for (int sec : seconds) {
            const int T = (sec * 25 + 1) / 2 * 2;  // whole patches of two frames
            struct Mode {
                const char* name;
                float guidance;
                bool batch_cfg;
                bool flash;
            } modes[] = {{"plain", 1.0f, true, false},
                         {"plain, CFG", 7.0f, true, false},
                         {"fused", 1.0f, true, true},
                         {"fused, CFG", 7.0f, true, true}};
            double unguided[2] = {0, 0};  // median step per attention path
            for (const Mode& m : modes) {
                if (m.flash && !fused_default) continue;  // the backend has no fused attention
                if (attention != "both" && (attention == "fused") != m.flash) continue;
                if (cfg != "both" && (cfg == "on") != (m.guidance > 1.0f)) continue;
                dit.use_flash_attn = m.flash;
                std::vector<float> noise((size_t)T * A), ctx((size_t)T * 128, 0.0f), out(noise.size());
                std::vector<float> enc = fixture::random_floats((size_t)ENC_ROWS * E, 5, 1.0f);
                philox_randn(1, noise.data(), (int32_t)noise.size());
                const int steps = 1 + warm;
                std::vector<float> sched((size_t)steps);
                for (int k = 0; k < steps; k++) sched[(size_t)k] = 1.0f - (float)k / (float)steps;
                const int64_t seed = 1;
                bench::reset_peak();
                StepClock clock;
                const auto t0 = std::chrono::steady_clock::now();
                const int rc =
                    dit_ggml_generate(&dit, noise.data(), ctx.data(), enc.data(), ENC_ROWS, T, 1, steps, sched.data(),
                                      out.data(), m.guidance, nullptr, nullptr, -1, stamp, &clock, nullptr, nullptr,
                                      nullptr, &seed, m.batch_cfg, 0, 0, "low", "euler", 10);
                const auto t1 = std::chrono::steady_clock::now();
                if (rc != 0 || clock.at.size() != (size_t)steps) {
                    std::printf("%-6s %5ds %-16s failed\n", tname, sec, m.name);
                    continue;
                }
                clock.at.push_back(t1);
                std::vector<double> later;
                for (int k = 1; k < steps; k++)
                    later.push_back(
                        std::chrono::duration<double>(clock.at[(size_t)k + 1] - clock.at[(size_t)k]).count());
                const double setup = std::chrono::duration<double>(clock.at[0] - t0).count();
                const double first = std::chrono::duration<double>(clock.at[1] - clock.at[0]).count();
                const double med = later.empty() ? first : bench::median(later);
                const int Ng = m.guidance > 1.0f ? 2 : 1;
                const double gflops = step_flops(T, ENC_ROWS, Ng, layers) / med / 1e9;
                if (Ng == 1) unguided[m.flash] = med;
                char per_pass[16] = "";
                if (Ng == 2 && unguided[m.flash] > 0)
                    std::snprintf(per_pass, sizeof per_pass, "%.2f", med / unguided[m.flash]);
                std::printf("%-6s %5ds %-16s %9.2f %9.2f %9.2f %9.1f %7.2f %7s %10.0f\n", tname, sec, m.name, setup,
                            first, med, gflops, bound > 0 ? gflops / bound : 0.0, per_pass, bench::peak_rss_mib());
                std::fflush(stdout);
            }
        }
        dit_ggml_free(&dit);
    }
    return 0;
}
