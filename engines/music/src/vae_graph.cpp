// The audio VAE's ggml graphs: the decoder's time-major form, the encoder's,
// their cached graph per length, and reading the results back (of either path).
#include "vae_graph.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "vae.h"

namespace {

// ---- layers and the graph cache -------------------------------------------

ggml_tensor* snake(ggml_context* ctx, ggml_tensor* x, const VAESnake& s) {
    ggml_tensor* t = ggml_sqr(ctx, ggml_sin(ctx, ggml_mul(ctx, x, s.alpha)));
    return ggml_add(ctx, x, ggml_mul(ctx, t, s.inv_beta));
}

ggml_tensor* res_unit(ggml_context* ctx, ggml_tensor* x, const VAEResUnit& u) {
    ggml_tensor* y = vae_conv1d(ctx, u.conv1_w, u.conv1_b, snake(ctx, x, u.snake1), 1, 3 * u.dilation, u.dilation);
    y = vae_conv1d(ctx, u.conv2_w, u.conv2_b, snake(ctx, y, u.snake2), 1, 0, 1);
    return ggml_add(ctx, x, y);
}

// Time-major forms for the decoder: activations [ch, T] (channels of a step
// together), so that a convolution is one matrix product over a strided view.
ggml_tensor* per_channel(ggml_context* ctx, ggml_tensor* p) {
    return ggml_reshape_2d(ctx, p, ggml_nelements(p), 1);
}

// The snake of time-major x [ch, T] in one pass over memory, for the CPU:
// the same float operations in the same order as the five-operation form.
void snake_rows(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* alpha, const ggml_tensor* inv_beta, int ith,
                int nth, void*) {
    const int64_t C = x->ne[0], T = x->ne[1];
    const float* a = static_cast<const float*>(alpha->data);
    const float* ib = static_cast<const float*>(inv_beta->data);
    for (int64_t t = T * ith / nth; t < T * (ith + 1) / nth; ++t) {
        const float* xr = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + t * x->nb[1]);
        float* yr = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1]);
        for (int64_t c = 0; c < C; ++c) {
            const float s = std::sin(xr[c] * a[c]);
            const float sq = s * s;
            const float scaled = sq * ib[c];
            yr[c] = xr[c] + scaled;
        }
    }
}

// x + inv_beta * sin^2(alpha * x) per channel of time-major x [ch, T]. `fused`
// (CPU backends) runs it as one custom operation: the activations at the
// audio rate are hundreds of megabytes, and each of the five ordinary
// operations would stream them through memory again.
ggml_tensor* snake_tm(ggml_context* ctx, ggml_tensor* x, const VAESnake& s, bool fused) {
    if (fused && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && ggml_n_dims(x) <= 2) {
        return ggml_map_custom3(ctx, x, s.alpha, s.inv_beta, snake_rows, GGML_N_TASKS_MAX, nullptr);
    }
    ggml_tensor* t = ggml_sqr(ctx, ggml_sin(ctx, ggml_mul(ctx, x, per_channel(ctx, s.alpha))));
    return ggml_add(ctx, x, ggml_mul(ctx, t, per_channel(ctx, s.inv_beta)));
}

// Stride-1 convolution of x [in, T] with a [K * in, out] weight, dilation d and
// `pad` zeros at each end; the result is [out, T + 2 * pad - d * (K - 1)].
// Column t of the product reads the K taps t, t + d, ... of the padded input:
// for d = 1 they are adjacent, so the column is a window of the input itself;
// for d > 1 the input is first split into its d phases (steps of equal t mod d),
// in each of which the taps are adjacent again.
ggml_tensor* dec_conv(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int64_t K, int64_t d,
                      int64_t pad) {
    const int64_t in = x->ne[0];
    const int64_t T_out = x->ne[1] + 2 * pad - d * (K - 1);
    ggml_tensor* y;
    if (K == 1) {
        y = ggml_mul_mat(ctx, w, x);
    } else if (d == 1) {
        ggml_tensor* xp = ggml_pad_ext(ctx, x, 0, 0, int(pad), int(pad), 0, 0, 0, 0);
        y = ggml_mul_mat(ctx, w, ggml_view_2d(ctx, xp, K * in, T_out, xp->nb[1], 0));
    } else {
        const int64_t len = x->ne[1] + 2 * pad;
        const int64_t extra = (d - len % d) % d;
        const int64_t U = (len + extra) / d;  // steps per phase
        ggml_tensor* xp = ggml_pad_ext(ctx, x, 0, 0, int(pad), int(pad + extra), 0, 0, 0, 0);
        ggml_tensor* ph =
            ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, xp, in, d, U), 0, 2, 1, 3));  // [in, U, d]
        ggml_tensor* cols = ggml_view_3d(ctx, ph, K * in, U - (K - 1), d, ph->nb[1], ph->nb[2], 0);
        ggml_tensor* yp = ggml_mul_mat(ctx, w, cols);            // [out, U - K + 1, d]
        yp = ggml_cont(ctx, ggml_permute(ctx, yp, 0, 2, 1, 3));  // [out, d, U - K + 1]
        yp = ggml_reshape_2d(ctx, yp, yp->ne[0], yp->ne[1] * yp->ne[2]);
        y = ggml_view_2d(ctx, yp, yp->ne[0], T_out, yp->nb[1], 0);
    }
    if (b) y = ggml_add(ctx, y, per_channel(ctx, b));
    return y;
}

ggml_tensor* res_unit_tm(ggml_context* ctx, ggml_tensor* x, const VAEResUnit& u, bool fused) {
    ggml_tensor* y =
        dec_conv(ctx, u.conv1_w, u.conv1_b, snake_tm(ctx, x, u.snake1, fused), 7, u.dilation, 3 * u.dilation);
    y = dec_conv(ctx, u.conv2_w, u.conv2_b, snake_tm(ctx, y, u.snake2, fused), 1, 1, 0);
    return ggml_add(ctx, x, y);
}

struct GraphEnds {
    ggml_tensor* input;
    ggml_tensor* output;
};

// Builds and allocates the graph for `len` unless it is the cached one.
template <class Build>
bool ensure_graph(VAEGraphCache& g, ggml_backend_sched_t sched, const char* tag, const char* len_name, int32_t len,
                  Build build) {
    if (g.length == len && g.graph) return true;
    vae_free_graph(g, sched);
    const size_t bytes = ggml_graph_overhead_custom(VAE_GRAPH_NODES, false) + 1024 * ggml_tensor_overhead();
    try {
        g.mem.resize(bytes);
    } catch (const std::bad_alloc&) {
        g.mem.clear();
    }
    ggml_init_params ip{bytes, g.mem.empty() ? nullptr : g.mem.data(), true};
    g.ctx = g.mem.empty() ? nullptr : ggml_init(ip);
    if (!g.ctx) {
        std::fprintf(stderr, "%s FATAL: OOM allocating graph context (%zu bytes) for T=%d\n", tag, bytes, len);
        return false;
    }
    GraphEnds ends = build(g.ctx);
    ggml_set_input(ends.input);
    ggml_set_output(ends.output);
    g.graph = ggml_new_graph_custom(g.ctx, VAE_GRAPH_NODES, false);
    ggml_build_forward_expand(g.graph, ends.output);
    if (!ggml_backend_sched_alloc_graph(sched, g.graph)) {
        std::fprintf(stderr, "%s FATAL: graph alloc failed for T=%d\n", tag, len);
        vae_free_graph(g, sched);
        return false;
    }
    g.input = ends.input;
    g.output = ends.output;
    g.length = len;
    std::fprintf(stderr, "%s Graph: %d nodes, %s=%d\n", tag, ggml_graph_n_nodes(g.graph), len_name, len);
    return true;
}

// Uploads the staging vector and runs the cached graph. A failed run leaves
// the output undefined, so the cache is dropped and the call fails.
bool run_graph(VAEGraphCache& g, ggml_backend_sched_t sched, const char* tag) {
    ggml_backend_tensor_set(g.input, g.staging.data(), 0, g.staging.size() * sizeof(float));
    const ggml_status st = ggml_backend_sched_graph_compute(sched, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s ERROR: graph compute failed for T=%d (%s)\n", tag, g.length,
                     ggml_status_to_string(st));
        vae_free_graph(g, sched);
        return false;
    }
    return true;
}

// Length of a convolution's output, or 0 when the input is too short for it.
int64_t conv_out_len(int64_t in, int64_t kernel, int64_t stride, int64_t padding) {
    const int64_t span = in + 2 * padding - kernel;
    return span < 0 ? 0 : span / stride + 1;
}

}  // namespace

// ---- graphs -----------------------------------------------------------------

void vae_free_graph(VAEGraphCache& g, ggml_backend_sched_t sched) {
    if (sched) ggml_backend_sched_reset(sched);
    if (g.ctx) ggml_free(g.ctx);
    g.ctx = nullptr;
    g.graph = nullptr;
    g.input = nullptr;
    g.output = nullptr;
    g.length = 0;
}

ggml_tensor* vae_conv1d(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x, int stride,
                        int padding, int dilation) {
    ggml_tensor* w4 = ggml_reshape_4d(ctx, weight, weight->ne[0], 1, weight->ne[1], weight->ne[2]);
    ggml_tensor* x4 = ggml_reshape_4d(ctx, x, x->ne[0], 1, x->ne[1], 1);
    ggml_tensor* y = ggml_conv_2d_direct(ctx, w4, x4, stride, 1, padding, 0, dilation, 1);
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[2]);
    if (bias) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return y;
}

int32_t vae_ggml_compute(VAEGGML* vae, const float* latents, int32_t frames, int32_t first_frame) {
    if (!vae || !latents || frames < 1 || first_frame < 0 || frames > INT32_MAX / VAE_HOP) {
        std::fprintf(stderr, "[VAE] ERROR: nothing to decode (T=%d)\n", frames);
        return -1;
    }
    if (vae->cpu) return int32_t(vae_cpu_run(vae->cpu, latents + size_t(first_frame) * VAE_LATENT_CHANNELS, frames));
    auto build = [vae, frames](ggml_context* ctx) {
        const bool fused = !vae->backend.has_gpu;
        // Frame-major latents are already time-major: [64, T].
        ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, VAE_LATENT_CHANNELS, frames);
        ggml_set_name(in, "vae_input");
        ggml_tensor* x = dec_conv(ctx, vae->conv1_w, vae->conv1_b, in, 7, 1, 3);
        for (const VAEDecBlock& k : vae->blocks) {
            ggml_tensor* cols = ggml_mul_mat(ctx, k.conv_t_w, snake_tm(ctx, x, k.snake, fused));
            x = ggml_col2im_1d(ctx, cols, k.stride, k.out_ch, (k.kernel - k.stride) / 2);  // [T * s, out]
            x = ggml_add(ctx, x, ggml_reshape_2d(ctx, k.conv_t_b, 1, k.out_ch));
            x = ggml_cont(ctx, ggml_transpose(ctx, x));
            for (const VAEResUnit& u : k.res) x = res_unit_tm(ctx, x, u, fused);
        }
        ggml_tensor* y = dec_conv(ctx, vae->conv2_w, nullptr, snake_tm(ctx, x, vae->snake, fused), 7, 1, 3);  // [2, T]
        ggml_tensor* out = ggml_cont(ctx, ggml_transpose(ctx, y));
        ggml_set_name(out, "vae_output");
        return GraphEnds{in, out};
    };
    VAEGraphCache& g = vae->graph;
    if (!ensure_graph(g, vae->sched, "[VAE]", "T_latent", frames, build)) return -1;
    const float* src = latents + size_t(first_frame) * VAE_LATENT_CHANNELS;
    g.staging.assign(src, src + size_t(frames) * VAE_LATENT_CHANNELS);
    if (!run_graph(g, vae->sched, "[VAE]")) return -1;
    return int32_t(g.output->ne[0]);
}

int32_t vae_enc_compute(VAEEncoder* enc, const float* audio, int32_t samples) {
    if (!enc || !audio || samples < 1) {
        std::fprintf(stderr, "[VAE-Enc] ERROR: nothing to encode (T=%d)\n", samples);
        return -1;
    }
    int64_t len = conv_out_len(samples, 7, 1, 3);
    for (const VAEEncBlock& k : enc->blocks) len = len < 1 ? 0 : conv_out_len(len, k.kernel, k.stride, k.padding);
    if (len < 1) {
        std::fprintf(stderr, "[VAE-Enc] ERROR: %d samples are too short to encode\n", samples);
        return -1;
    }
    if (enc->cpu) return int32_t(vae_cpu_run(enc->cpu, audio, samples));  // interleaved is channels-last
    auto build = [enc, samples](ggml_context* ctx) {
        ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, samples, 2);
        ggml_set_name(in, "enc_input");
        ggml_tensor* x = vae_conv1d(ctx, enc->conv1_w, enc->conv1_b, in, 1, 3, 1);
        for (const VAEEncBlock& k : enc->blocks) {
            for (const VAEResUnit& u : k.res) x = res_unit(ctx, x, u);
            x = vae_conv1d(ctx, k.down_w, k.down_b, snake(ctx, x, k.snake), k.stride, k.padding, 1);
        }
        ggml_tensor* out = vae_conv1d(ctx, enc->conv2_w, enc->conv2_b, snake(ctx, x, enc->snake), 1, 1, 1);
        ggml_set_name(out, "enc_output");
        return GraphEnds{in, out};
    };
    VAEGraphCache& g = enc->graph;
    if (!ensure_graph(g, enc->sched, "[VAE-Enc]", "T_audio", samples, build)) return -1;
    g.staging.resize(2 * size_t(samples));
    for (int32_t t = 0; t < samples; ++t) {
        g.staging[size_t(t)] = audio[2 * size_t(t)];
        g.staging[size_t(samples) + size_t(t)] = audio[2 * size_t(t) + 1];
    }
    if (!run_graph(g, enc->sched, "[VAE-Enc]")) return -1;
    return int32_t(g.output->ne[0]);
}

void vae_ggml_read(const VAEGGML* vae, int32_t channel, int32_t offset, int32_t count, float* dst) {
    if (vae->cpu) {
        const float* out = vae_cpu_output(vae->cpu);  // [samples][2]
        for (int32_t i = 0; i < count; ++i) dst[i] = out[(size_t(offset) + size_t(i)) * 2 + size_t(channel)];
        return;
    }
    const ggml_tensor* out = vae->graph.output;
    const size_t at = (size_t(channel) * size_t(out->ne[0]) + size_t(offset)) * sizeof(float);
    ggml_backend_tensor_get(out, dst, at, size_t(count) * sizeof(float));
}

void vae_enc_read_means(const VAEEncoder* enc, int32_t n, int32_t from, int32_t count, float* out) {
    if (enc->cpu) {
        const float* r = vae_cpu_output(enc->cpu);  // [frames][128]
        const size_t ch = size_t(vae_cpu_out_channels(enc->cpu));
        for (int32_t t = 0; t < count; ++t)
            std::memcpy(out + size_t(t) * VAE_LATENT_CHANNELS, r + (size_t(from) + size_t(t)) * ch,
                        VAE_LATENT_CHANNELS * sizeof(float));
        return;
    }
    // The means are the first 64 channels, each channel's n frames together.
    std::vector<float> lat(size_t(VAE_LATENT_CHANNELS) * size_t(n));
    ggml_backend_tensor_get(enc->graph.output, lat.data(), 0, lat.size() * sizeof(float));
    for (int32_t t = 0; t < count; ++t) {
        for (int32_t c = 0; c < VAE_LATENT_CHANNELS; ++c) {
            out[size_t(t) * VAE_LATENT_CHANNELS + size_t(c)] = lat[size_t(c) * size_t(n) + size_t(from) + size_t(t)];
        }
    }
}
