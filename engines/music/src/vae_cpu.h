// The audio VAE's convolutions on the CPU through oneDNN: a network is a list
// of layers (convolutions, upsampling transposed convolutions, snakes and
// residual units) built once at load, with every weight reordered into the
// layout oneDNN's kernels for this CPU prefer. Activations are channels-last
// ([time][channel], as the latents and the interleaved audio already are) and
// the residual stream stays in single precision; a snake is applied to a
// convolution's input tile on its way in. Where BF16 is allowed, the inputs of
// the convolutions are rounded to bfloat16 (sums in single precision). oneDNN
// and the snake run on OpenMP's threads, as many as the engine's CPU backend
// has; the ggml backend's own threads are idle meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// What runs a VAE's convolutions. `automatic` takes the ggml graph on a
// graphics backend and oneDNN in single precision on the CPU. The others force
// one path (tests and benchmarks); BF16 inputs (where the network allows them)
// are only ever taken when asked for, since rounding the activations is
// audible, and a BF16 request on a CPU without BF16 dot products runs single
// precision.
enum class VAEKernels : int32_t { automatic, ggml, f32, bf16 };

const char* vae_kernels_name(VAEKernels k);

// Whether this CPU runs oneDNN's BF16 kernels and the BF16 snake natively.
bool vae_cpu_has_bf16();
// The instruction set the CPU path's kernels use ("AVX-512 with BF16", "AVX-512",
// "AVX2", "SSE"): the CPU's, or less where oneDNN is capped (DNNL_MAX_CPU_ISA).
const char* vae_cpu_isa_name();

// The snake over `rows` dense rows of `channels` values into single precision
// or (bf16, only where the CPU has it) bfloat16, as the networks run it.
void vae_cpu_snake_rows(const float* x, void* y, bool bf16, const float* alpha, const float* inv_beta, int64_t rows,
                        int64_t channels);

// The path a module takes for `wanted` with or without a graphics backend;
// never `automatic`. A BF16 request on a CPU without BF16 answers f32.
VAEKernels vae_kernels_resolve(VAEKernels wanted, bool has_gpu);

struct VAECpuNet;

// A new empty network for inputs of `in_channels` channels, run with `threads`
// threads; kernels is f32 or bf16. Weights are reordered for the kernels
// oneDNN picks at `typical_length` input frames (the tile the engine runs).
// `tag` starts the messages ("[VAE]").
VAECpuNet* vae_cpu_new(VAEKernels kernels, int32_t in_channels, int64_t typical_length, int32_t threads,
                       const char* tag);
void vae_cpu_free(VAECpuNet* net);
// Whether the convolutions added from now on may take BF16 inputs (when the
// network runs BF16 kernels); on from the start.
void vae_cpu_allow_bf16(VAECpuNet* net, bool allow);

// Layers, appended in the order they run. A convolution's weights are fused
// single-precision values in the file's element order, [K, in, out] (tap
// fastest). bias may be null. The adders of convolutions answer false after a
// "<tag> FATAL:" line when oneDNN has no kernel for the layer (and every later
// call then fails too).
bool vae_cpu_add_conv(VAECpuNet* net, const float* weights, const float* bias, int32_t out, int32_t kernel,
                      int32_t stride, int32_t padding, int32_t dilation);
// A BF16 value at any byte address (a file mapping promises no 2-byte
// alignment), widened to single precision.
inline float bf16_at(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    const uint32_t bits = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Transposed convolution of kernel 2s and stride s with `crop` frames removed
// at each end: T frames become s * (T + 1) - 2 * crop. Its weights come
// unfused, so that they are rearranged in one pass: BF16 values in the file's
// order ([2s, out, in], at any byte address), each input channel's slice
// times its scale (a weight-normalised layer's g / |v|).
bool vae_cpu_add_upsample(VAECpuNet* net, const uint8_t* bf16_weights, const float* in_scale, const float* bias,
                          int32_t out, int32_t stride, int32_t crop);
// x + inv_beta * sin^2(alpha * x) per channel, in front of the next
// convolution (which applies it on the way in); alpha and inv_beta already
// exponentiated.
void vae_cpu_add_snake(VAECpuNet* net, const float* alpha, const float* inv_beta);
// Everything added between the two calls (ending in a convolution) is added
// onto its input.
void vae_cpu_begin_residual(VAECpuNet* net);
bool vae_cpu_end_residual(VAECpuNet* net);

// Bytes of the reordered weights.
size_t vae_cpu_weight_bytes(const VAECpuNet* net);
// Bytes of the activations, tiles and kernel scratch held for the runs.
size_t vae_cpu_work_bytes(const VAECpuNet* net);
// The implementations oneDNN picked ("brgconv:avx512_core_bf16, brgconv:avx512_core" ...).
const char* vae_cpu_kernel_info(const VAECpuNet* net);

// Runs the network on `length` frames of channels-last input. Answers the
// output's length (frames) or -1 after a "<tag> ERROR:" line; the output
// ([length][out channels], single precision) stays until the next run. The
// plan for a length is kept and reused while the length stays the same.
int64_t vae_cpu_run(VAECpuNet* net, const float* input, int64_t length);
const float* vae_cpu_output(const VAECpuNet* net);
int32_t vae_cpu_out_channels(const VAECpuNet* net);
