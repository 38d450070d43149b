// The audio VAE: weight fusion, the decoder and encoder graphs on small
// generated networks against a plain double-precision reference, refusal of
// damaged files, and the tiling, cropping, splicing and cancellation of the
// decode driver over a scripted decoder.
#include "vae.h"

#include <gtest/gtest.h>

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "address_space.h"
#include "gguf_writer.h"
#include "loaders.h"
#include "ops.h"
#include "pipeline.h"
#include "qwen3_reference.h"
#include "synth.h"
#include "vae_fixture.h"

namespace {

using fixture::VaeShape;
using fixture::VaeValues;
using Sig = std::vector<std::vector<double>>;  // [channel][time]

const VaeShape kDecShape{16, {12, 8, 8, 6, 4}};
const VaeShape kEncShape{4, {4, 6, 8, 12, 16}};

std::string write_decoder(const std::string& tag, VaeValues* values, const fixture::VaeDamage& damage = {}) {
    fixture::GGUFWriter w;
    fixture::add_vae_decoder(w, kDecShape, 11, values, damage);
    const std::string path = fixture::make_temp_dir(tag) + "/vae.gguf";
    EXPECT_TRUE(w.write(path));
    return path;
}

std::string write_encoder(const std::string& tag, VaeValues* values, const fixture::VaeDamage& damage = {}) {
    fixture::GGUFWriter w;
    fixture::add_vae_encoder(w, kEncShape, 23, values, damage);
    const std::string path = fixture::make_temp_dir(tag) + "/vae.gguf";
    EXPECT_TRUE(w.write(path));
    return path;
}

// ---- reference network, written from the layer definitions ----------------

double f16(double x) {
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(x)));
}

// Weight-normalised weight in the file's element order; rounded to half
// precision as the ggml graph stores it when `half`.
std::vector<double> fused(const VaeValues& V, const std::string& name, bool half) {
    const std::vector<float>& v = V.at(name + ".weight_v");
    const std::vector<float>& g = V.at(name + ".weight_g");
    const size_t rows = g.size(), len = v.size() / rows;
    std::vector<double> w(v.size());
    for (size_t r = 0; r < rows; ++r) {
        double ss = 0;
        for (size_t k = 0; k < len; ++k) ss += double(v[r * len + k]) * v[r * len + k];
        for (size_t k = 0; k < len; ++k) {
            const double x = g[r] / std::sqrt(ss) * v[r * len + k];
            w[r * len + k] = half ? f16(x) : x;
        }
    }
    return w;
}

// The input as a convolution reads it: rounded to half precision when `half`.
Sig inputs(const Sig& x, bool half) {
    if (!half) return x;
    Sig r = x;
    for (auto& row : r)
        for (double& v : row) v = f16(v);
    return r;
}

Sig conv(const Sig& x0, const VaeValues& V, const std::string& name, int K, int stride, int pad, int dil, bool bias,
         bool half) {
    const std::vector<double> w = fused(V, name, half);
    const Sig x = inputs(x0, half);
    const int in = int(x.size()), T = int(x[0].size());
    const int out = int(w.size()) / (K * in);
    const int T_out = (T + 2 * pad - dil * (K - 1) - 1) / stride + 1;
    Sig y(size_t(out), std::vector<double>(size_t(T_out), 0.0));
    for (int o = 0; o < out; ++o) {
        double* yo = y[size_t(o)].data();
        if (bias) std::fill(yo, yo + T_out, double(V.at(name + ".bias")[size_t(o)]));
        for (int i = 0; i < in; ++i) {
            const double* xi = x[size_t(i)].data();
            for (int k = 0; k < K; ++k) {
                const double wk = w[size_t(k + K * (i + in * o))];
                const int shift = k * dil - pad;  // input frame of output frame t: t * stride + shift
                const int t0 = std::max(0, (-shift + stride - 1) / stride);
                const int t1 = T - 1 - shift < 0 ? 0 : std::min(T_out, (T - 1 - shift) / stride + 1);
                for (int t = t0; t < t1; ++t) yo[t] += wk * xi[t * stride + shift];
            }
        }
    }
    return y;
}

Sig snake(const Sig& x, const VaeValues& V, const std::string& name) {
    Sig y = x;
    for (size_t c = 0; c < x.size(); ++c) {
        const double a = std::exp(double(V.at(name + ".alpha")[c]));
        const double ib = 1.0 / std::exp(double(V.at(name + ".beta")[c]));
        for (double& v : y[c]) {
            const double s = std::sin(a * v);
            v += ib * s * s;
        }
    }
    return y;
}

Sig res_unit(const Sig& x, const VaeValues& V, const std::string& p, int d, bool half) {
    Sig y = conv(snake(x, V, p + ".snake1"), V, p + ".conv1", 7, 1, 3 * d, d, true, half);
    y = conv(snake(y, V, p + ".snake2"), V, p + ".conv2", 1, 1, 0, 1, true, half);
    for (size_t c = 0; c < x.size(); ++c)
        for (size_t t = 0; t < x[c].size(); ++t) y[c][t] += x[c][t];
    return y;
}

// Transposed convolution of stride s, kernel 2s, cropping s/2 at each end;
// the file's direction is [2s, out, in] with one gain per input channel.
Sig conv_t(const Sig& x0, const VaeValues& V, const std::string& name, int s, bool half) {
    const std::vector<double> w = fused(V, name, half);
    const Sig x = inputs(x0, half);
    const int K = 2 * s, in = int(x.size()), T = int(x[0].size());
    const int out = int(w.size()) / (K * in);
    const int crop = s / 2;
    Sig y(size_t(out), std::vector<double>(size_t(s * T), 0.0));
    for (int o = 0; o < out; ++o) {
        double* yo = y[size_t(o)].data();
        for (int i = 0; i < in; ++i) {
            const double* xi = x[size_t(i)].data();
            for (int k = 0; k < K; ++k) {
                const double wk = w[size_t(k + K * (o + out * i))];
                for (int ti = 0; ti < T; ++ti) {
                    const int at = ti * s + k - crop;
                    if (at >= 0 && at < s * T) yo[at] += wk * xi[ti];
                }
            }
        }
        const double b = V.at(name + ".bias")[size_t(o)];
        for (int t = 0; t < s * T; ++t) yo[t] += b;
    }
    return y;
}

const int kDecStrides[5] = {10, 6, 4, 4, 2};
const int kEncStrides[5] = {2, 4, 4, 6, 10};
const int kDil[3] = {1, 3, 9};

// Frame-major latents (64 a frame) to [2][1920 * T]; with `half`, weights
// and convolution inputs rounded to half precision as the ggml graph has them,
// else exact.
Sig ref_decode(const VaeValues& V, const std::vector<float>& lat, int T, bool half = true) {
    Sig x(64, std::vector<double>(size_t(T)));
    for (int t = 0; t < T; ++t)
        for (int c = 0; c < 64; ++c) x[size_t(c)][size_t(t)] = lat[size_t(t) * 64 + size_t(c)];
    x = conv(x, V, "decoder.conv1", 7, 1, 3, 1, true, half);
    for (int b = 0; b < 5; ++b) {
        const std::string p = "decoder.block." + std::to_string(b);
        x = conv_t(snake(x, V, p + ".snake1"), V, p + ".conv_t1", kDecStrides[b], half);
        for (int r = 0; r < 3; ++r) x = res_unit(x, V, p + ".res_unit" + std::to_string(r + 1), kDil[r], half);
    }
    return conv(snake(x, V, "decoder.snake1"), V, "decoder.conv2", 7, 1, 3, 1, false, half);
}

// Interleaved stereo to [128][frames].
Sig ref_encode(const VaeValues& V, const std::vector<float>& audio) {
    const size_t n = audio.size() / 2;
    Sig x(2, std::vector<double>(n));
    for (size_t t = 0; t < n; ++t) {
        x[0][t] = audio[2 * t];
        x[1][t] = audio[2 * t + 1];
    }
    x = conv(x, V, "encoder.conv1", 7, 1, 3, 1, true, true);
    for (int b = 0; b < 5; ++b) {
        const std::string p = "encoder.block." + std::to_string(b);
        for (int r = 0; r < 3; ++r) x = res_unit(x, V, p + ".res_unit" + std::to_string(r + 1), kDil[r], true);
        const int s = kEncStrides[b];
        x = conv(snake(x, V, p + ".snake1"), V, p + ".conv1", 2 * s, s, (s + 1) / 2, 1, true, true);
    }
    return conv(snake(x, V, "encoder.snake1"), V, "encoder.conv2", 3, 1, 1, 1, true, true);
}

// Largest difference relative to the reference's largest magnitude.
double rel_error(const std::vector<float>& got, const std::vector<double>& want) {
    double err = 0, mag = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        err = std::max(err, std::fabs(double(got[i]) - want[i]));
        mag = std::max(mag, std::fabs(want[i]));
    }
    return err / std::max(mag, 1e-30);
}

// Root of the mean squared difference relative to the root mean square of the reference.
double rel_rms(const std::vector<float>& got, const std::vector<double>& want) {
    double err = 0, mag = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        err += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
        mag += want[i] * want[i];
    }
    return std::sqrt(err / std::max(mag, 1e-300));
}

std::vector<float> read_tensor(ggml_tensor* t) {
    std::vector<float> out(size_t(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, out.size() * 4);
    } else {
        std::vector<ggml_fp16_t> h(out.size());
        ggml_backend_tensor_get(t, h.data(), 0, h.size() * 2);
        for (size_t i = 0; i < h.size(); ++i) out[i] = ggml_fp16_to_fp32(h[i]);
    }
    return out;
}

// These networks are tiny: one worker thread is faster than waiting for
// several at every node, above all on a busy machine. (The CPU path keeps the
// engine's threads: oneDNN makes its kernels for them at load.)
void one_thread(ggml_backend_t cpu) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu));
    auto set = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set) set(cpu, 1);
}

VAEGGML* load_decoder(const std::string& path, VAEKernels kernels = VAEKernels::ggml) {
    VAEGGML* vae = vae_ggml_load(path.c_str(), kernels);
    one_thread(vae->backend.cpu);
    return vae;
}

VAEEncoder* load_encoder(const std::string& path, VAEKernels kernels = VAEKernels::ggml) {
    VAEEncoder* enc = vae_enc_load(path.c_str(), kernels);
    one_thread(enc->backend.cpu);
    return enc;
}

// The decoder's result for the last call (n samples a channel), planar.
std::vector<float> decoder_output(VAEGGML* vae, int32_t n) {
    std::vector<float> out(2 * size_t(n));
    vae_ggml_read(vae, 0, 0, n, out.data());
    vae_ggml_read(vae, 1, 0, n, out.data() + n);
    return out;
}

// Every path this CPU runs the convolutions on: the ggml graph (the path of
// the graphics backends) and oneDNN in single precision and, where the CPU
// has them, with BF16 inputs.
std::vector<VAEKernels> paths_here() {
    std::vector<VAEKernels> k{VAEKernels::ggml, VAEKernels::f32};
    if (vae_cpu_has_bf16()) k.push_back(VAEKernels::bf16);
    return k;
}

// ---- the CPU path's snake ----------------------------------------------------

// The snake as the CPU path computes it (its own sine, vectorised for the
// instruction set in use, with a scalar tail) against double precision, over
// arguments far outside one period and widths that leave every tail length.
TEST(VaeSnake, MatchesDoublePrecision) {
    const int64_t rows = 7;
    for (int64_t C : {1, 5, 8, 15, 16, 17, 31, 40}) {
        SCOPED_TRACE(C);
        std::vector<float> x(size_t(rows * C)), a(static_cast<size_t>(C)), ib(static_cast<size_t>(C));
        for (int64_t c = 0; c < C; ++c) {  // alpha from 0.3 to 150, so that alpha * x reaches 1.5e4
            a[size_t(c)] = std::exp(float(c % 7) - 1.2f);
            ib[size_t(c)] = 1.0f / std::exp(float(c % 5) * 0.3f - 0.6f);
        }
        for (size_t i = 0; i < x.size(); ++i) {  // magnitudes from 1e-3 to 100, both signs, and zeros
            x[i] = i % 11 == 0 ? 0.0f : float(i % 2 ? 1 : -1) * std::pow(10.0f, float(i % 13) * 0.42f - 3.0f);
        }
        std::vector<float> y(x.size());
        std::vector<uint16_t> h(x.size());
        vae_cpu_snake_rows(x.data(), y.data(), false, a.data(), ib.data(), rows, C);
        if (vae_cpu_has_bf16()) vae_cpu_snake_rows(x.data(), h.data(), true, a.data(), ib.data(), rows, C);
        for (size_t i = 0; i < x.size(); ++i) {
            const size_t c = i % size_t(C);
            const double z = double(a[c] * x[i]);  // the argument as single precision forms it
            const double want = double(x[i]) + double(ib[c]) * std::sin(z) * std::sin(z);
            ASSERT_NEAR(y[i], want, 1e-6 * double(ib[c]) + 1.2e-7 * std::fabs(want)) << i << " x=" << x[i];
            if (!vae_cpu_has_bf16()) continue;
            const uint32_t bits = uint32_t(h[i]) << 16;
            float got;
            std::memcpy(&got, &bits, 4);
            ASSERT_NEAR(got, want, 1e-6 * double(ib[c]) + std::ldexp(std::fabs(want), -8)) << i;
        }
    }
}

// The runs with oneDNN capped (ctest's music_vae_cpu_AVX2 and _SSE41) test
// the kernels of those CPUs only if the VAE's kernels follow the cap.
TEST(VaeSnake, KernelsFollowTheCapOfOneDnn) {
    const char* cap = std::getenv("DNNL_MAX_CPU_ISA");
    const std::string want = !cap ? "" : std::string(cap) == "AVX2" ? "AVX2" : std::string(cap) == "SSE41" ? "SSE" : "";
    if (want.empty()) GTEST_SKIP() << "oneDNN runs the CPU's own kernels";
    EXPECT_EQ(vae_cpu_isa_name(), want);
    EXPECT_FALSE(vae_cpu_has_bf16());
    EXPECT_EQ(vae_kernels_resolve(VAEKernels::automatic, false), VAEKernels::f32);
}

// ---- weights --------------------------------------------------------------

TEST(VaeWeights, WeightNormFusesRowsAndTransposesForUpsampling) {
    const float v[4] = {1, 2, 3, 4};  // rows per input channel
    const float g[2] = {1, 2};
    float w[4], t[4];
    vae_wn_fuse(v, g, 2, 2, w);
    EXPECT_NEAR(w[0], 0.4472136f, 1e-7);
    EXPECT_NEAR(w[1], 0.8944272f, 1e-7);
    EXPECT_NEAR(w[2], 1.2f, 1e-7);
    EXPECT_NEAR(w[3], 1.6f, 1e-7);
    vae_transpose_rows(w, 2, 2, t);
    EXPECT_EQ(t[0], w[0]);
    EXPECT_EQ(t[1], w[2]);
    EXPECT_EQ(t[2], w[1]);
    EXPECT_EQ(t[3], w[3]);
}

// What the loader puts on the device: fused and transposed upsampling weights
// in half precision, exponentiated snake parameters, widths from the shapes.
TEST(VaeWeights, LoaderUploadsFusedWeightsAndSnakeParameters) {
    VaeValues V;
    const std::string path = write_decoder("vae_load", &V);
    VAEGGML* vae = vae_ggml_load(path.c_str(), VAEKernels::ggml);
    ASSERT_NE(vae, nullptr);
    const int want_in[5] = {16, 12, 8, 8, 6};
    for (int b = 0; b < 5; ++b) {
        EXPECT_EQ(vae->blocks[b].in_ch, want_in[b]);
        EXPECT_EQ(vae->blocks[b].out_ch, kDecShape.out[size_t(b)]);
        EXPECT_EQ(vae->blocks[b].kernel, 2 * kDecStrides[b]);
    }
    const VAEDecBlock& k = vae->blocks[4];
    const std::string p = "decoder.block.4.conv_t1";
    const std::vector<float>& vv = V.at(p + ".weight_v");
    const std::vector<float>& gg = V.at(p + ".weight_g");
    const int64_t rows = int64_t(gg.size()), len = int64_t(vv.size()) / rows;
    std::vector<float> w(vv.size()), t(vv.size());
    vae_wn_fuse(vv.data(), gg.data(), rows, len, w.data());
    vae_transpose_rows(w.data(), rows, len, t.data());
    ASSERT_EQ(k.conv_t_w->ne[0], rows);
    ASSERT_EQ(k.conv_t_w->ne[1], len);
    const std::vector<float> got = read_tensor(k.conv_t_w);
    for (size_t i = 0; i < t.size(); ++i) ASSERT_EQ(got[i], ggml_fp16_to_fp32(ggml_fp32_to_fp16(t[i]))) << i;

    const std::vector<float> alpha = read_tensor(vae->snake.alpha);
    const std::vector<float> inv_beta = read_tensor(vae->snake.inv_beta);
    for (size_t c = 0; c < alpha.size(); ++c) {
        EXPECT_FLOAT_EQ(alpha[c], std::exp(V.at("decoder.snake1.alpha")[c]));
        EXPECT_FLOAT_EQ(inv_beta[c], 1.0f / std::exp(V.at("decoder.snake1.beta")[c]));
    }
    vae_ggml_free(vae);
}

struct BadFile {
    bool encoder;
    fixture::VaeDamage damage;
    const char* message;
};

TEST(VaeLoadDeathTest, DamagedFilesAreRefused) {
    const BadFile cases[] = {
        {false,
         {"decoder.block.4.res_unit3.conv2.bias", "", ""},
         "tensor 'decoder.block.4.res_unit3.conv2.bias' not found.*\\[VAE\\] FATAL: cannot load"},
        {false,
         {"", "decoder.block.1.conv_t1.weight_g", ""},
         "\\[VAE\\] FATAL: tensor 'decoder.block.1.conv_t1.weight_g' is f16, expected bf16"},
        {false,
         {"", "", "decoder.block.3.conv_t1.weight_v"},
         "tensor 'decoder.block.3.conv_t1.weight_v' is \\[8, 6, 9, 1\\], expected \\[8, any, 8\\]"},
        {false, {"", "", "decoder.block.2.res_unit1.conv1.weight_g"}, "holds 9 values, expected 8"},
        {false, {"", "decoder.snake1.beta", ""}, "tensor 'decoder.snake1.beta' is f16"},
        {true,
         {"encoder.conv2.bias", "", ""},
         "\\[VAE-Enc\\] FATAL: tensor 'encoder.conv2.bias' not found.*\\[VAE-Enc\\] FATAL: cannot load"},
        {true,
         {"", "", "encoder.block.0.conv1.weight_v"},
         "tensor 'encoder.block.0.conv1.weight_g' holds 4 values, expected 5"},
        {true, {"", "encoder.block.2.res_unit2.conv1.weight_v", ""}, "is f16, expected bf16"},
    };
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string path =
            c.encoder ? write_encoder("vae_bad", nullptr, c.damage) : write_decoder("vae_bad", nullptr, c.damage);
        if (c.encoder) {
            EXPECT_EXIT(vae_enc_load(path.c_str()), testing::ExitedWithCode(1), c.message);
        } else {
            EXPECT_EXIT(vae_ggml_load(path.c_str()), testing::ExitedWithCode(1), c.message);
        }
    }
    EXPECT_EXIT(vae_ggml_load("/nonexistent/vae.gguf"), testing::ExitedWithCode(1),
                "\\[VAE\\] FATAL: cannot load /nonexistent/vae.gguf");
}

// oneDNN does not check the code buffers it maps for the kernels it
// generates: with the address space used up, a load would end by SIGSEGV
// inside it. The decoder's CPU set-up refuses instead, with its line and
// status 1, as for its other failures. (oneDNN's cache of made primitives is
// off and its threads already started, so the capped load has to make every
// kernel anew and nothing else it does needs much room.)
TEST(VaeLoadDeathTest, NoRoomForTheKernelsCodeIsARefusal) {
    const std::string path = write_decoder("vae_room", nullptr);
    EXPECT_EXIT(
        {
            dnnl::set_primitive_cache_capacity(0);
            vae_ggml_free(vae_ggml_load(path.c_str(), VAEKernels::f32));
            fixture::cap_address_space(size_t(16) << 20);
            vae_ggml_load(path.c_str(), VAEKernels::f32);
            std::exit(0);
        },
        testing::ExitedWithCode(1),
        "\\[VAE\\] FATAL: oneDNN cannot set up a convolution .*\\(no address space left for generated code\\)");
}

// ---- decoder graph --------------------------------------------------------

TEST(VaeDecoder, EveryPathMatchesReference) {
    VaeValues V;
    const std::string path = write_decoder("vae_ref", &V);
    const int T = 3;
    const std::vector<float> lat = fixture::random_floats(size_t(T + 2) * 64, 5);
    const Sig want = ref_decode(V, std::vector<float>(lat.begin() + 64, lat.begin() + 64 * (T + 1)), T);
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(want[0].size(), size_t(T) * 1920);
    std::vector<double> flat(want[0]);
    flat.insert(flat.end(), want[1].begin(), want[1].end());
    for (VAEKernels k : paths_here()) {
        SCOPED_TRACE(vae_kernels_name(k));
        VAEGGML* vae = load_decoder(path, k);
        EXPECT_EQ(vae->kernels, k);
        // Frames [1, 4) of a longer array: the offset must pick the right frames.
        ASSERT_EQ(vae_ggml_compute(vae, lat.data(), T, 1), T * 1920);
        const std::vector<float> got = decoder_output(vae, T * 1920);
        const double rel = rel_error(got, flat);
        std::printf("decoder %s%s%s: relative error %.2e, max abs error %.2e\n", vae_kernels_name(k),
                    vae->cpu ? " on " : "", vae->cpu ? vae_cpu_isa_name() : "", rel, fixture::max_abs_diff(got, flat));
        EXPECT_LT(rel, 5e-3);
        vae_ggml_free(vae);
    }
}

// At the real channel widths, against the exact (double-precision, unrounded)
// network: the default CPU path keeps single-precision activations, so it
// stays far closer than the half-precision weights of the ggml graph (the
// path of the graphics backends), which in turn stays close enough to hear
// no difference. N(0, 1) latents, a few frames.
TEST(VaeDecoder, RealWidthsMatchTheExactNetworkOnEveryPath) {
    EXPECT_EQ(vae_kernels_resolve(VAEKernels::automatic, false), VAEKernels::f32);
    EXPECT_EQ(vae_kernels_resolve(VAEKernels::automatic, true), VAEKernels::ggml);
    VaeValues V;
    fixture::GGUFWriter w;
    fixture::add_vae_decoder(w, fixture::vae_decoder_real_shape(), 3, &V);
    const std::string path = fixture::make_temp_dir("vae_real") + "/vae.gguf";
    ASSERT_TRUE(w.write(path));
    const int T = 2;
    std::mt19937 rng(41);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> lat(size_t(T + 1) * 64);
    for (float& v : lat) v = normal(rng);
    const Sig want = ref_decode(V, std::vector<float>(lat.begin() + 64, lat.end()), T, false);
    std::vector<double> flat(want[0]);
    flat.insert(flat.end(), want[1].begin(), want[1].end());
    struct Bound {
        VAEKernels kernels;
        double rms;
    };
    // Single precision lands within a few millionths, half-precision weights
    // within a few ten-thousandths; BF16 inputs (only ever taken when asked
    // for) are far coarser.
    const Bound bounds[] = {
        {VAEKernels::automatic, 1e-4}, {VAEKernels::f32, 1e-4}, {VAEKernels::ggml, 2e-3}, {VAEKernels::bf16, 1.5e-1}};
    for (const Bound& b : bounds) {
        if (b.kernels == VAEKernels::bf16 && !vae_cpu_has_bf16()) continue;
        SCOPED_TRACE(vae_kernels_name(b.kernels));
        VAEGGML* vae = vae_ggml_load(path.c_str(), b.kernels);
        ASSERT_EQ(vae_ggml_compute(vae, lat.data(), T, 1), T * 1920);
        const std::vector<float> got = decoder_output(vae, T * 1920);
        const double rms = rel_rms(got, flat);
        std::printf("real widths, %s%s%s: relative RMS error %.2e, max abs error %.2e\n",
                    vae_kernels_name(vae->kernels), vae->cpu ? " on " : "", vae->cpu ? vae_cpu_isa_name() : "", rms,
                    fixture::max_abs_diff(got, flat));
        EXPECT_LT(rms, b.rms);
        vae_ggml_free(vae);
    }
}

ggml_backend_set_abort_callback_t abort_setter(ggml_backend_t be) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(be));
    return reinterpret_cast<ggml_backend_set_abort_callback_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback"));
}

// A computation the backend gives up on must fail the call, not hand back the
// previous result; the next call rebuilds and succeeds.
TEST(VaeDecoder, FailedComputeIsReportedAndRecovered) {
    const std::string path = write_decoder("vae_abort", nullptr);
    VAEGGML* vae = load_decoder(path, VAEKernels::ggml);
    const std::vector<float> lat = fixture::random_floats(2 * 64, 6);
    ASSERT_EQ(vae_ggml_compute(vae, lat.data(), 2, 0), 2 * 1920);
    auto set_abort = abort_setter(vae->backend.cpu);
    ASSERT_NE(set_abort, nullptr);
    set_abort(
        vae->backend.cpu, [](void*) { return true; }, nullptr);
    testing::internal::CaptureStderr();
    const int32_t r = vae_ggml_compute(vae, lat.data(), 2, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    set_abort(vae->backend.cpu, nullptr, nullptr);
    EXPECT_EQ(r, -1);
    EXPECT_NE(log.find("[VAE] ERROR: graph compute failed for T=2"), std::string::npos) << log;
    EXPECT_EQ(vae->graph.length, 0);
    EXPECT_EQ(vae_ggml_compute(vae, lat.data(), 2, 0), 2 * 1920);
    vae_ggml_free(vae);
}

// Through the store and the tiled driver: overlapping tiles wider than the
// network's reach give the one-pass result.
TEST(VaeDecoder, TiledDecodeMatchesOnePass) {
    const std::string path = write_decoder("vae_tiles", nullptr);
    BackendPair pair = backend_init("test");  // the store's decoder shares it
    one_thread(pair.cpu);
    const int T = 32;
    auto decode = [&](int chunk, int overlap, int* ticks, std::string* log) {
        AceSynth synth{};
        synth.store = store_create(STRICT, engine_store_table());
        ace_synth_default_params(&synth.params);
        synth.params.vae_chunk = chunk;
        synth.params.vae_overlap = overlap;
        synth.key_vae_dec.kind = STORE_KIND_VAE_DEC;
        synth.key_vae_dec.path = path;
        SynthState st;
        st.T = T;
        st.batch = 1;
        st.output = fixture::random_floats(size_t(T) * 64, 7);
        AceAudio a{};
        auto tick = [](void* p) {
            ++*static_cast<int*>(p);
            return false;
        };
        testing::internal::CaptureStderr();
        EXPECT_EQ(ace_synth_job_run_vae(&synth, &st, &a, tick, ticks), 0);
        *log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(store_gpu_module_count(synth.store), 0);  // released
        store_free(synth.store);
        std::vector<float> s(a.samples, a.samples + 2 * size_t(a.n_samples));
        EXPECT_EQ(a.sample_rate, 48000);
        ace_audio_free(&a);
        return s;
    };
    std::string log1, log2;
    int ticks1 = 0, ticks2 = 0;
    const std::vector<float> one = decode(48, 10, &ticks1, &log1);
    const std::vector<float> tiled = decode(30, 10, &ticks2, &log2);
    backend_release(&pair);
    EXPECT_NE(log1.find("[VAE] Decoded: T_latent=32 -> T_audio=61440 (1.28s @ 48kHz)"), std::string::npos) << log1;
    EXPECT_NE(log2.find("[VAE] Tiled decode: 4 tiles (chunk=30, overlap=10, stride=10)"), std::string::npos) << log2;
    EXPECT_NE(log2.find("[VAE] Upsample factor: 1920.00 (expected ~1920)"), std::string::npos);
    EXPECT_NE(log2.find("[VAE] Tiled decode done: 4 tiles -> T_audio=61440 (1.28s @ 48kHz)"), std::string::npos);
    EXPECT_EQ(ticks1, 0);
    EXPECT_EQ(ticks2, 4);
    ASSERT_EQ(one.size(), size_t(2 * T * 1920));
    ASSERT_EQ(tiled.size(), one.size());
    EXPECT_LT(rel_error(tiled, std::vector<double>(one.begin(), one.end())), 1e-4);
}

// ---- encoder --------------------------------------------------------------

TEST(VaeEncoder, OneSecondIsOnePassMatchingReferenceOnEveryPath) {
    VaeValues V;
    const std::string path = write_encoder("vae_enc", &V);
    const int samples = 48000;
    const std::vector<float> audio = fixture::random_floats(2 * size_t(samples), 8, 0.5f);
    const int max_frames = samples / 1920 + 64;
    const Sig want = ref_encode(V, audio);
    ASSERT_EQ(want.size(), 128u);
    ASSERT_EQ(want[0].size(), 25u);
    std::vector<double> flat;
    for (int t = 0; t < 25; ++t)
        for (int c = 0; c < 64; ++c) flat.push_back(want[size_t(c)][size_t(t)]);  // means only
    for (VAEKernels k : paths_here()) {
        SCOPED_TRACE(vae_kernels_name(k));
        VAEEncoder* enc = load_encoder(path, k);
        EXPECT_EQ(enc->kernels, k);
        std::vector<float> out(size_t(max_frames) * 64, 0.0f);
        testing::internal::CaptureStderr();
        const int32_t n = vae_enc_encode_tiled(enc, audio.data(), samples, out.data(), max_frames, 1024, 64);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(n, 25);
        EXPECT_NE(log.find("[VAE-Enc] Encode: T_audio=48000 -> T_latent=25 (1.00s @ 48kHz)"), std::string::npos) << log;
        out.resize(flat.size());
        const double rel = rel_error(out, flat);
        std::printf("encoder %s%s%s: relative error %.2e, max abs error %.2e\n", vae_kernels_name(k),
                    enc->cpu ? " on " : "", enc->cpu ? vae_cpu_isa_name() : "", rel, fixture::max_abs_diff(out, flat));
        EXPECT_LT(rel, 5e-3);
        EXPECT_EQ(vae_enc_encode_tiled(enc, audio.data(), samples, out.data(), 24, 1024, 64), -1);  // too many frames
        vae_enc_free(enc);
    }
}

TEST(VaeEncoder, TiledEncodeMatchesOnePass) {
    const std::string path = write_encoder("vae_enc_tiles", nullptr);
    const int frames = 24, samples = frames * 1920;
    const std::vector<float> audio = fixture::random_floats(2 * size_t(samples), 9, 0.5f);
    const int max_frames = frames + 64;
    for (VAEKernels k : paths_here()) {
        SCOPED_TRACE(vae_kernels_name(k));
        VAEEncoder* enc = load_encoder(path, k);
        std::vector<float> one(size_t(max_frames) * 64), tiled(size_t(max_frames) * 64);
        ASSERT_EQ(vae_enc_encode_tiled(enc, audio.data(), samples, one.data(), max_frames, 1024, 64), frames);
        testing::internal::CaptureStderr();
        const int32_t n = vae_enc_encode_tiled(enc, audio.data(), samples, tiled.data(), max_frames, 20, 8);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(n, frames);
        EXPECT_NE(log.find("[VAE-Enc] Tiled encode: 6 tiles (chunk=38400, overlap=15360, stride=7680 audio samples)"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("[VAE-Enc] Tiled encode done: 6 tiles -> T_latent=24 (0.96s @ 48kHz)"), std::string::npos);
        one.resize(size_t(frames) * 64);
        tiled.resize(one.size());
        EXPECT_LT(rel_error(tiled, std::vector<double>(one.begin(), one.end())), 1e-4);
        // A tile that would pass the caller's room fails the encode.
        EXPECT_EQ(vae_enc_encode_tiled(enc, audio.data(), samples, tiled.data(), 20, 20, 8), -1);
        vae_enc_free(enc);
    }
}

// A computation the backend gives up on fails the encode.
TEST(VaeEncoder, FailedComputeFailsTheEncode) {
    const std::string path = write_encoder("vae_enc_abort", nullptr);
    VAEEncoder* enc = load_encoder(path, VAEKernels::ggml);
    const int frames = 24, samples = frames * 1920;
    const std::vector<float> audio = fixture::random_floats(2 * size_t(samples), 9, 0.5f);
    std::vector<float> out(size_t(frames + 64) * 64);
    auto set_abort = abort_setter(enc->backend.cpu);
    ASSERT_NE(set_abort, nullptr);
    set_abort(
        enc->backend.cpu, [](void*) { return true; }, nullptr);
    testing::internal::CaptureStderr();
    const int32_t aborted = vae_enc_encode_tiled(enc, audio.data(), samples, out.data(), frames + 64, 20, 8);
    const std::string abort_log = testing::internal::GetCapturedStderr();
    set_abort(enc->backend.cpu, nullptr, nullptr);
    EXPECT_EQ(aborted, -1);
    EXPECT_NE(abort_log.find("[VAE-Enc] ERROR: graph compute failed for T=23040"), std::string::npos) << abort_log;
    EXPECT_NE(abort_log.find("[VAE-Enc] FATAL: tile 0 encode failed"), std::string::npos);
    vae_enc_free(enc);
}

// ---- tiled driver over a scripted decoder ---------------------------------

// Window sample k of a decode starting at frame `first` is global sample
// first*1920 + k: left carries its index, right minus the index minus one, so
// any gap, overlap or shift in the stitching shows.
struct FakeDecoder {
    std::vector<std::pair<int, int>> windows;  // (first frame, frames)
    std::set<int> fail_calls;                  // calls answered with -1
    int per_frame = 1920;
    bool echo_latents = false;  // left = channel 0 of the sample's frame instead
    int first = 0;
    const float* latents = nullptr;
};

int32_t fake_compute(void* d, const float* latents, int32_t frames, int32_t first) {
    auto* f = static_cast<FakeDecoder*>(d);
    const int call = int(f->windows.size());
    f->windows.emplace_back(first, frames);
    if (f->fail_calls.count(call) || frames < 1) return -1;
    f->first = first;
    f->latents = latents;
    return frames * f->per_frame;
}

void fake_read(void* d, int32_t channel, int32_t offset, int32_t count, float* dst) {
    auto* f = static_cast<FakeDecoder*>(d);
    for (int32_t i = 0; i < count; ++i) {
        const int64_t g = int64_t(f->first) * f->per_frame + offset + i;
        if (channel == 0 && f->echo_latents) {
            dst[i] = f->latents[size_t(g / f->per_frame) * 64];
        } else {
            dst[i] = channel == 0 ? float(g) : float(-g - 1);
        }
    }
}

const VAEDecodeOps kFakeOps{fake_compute, fake_read};

struct Progress {
    std::set<int> stop_on;  // call numbers answered with true
    int calls = 0;
};

bool progress_fn(void* p) {
    auto* pr = static_cast<Progress*>(p);
    return pr->stop_on.count(pr->calls++) > 0;
}

SynthState job(int T, int batch) {
    SynthState st;
    st.T = T;
    st.batch = batch;
    st.output = fixture::random_floats(size_t(T) * 64 * size_t(batch), 3);
    return st;
}

void expect_seamless(const AceAudio& a, int n) {
    ASSERT_NE(a.samples, nullptr);
    ASSERT_EQ(a.n_samples, n);
    EXPECT_EQ(a.sample_rate, 48000);
    int bad = 0;
    for (int k = 0; k < n && bad < 5; ++k) {
        if (a.samples[k] != float(k) || a.samples[n + k] != float(-k - 1)) {
            ADD_FAILURE() << "sample " << k << ": " << a.samples[k] << " / " << a.samples[n + k];
            ++bad;
        }
    }
}

struct TileCase {
    int T, chunk, overlap;
    std::vector<std::pair<int, int>> windows;  // (first, frames)
    const char* log;
};

TEST(VaeTiling, WindowsAndCropsStitchSeamlessly) {
    const TileCase cases[] = {
        {751,
         256,
         64,
         {{0, 192}, {64, 256}, {192, 256}, {320, 256}, {448, 256}, {576, 175}},
         "[VAE] Tiled decode: 6 tiles (chunk=256, overlap=64, stride=128)"},
        {250, 256, 64, {{0, 250}}, "[VAE] Decoded: T_latent=250 -> T_audio=480000 (10.00s @ 48kHz)"},
        {120,
         100,
         64,
         {{0, 68}, {4, 100}, {40, 80}, {76, 44}},
         "[VAE] Tiled decode: 4 tiles (chunk=100, overlap=32, stride=36)"},
        {3, 1, 64, {{0, 1}, {1, 1}, {2, 1}}, "[VAE] Tiled decode: 3 tiles (chunk=1, overlap=0, stride=1)"},
    };
    for (const TileCase& c : cases) {
        SCOPED_TRACE(c.log);
        FakeDecoder dec;
        Progress pr;
        SynthState st = job(c.T, 1);
        AceAudio a{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(vae_decode_job(kFakeOps, &dec, c.chunk, c.overlap, 1, &a, st, progress_fn, &pr), 0);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(dec.windows, c.windows);
        EXPECT_EQ(pr.calls, c.windows.size() == 1 ? 0 : int(c.windows.size()));
        expect_seamless(a, c.T * 1920);
        ace_audio_free(&a);
    }
}

struct FailCase {
    const char* what;
    std::set<int> fail_calls;
    std::set<int> stop_on;
    bool with_progress;
    int result;
    bool first_ok, second_ok;
    std::vector<const char*> logs;
};

TEST(VaeTiling, FailuresAndCancellation) {
    // Two items of 751 frames: 6 tiles (and 6 progress calls) each.
    const FailCase cases[] = {
        {"a tile fails, no progress callback",
         {3},
         {},
         false,
         0,
         false,
         true,
         {"[VAE] FATAL: tile 3 decode failed", "[VAE-Decode Batch0] ERROR: decode failed",
          "[VAE-Decode Batch1] Decode: "}},
        {"a tile fails, the callback does not stop",
         {8},
         {},
         true,
         0,
         true,
         false,
         {"[VAE] FATAL: tile 2 decode failed", "[VAE-Decode Batch1] ERROR: decode failed"}},
        {"a tile fails and the callback then stops",
         {2},
         {3},
         true,
         -1,
         false,
         false,
         {"[VAE] FATAL: tile 2 decode failed", "[VAE-Decode Batch0] Cancelled"}},
        {"stopped before a tile of the second item",
         {},
         {8, 9},
         true,
         -1,
         true,
         false,
         {"[VAE] Cancelled at tile 2/6", "[VAE-Decode Batch1] Cancelled"}},
        {"stopped once: the item fails, the next one decodes",
         {},
         {2},
         true,
         0,
         false,
         true,
         {"[VAE] Cancelled at tile 2/6", "[VAE-Decode Batch0] ERROR: decode failed", "[VAE-Decode Batch1] Decode: "}},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDecoder dec;
        dec.fail_calls = c.fail_calls;
        Progress pr;
        pr.stop_on = c.stop_on;
        SynthState st = job(751, 2);
        AceAudio a[2] = {{reinterpret_cast<float*>(8), 5, 1}, {reinterpret_cast<float*>(8), 5, 1}};  // stale
        testing::internal::CaptureStderr();
        const int32_t r = vae_decode_job(kFakeOps, &dec, 256, 64, 2, a, st, c.with_progress ? progress_fn : nullptr,
                                         c.with_progress ? &pr : nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result);
        for (const char* want : c.logs) EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
        for (int i = 0; i < 2; ++i) {
            const bool ok = i == 0 ? c.first_ok : c.second_ok;
            if (ok) {
                expect_seamless(a[i], 751 * 1920);
            } else {
                EXPECT_EQ(a[i].samples, nullptr);
                EXPECT_EQ(a[i].n_samples, 0);
                EXPECT_EQ(a[i].sample_rate, 48000);
            }
            ace_audio_free(&a[i]);
        }
    }
}

// A decoder that answers more samples than the frames stand for cannot
// overrun the output.
TEST(VaeTiling, OversizedTilesFailTheItem) {
    FakeDecoder dec;
    dec.per_frame = 2000;
    SynthState st = job(751, 1);
    AceAudio a{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(vae_decode_job(kFakeOps, &dec, 256, 64, 1, &a, st, nullptr, nullptr), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[VAE] FATAL: tiled output exceeds max_T_audio"), std::string::npos) << log;
    EXPECT_EQ(a.samples, nullptr);
}

TEST(VaeTiling, BadSettingsAndShortJobsAreRefused) {
    FakeDecoder dec;
    SynthState st = job(10, 1);
    AceAudio a{};
    EXPECT_EQ(vae_decode_job(kFakeOps, &dec, 0, 0, 1, &a, st, nullptr, nullptr), -1);
    EXPECT_EQ(vae_decode_job(kFakeOps, &dec, 8, -1, 1, &a, st, nullptr, nullptr), -1);
    st.output.resize(64 * 9);  // one frame short
    EXPECT_EQ(vae_decode_job(kFakeOps, &dec, 8, 2, 1, &a, st, nullptr, nullptr), -1);
    EXPECT_TRUE(dec.windows.empty());
    EXPECT_EQ(a.samples, nullptr);
    EXPECT_EQ(ace_synth_job_run_vae(nullptr, &st, &a, nullptr, nullptr), -1);
}

// Region tasks: source latents outside the region go into the job before the
// decode, source samples outside it into the result after.
TEST(VaeTiling, RegionSplicesLatentsAndSamples) {
    FakeDecoder dec;
    dec.echo_latents = true;
    const int T = 8;
    SynthState st = job(T, 1);
    st.is_repaint = true;
    st.has_src_latents = true;
    st.src_frames = 6;  // shorter than T: frames 6 and 7 stay generated
    st.src_latents.resize(6 * 64);
    for (int j = 0; j < 6; ++j)
        for (int c = 0; c < 64; ++c) st.src_latents[size_t(j) * 64 + size_t(c)] = float(100 + j);
    st.region_start_frame = 2;
    st.region_end_frame = 4;
    const int m = 5 * 1920 + 7;  // the source audio ends inside frame 5
    st.padded_audio.resize(2 * size_t(m));
    for (int k = 0; k < m; ++k) {
        st.padded_audio[2 * size_t(k)] = -1.0f;
        st.padded_audio[2 * size_t(k) + 1] = -2.0f;
    }
    const std::vector<float> generated = st.output;
    AceAudio a{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(vae_decode_job(kFakeOps, &dec, 256, 64, 1, &a, st, nullptr, nullptr), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Latent-Splice] kept generated frames [2, 4) / 8, source elsewhere"), std::string::npos);
    EXPECT_NE(log.find("[WAV-Splice Batch0] hard splice samples [3840, 7680) / 9607"), std::string::npos) << log;
    for (int j = 0; j < T; ++j) {
        const bool source = j < 6 && (j < 2 || j >= 4);
        for (int c = 0; c < 64; ++c) {
            const size_t i = size_t(j) * 64 + size_t(c);
            ASSERT_EQ(st.output[i], source ? float(100 + j) : generated[i]) << j << " " << c;
        }
    }
    const int n = T * 1920;
    ASSERT_EQ(a.n_samples, n);
    for (int k = 0; k < n; ++k) {
        const int frame = k / 1920;
        const bool from_source = k < m && (k < 3840 || k >= 7680);
        const float left = from_source ? -1.0f : st.output[size_t(frame) * 64];
        const float right = from_source ? -2.0f : float(-k - 1);
        ASSERT_EQ(a.samples[k], left) << k;
        ASSERT_EQ(a.samples[n + k], right) << k;
    }
    ace_audio_free(&a);
}

}  // namespace
