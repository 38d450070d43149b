// Shared by the music benchmarks: the machine's own limits, measured in the
// same run (ggml's matrix product on the CPU backend, a plain streaming read),
// and a timing rule of one cold call plus the median of warm ones.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "panel_gemm.h"

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Timing {
    double cold = 0;    // first call
    double median = 0;  // of the warm calls
    double best = 0;
};

// The median of v (0 when empty).
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// Calls f (which returns its own seconds) once cold and `warm` times more.
inline Timing time_calls(int warm, const std::function<double()>& f) {
    Timing t;
    t.cold = f();
    std::vector<double> v;
    for (int i = 0; i < warm; ++i) v.push_back(f());
    if (v.empty()) v.push_back(t.cold);
    t.median = median(v);
    t.best = *std::min_element(v.begin(), v.end());
    return t;
}

// Peak resident memory since the last reset_peak (or since the start).
inline double peak_rss_mib() {
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        long kb = -1;
        while (std::fgets(line, sizeof line, f))
            if (!std::strncmp(line, "VmHWM:", 6)) kb = std::atol(line + 6);
        std::fclose(f);
        if (kb >= 0) return double(kb) / 1024.0;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Starts a new peak at the present resident size, where the kernel allows it.
inline void reset_peak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Runs `write` in a child so that building a file does not count towards this
// process's peak memory.
inline bool in_child(const std::function<bool()>& write) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(write() ? 0 : 1);
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The CPU backend's packed weight buffer type ("CPU_REPACK", which rearranges
// weights at upload for its matrix kernels), when it packs `w`: on AVX2 it
// takes Q4_0, Q4_K and IQ4_NL matrices of a multiple of 8 rows. Else null.
inline ggml_backend_buffer_type_t packed_type_for(ggml_backend_t be, const ggml_tensor* w) {
    const bool type = w->type == GGML_TYPE_Q4_0 || w->type == GGML_TYPE_Q4_K || w->type == GGML_TYPE_IQ4_NL;
    ggml_backend_dev_t dev = ggml_backend_get_device(be);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (!type || w->ne[1] % 8 != 0 || !reg) return nullptr;
    bool avx2 = false;
    if (void* f = ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features")) {
        for (const ggml_backend_feature* p = reinterpret_cast<ggml_backend_get_features_t>(f)(reg); p && p->name; ++p)
            avx2 = avx2 || (!std::strcmp(p->name, "AVX2") && std::strcmp(p->value, "0") != 0);
    }
    void* f = avx2 ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts") : nullptr;
    for (ggml_backend_buffer_type_t* b = f ? reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(f)(dev) : nullptr;
         b && *b; ++b) {
        if (!std::strcmp(ggml_backend_buft_name(*b), "CPU_REPACK")) return *b;
    }
    return nullptr;
}

// GFLOP/s of ggml's matrix product W [k, n] (type wt) × X [k, m] (F32) on a
// CPU backend with `threads` threads: the median of five warm runs. `packed`
// puts W in the CPU's packed layout (0 when the CPU does not pack that type);
// `cpu_kernel` takes the engine's many-column kernels instead (0 when the
// CPU or the type has none).
inline double matmul_gflops(ggml_type wt, int64_t k, int64_t n, int64_t m, int threads, bool packed = false,
                            bool cpu_kernel = false) {
    backend_setup_once();  // loads ggml's backends
    ggml_backend_t be = cpu_backend_new(threads);
    if (!be) return 0;
    ggml_init_params ip{8 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, wt, k, n);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, m);
    if (cpu_kernel && !panel_gemm_fits(w, x)) {
        ggml_free(ctx);
        ggml_backend_free(be);
        return 0;
    }
    ggml_backend_buffer_t wbuf = nullptr;
    if (packed) {
        ggml_backend_buffer_type_t pt = packed_type_for(be, w);
        wbuf = pt ? ggml_backend_buft_alloc_buffer(pt, ggml_nbytes(w)) : nullptr;
        if (!wbuf) {
            ggml_free(ctx);
            ggml_backend_free(be);
            return 0;
        }
        ggml_tallocr alloc = ggml_tallocr_new(wbuf);
        ggml_tallocr_alloc(&alloc, w);
        // Zero blocks are valid in every type; the kernels' speed does not depend on the values.
        std::vector<uint8_t> zeros(ggml_nbytes(w));
        ggml_backend_tensor_set(w, zeros.data(), 0, zeros.size());
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    double gflops = 0;
    if (buf) {
        if (!packed) ggml_backend_buffer_clear(buf, 0);
        // The kernels read the matrix rearranged, so the product is built after that.
        PanelPacked rearranged;
        if (cpu_kernel) panel_gemm_pack_into(&rearranged, w);
        ggml_init_params op{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context* octx = ggml_init(op);
        ggml_tensor* y =
            cpu_kernel ? panel_gemm(octx, rearranged, w, panel_gemm_quantize(octx, x)) : ggml_mul_mat(octx, w, x);
        ggml_cgraph* g = ggml_new_graph(octx);
        ggml_build_forward_expand(g, y);
        ggml_backend_buffer_t obuf = ggml_backend_alloc_ctx_tensors(octx, be);
        std::vector<float> xs(size_t(k * m));
        for (size_t i = 0; i < xs.size(); ++i) xs[i] = float(i % 97) * 0.01f - 0.4f;
        ggml_backend_tensor_set(x, xs.data(), 0, xs.size() * sizeof(float));
        if (obuf) {
            const Timing t = time_calls(5, [&] {
                const auto t0 = std::chrono::steady_clock::now();
                ggml_backend_graph_compute(be, g);
                return seconds_since(t0);
            });
            gflops = 2.0 * double(k) * double(n) * double(m) / t.median / 1e9;
            ggml_backend_buffer_free(obuf);
        }
        ggml_free(octx);
        ggml_backend_buffer_free(buf);
    }
    if (wbuf) ggml_backend_buffer_free(wbuf);
    ggml_free(ctx);
    ggml_backend_free(be);
    return gflops;
}

// GB/s of a plain read of `bytes` bytes split over `threads` threads (the
// fastest of five passes after one that faults the pages in: the machine's
// limit, least disturbed by other work).
inline double stream_read_gbps(size_t bytes, int threads) {
    const size_t words = bytes / sizeof(uint64_t);
    std::vector<uint64_t> data(words);
    for (size_t i = 0; i < words; ++i) data[i] = i;
    std::vector<uint64_t> sums(size_t(threads) * 8);
    const Timing t = time_calls(5, [&] {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&, i] {
                const size_t a = words * size_t(i) / size_t(threads), b = words * size_t(i + 1) / size_t(threads);
                uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                size_t j = a;
                for (; j + 4 <= b; j += 4) {
                    s0 += data[j];
                    s1 += data[j + 1];
                    s2 += data[j + 2];
                    s3 += data[j + 3];
                }
                for (; j < b; ++j) s0 += data[j];
                sums[size_t(i) * 8] = s0 + s1 + s2 + s3;
            });
        }
        for (auto& th : pool) th.join();
        return seconds_since(t0);
    });
    uint64_t all = 0;
    for (uint64_t s : sums) all += s;
    if (all == 1) std::printf(" ");  // keeps the reads
    return double(words * sizeof(uint64_t)) / t.best / 1e9;
}

}  // namespace bench
