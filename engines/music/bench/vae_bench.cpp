// Times the audio decoder at the real network's shapes (random BF16 weights)
// on the CPU backend: 30 s of latents (750 frames) decoded in the pipeline's
// tiles (chunk 256, overlap 64). Prints the cold decode and the median of the
// warm ones, the real-time factor, the achieved GFLOP/s with its ratio to
// ggml's matrix product of the weights' type on the same threads, and peak memory.
//
// The CPU path runs the convolutions through oneDNN; --kernels picks it
// (auto: as the engine does) or the ggml graph the graphics backends run.
//
// --against decodes the same latents once more with other kernels and prints
// how far the two results lie apart.
//
//   music_vae_bench [--seconds 30] [--warm 2] [--kernels auto|ggml|f32|bf16] [--against ggml|f32|bf16]
#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_bounds.h"
#include "gguf_writer.h"
#include "ops.h"
#include "vae.h"
#include "vae_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::seconds_since;

bool write_real_decoder(const std::string& path) {
    return bench::in_child([&] {
        fixture::GGUFWriter w;
        fixture::add_vae_decoder(w, fixture::vae_decoder_real_shape(), 1, nullptr);
        return w.write(path);
    });
}

// Multiply-adds (2 FLOP each) of decoding `frames` latent frames.
double decode_flops(const VAEGGML* vae, double frames) {
    double f = 2.0 * 7 * VAE_LATENT_CHANNELS * vae->blocks[0].in_ch * frames;  // stem
    double t = frames;
    for (const VAEDecBlock& k : vae->blocks) {
        f += 2.0 * double(k.in_ch) * k.out_ch * k.kernel * t;  // transposed convolution's product
        t *= k.stride;
        f += 2.0 * VAE_RES_UNITS * (7.0 + 1.0) * double(k.out_ch) * k.out_ch * t;  // residual units
    }
    return f + 2.0 * 7 * vae->blocks[VAE_BLOCKS - 1].out_ch * 2 * t;  // output convolution
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30, warm = 2;
    VAEKernels kernels = VAEKernels::automatic, against = VAEKernels::automatic;
    bool usage = false, has_against = false;
    for (int i = 1; i < argc; i += 2) {
        const bool has = i + 1 < argc;
        if (has && !std::strcmp(argv[i], "--seconds")) {
            seconds = std::atoi(argv[i + 1]);
        } else if (has && !std::strcmp(argv[i], "--warm")) {
            warm = std::atoi(argv[i + 1]);
        } else if (has && (!std::strcmp(argv[i], "--kernels") || !std::strcmp(argv[i], "--against"))) {
            const std::string k = argv[i + 1];
            const VAEKernels v = k == "auto"   ? VAEKernels::automatic
                                 : k == "ggml" ? VAEKernels::ggml
                                 : k == "f32"  ? VAEKernels::f32
                                 : k == "bf16" ? VAEKernels::bf16
                                               : (usage = true, VAEKernels::automatic);
            if (!std::strcmp(argv[i], "--kernels")) {
                kernels = v;
            } else {
                against = v;
                has_against = true;
            }
        } else {
            usage = true;
        }
    }
    if (usage || seconds < 1 || seconds > 600 || warm < 0) {
        std::fprintf(
            stderr,
            "usage: %s [--seconds 1..600] [--warm N] [--kernels auto|ggml|f32|bf16] [--against ggml|f32|bf16]\n",
            argv[0]);
        return 2;
    }
    backend_setup_once();
    if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
        std::fprintf(stderr, "no CPU backend\n");
        return 1;
    }
    g_backend_device = "CPU";
    const std::string path = fixture::make_temp_dir("vae_bench") + "/vae-dec.gguf";
    auto t0 = Clock::now();
    if (!write_real_decoder(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("fixture written in %.1f s\n", seconds_since(t0));

    t0 = Clock::now();
    VAEGGML* vae = vae_ggml_load(path.c_str(), kernels);
    const double load_s = seconds_since(t0);
    if (!has_against) std::remove(path.c_str());
    const int want_out[5] = {1024, 512, 256, 128, 128};
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        if (vae->blocks[b].out_ch != want_out[b] || vae->blocks[b].stride != VAE_DEC_STRIDES[b]) {
            std::fprintf(stderr, "block %d read as %d channels\n", b, vae->blocks[b].out_ch);
            return 1;
        }
    }

    const int T = seconds * 25;
    SynthState st;
    st.T = T;
    st.batch = 1;
    st.output = fixture::random_floats(size_t(T) * VAE_LATENT_CHANNELS, 2);
    AceAudio audio{};
    int tiles = 0;
    auto tick = [](void* p) {
        ++*static_cast<int*>(p);
        return false;
    };
    bool ok = true;
    bench::reset_peak();
    const bench::Timing tm = bench::time_calls(warm, [&] {
        ace_audio_free(&audio);
        tiles = 0;
        const auto s0 = Clock::now();
        ok = ok && vae_decode_job(vae_ggml_decode_ops(), vae, 256, 64, 1, &audio, st, tick, &tiles) == 0 &&
             audio.samples;
        return seconds_since(s0);
    });
    if (!ok) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }
    const double decode_s = tm.median;
    const double peak_mb = bench::peak_rss_mib();
    // Frames decoded, overlaps included: chunk 256, overlap 64, stride 128.
    double frames = 0;
    if (T <= 256) {
        frames = T;
    } else {
        for (int j = 0; j * 128 < T; ++j) frames += std::min(j * 128 + 128 + 64, T) - std::max(j * 128 - 64, 0);
    }
    const double gflops = decode_flops(vae, frames) / decode_s / 1e9;
    const int threads = backend_threads();
    // The residual units at the audio rate (128 channels, kernel 7) take half the work: their product is the bound.
    const double bound = bench::matmul_gflops(GGML_TYPE_F32, 7 * 128, 128, 65536, threads);
    const double bound_bf16 = bench::matmul_gflops(GGML_TYPE_BF16, 7 * 128, 128, 65536, threads);
    const double audio_s = double(audio.n_samples) / VAE_SAMPLE_RATE;
    const double weights_mb =
        double(vae->cpu ? vae_cpu_weight_bytes(vae->cpu) : ggml_backend_buffer_get_size(vae->buffer)) / 1048576.0;
    const double compute_mb = double(vae->cpu ? vae_cpu_work_bytes(vae->cpu)
                                              : ggml_backend_sched_get_buffer_size(vae->sched, vae->backend.backend)) /
                              1048576.0;

    std::printf("backend %s, convolutions %s", ggml_backend_name(vae->backend.backend), vae_kernels_name(vae->kernels));
    if (vae->cpu) std::printf(" on %s (%s)", vae_cpu_isa_name(), vae_cpu_kernel_info(vae->cpu));
    std::printf(", %d threads, %d tiles (chunk 256, overlap 64)\n", threads, tiles);
    std::printf("load %.2f s; decode of %.2f s of audio: cold %.2f s, median of %d warm %.2f s\n", load_s, audio_s,
                tm.cold, warm, decode_s);
    std::printf("real-time factor %.3f (%.2fx real time)\n", decode_s / audio_s, audio_s / decode_s);
    std::printf(
        "%.2f TFLOP: %.1f GFLOP/s; ggml f32 product 896 x 128 x 65536 on %d threads %.1f GFLOP/s (ratio %.2f), "
        "bf16 %.1f GFLOP/s\n",
        decode_flops(vae, frames) / 1e12, gflops, threads, bound, bound > 0 ? gflops / bound : 0.0, bound_bf16);
    std::printf("weights %.1f MB, compute buffers %.1f MB, peak RSS of the decode %.1f MB\n", weights_mb, compute_mb,
                peak_mb);
    vae_ggml_free(vae);
    if (has_against) {
        VAEGGML* other = vae_ggml_load(path.c_str(), against);
        std::remove(path.c_str());
        AceAudio b{};
        if (vae_decode_job(vae_ggml_decode_ops(), other, 256, 64, 1, &b, st, nullptr, nullptr) != 0 || !b.samples ||
            b.n_samples != audio.n_samples) {
            std::fprintf(stderr, "decode with %s failed\n", vae_kernels_name(against));
            return 1;
        }
        double diff = 0, sq = 0, peak = 0;
        for (size_t i = 0; i < 2 * size_t(b.n_samples); ++i) {
            const double d = double(audio.samples[i]) - double(b.samples[i]);
            diff = std::max(diff, std::fabs(d));
            sq += d * d;
            peak = std::max(peak, std::fabs(double(b.samples[i])));
        }
        std::printf("against %s: max abs difference %.3g (%.2e of its peak %.3g), rms difference %.3g\n",
                    vae_kernels_name(other->kernels), diff, diff / std::max(peak, 1e-30), peak,
                    std::sqrt(sq / double(2 * size_t(b.n_samples))));
        ace_audio_free(&b);
        vae_ggml_free(other);
    }
    ace_audio_free(&audio);
    return 0;
}
