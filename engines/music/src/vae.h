// Audio VAE: the decoder that turns 25 Hz latents into 48 kHz stereo, the
// encoder that goes back, their weight loaders and graphs, and their tiled
// drivers (the job's audio stage is ops_vae_decode).
#pragma once

#include <cstdint>
#include <vector>

#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf_weights.h"
#include "store.h"
#include "vae_cpu.h"

constexpr int32_t VAE_BLOCKS = 5;
constexpr int32_t VAE_RES_UNITS = 3;
constexpr int32_t VAE_LATENT_CHANNELS = 64;
constexpr int32_t VAE_HOP = 1920;  // audio samples per latent frame and channel
constexpr int32_t VAE_SAMPLE_RATE = 48000;
constexpr int32_t VAE_GRAPH_NODES = 8192;

struct VAESnake {
    ggml_tensor* alpha = nullptr;     // F32 [1, ch], exp of the file's value
    ggml_tensor* inv_beta = nullptr;  // F32 [1, ch], 1 / exp of the file's value
};

struct VAEResUnit {
    VAESnake snake1;
    ggml_tensor* conv1_w = nullptr;  // encoder: F16 [7, ch, ch]; decoder: F32 [7 * ch, ch], input channel fastest
    ggml_tensor* conv1_b = nullptr;  // F32 [ch]
    VAESnake snake2;
    ggml_tensor* conv2_w = nullptr;  // encoder: F16 [1, ch, ch]; decoder: F32 [ch, ch]
    ggml_tensor* conv2_b = nullptr;
    int32_t dilation = 1;
};

// One cached graph and its input staging, rebuilt only when the length changes.
struct VAEGraphCache {
    ggml_context* ctx = nullptr;
    std::vector<uint8_t> mem;  // the context's memory block
    ggml_cgraph* graph = nullptr;
    ggml_tensor* input = nullptr;
    ggml_tensor* output = nullptr;
    int32_t length = 0;  // latent frames (decoder) or audio samples (encoder); 0 = none
    std::vector<float> staging;
};

struct VAEDecBlock {
    VAESnake snake;                   // on in_ch
    ggml_tensor* conv_t_w = nullptr;  // F16 [in_ch, out_ch * 2s], column c*2s + tap
    ggml_tensor* conv_t_b = nullptr;  // F32 [out_ch]
    int32_t in_ch = 0;
    int32_t out_ch = 0;
    int32_t stride = 0;
    int32_t kernel = 0;
    VAEResUnit res[VAE_RES_UNITS];
};

struct VAEGGML {
    ggml_tensor* conv1_w = nullptr;  // F32 [7 * 64, stem], input channel fastest
    ggml_tensor* conv1_b = nullptr;
    VAEDecBlock blocks[VAE_BLOCKS];
    VAESnake snake;                  // final
    ggml_tensor* conv2_w = nullptr;  // F32 [7 * ch, 2], input channel fastest
    BackendPair backend;
    ggml_backend_sched_t sched = nullptr;
    ggml_backend_buffer_t buffer = nullptr;  // the weight context's buffer
    WeightCtx wctx;
    VAEGraphCache graph;
    // The convolutions run through oneDNN instead of the ggml graph (the CPU
    // path): the network holds every weight, and the tensors, the weight
    // context and the scheduler above stay empty.
    VAEKernels kernels = VAEKernels::ggml;
    VAECpuNet* cpu = nullptr;
};

struct VAEEncBlock {
    VAEResUnit res[VAE_RES_UNITS];  // on in_ch
    VAESnake snake;
    ggml_tensor* down_w = nullptr;  // F16 [2s, in_ch, out_ch]
    ggml_tensor* down_b = nullptr;
    int32_t in_ch = 0;
    int32_t out_ch = 0;
    int32_t stride = 0;
    int32_t kernel = 0;
    int32_t padding = 0;
};

struct VAEEncoder {
    ggml_tensor* conv1_w = nullptr;  // F16 [7, 2, stem]
    ggml_tensor* conv1_b = nullptr;
    VAEEncBlock blocks[VAE_BLOCKS];
    VAESnake snake;
    ggml_tensor* conv2_w = nullptr;  // F16 [3, ch, 128]
    ggml_tensor* conv2_b = nullptr;
    BackendPair backend;
    ggml_backend_sched_t sched = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    WeightCtx wctx;
    VAEGraphCache graph;
    VAEKernels kernels = VAEKernels::ggml;  // as in VAEGGML
    VAECpuNet* cpu = nullptr;
};

extern const int32_t VAE_DEC_STRIDES[VAE_BLOCKS];   // 10, 6, 4, 4, 2
extern const int32_t VAE_ENC_STRIDES[VAE_BLOCKS];   // 2, 4, 4, 6, 10
extern const int32_t VAE_DILATIONS[VAE_RES_UNITS];  // 1, 3, 9

// Both loaders end the process with status 1 on an unusable file or no memory
// for the weights. The channel widths come from the file's shapes (the block
// strides and residual dilations are fixed), and every tensor is checked before
// any is read: present, BF16, and shaped consistently with those widths; a
// refusal is one "<tag> FATAL: ..." line naming the first offending tensor. `kernels` picks what runs the convolutions
// (the store loads with `automatic`).
VAEGGML* vae_ggml_load(const char* path, VAEKernels kernels = VAEKernels::automatic);
void vae_ggml_free(VAEGGML* vae);
VAEEncoder* vae_enc_load(const char* path, VAEKernels kernels = VAEKernels::automatic);
void vae_enc_free(VAEEncoder* enc);

// The store's loaders for the two kinds.
StoreLoader vae_dec_store_loader();
StoreLoader vae_enc_store_loader();

// Decodes frames [first_frame, first_frame + frames) of frame-major latents
// (64 floats a frame). Answers 1920 * frames, or -1; the planar result stays in
// the output tensor until the next call.
int32_t vae_ggml_compute(VAEGGML* vae, const float* latents, int32_t frames, int32_t first_frame);
// Channel `channel` (0 left, 1 right) of the last result, `count` samples from `offset`.
void vae_ggml_read(const VAEGGML* vae, int32_t channel, int32_t offset, int32_t count, float* dst);
// Encodes interleaved stereo; answers the latent frame count, or -1. The result
// (128 channels) stays in the module until the next call.
int32_t vae_enc_compute(VAEEncoder* enc, const float* audio, int32_t samples);
// The 64 mean channels of frames [from, from + count) of the last result (of
// n frames), frame-major into out.
void vae_enc_read_means(const VAEEncoder* enc, int32_t n, int32_t from, int32_t count, float* out);

// 1-D convolution of x [T, in] with weight [K, in, out]; bias [out] or null.
ggml_tensor* vae_conv1d(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x, int stride,
                        int padding, int dilation);

// Weight norm on rows: w[r*L + k] = g[r] / (|v_r| + 1e-12) * v[r*L + k].
void vae_wn_fuse(const float* v, const float* g, int64_t rows, int64_t row_len, float* w);
// out[k*rows + r] = w[r*row_len + k].
void vae_transpose_rows(const float* w, int64_t rows, int64_t row_len, float* out);

// A decoder as the tiled driver sees it: compute a window, then read channel
// `channel` (0 left, 1 right) of its result, `count` samples from `offset`.
struct VAEDecodeOps {
    int32_t (*compute)(void* decoder, const float* latents, int32_t frames, int32_t first_frame) = nullptr;
    void (*read)(void* decoder, int32_t channel, int32_t offset, int32_t count, float* dst) = nullptr;
};
VAEDecodeOps vae_ggml_decode_ops();

// One item's latents (T frames) into planar audio in `work` (left run at 0,
// right run at max_out while tiling), in tiles of `chunk` frames overlapping by
// `overlap`; progress is asked before every tile. Samples per channel, or -1.
int32_t vae_decode_tiles(const VAEDecodeOps& ops, void* dec, const float* latents, int32_t T, int32_t chunk,
                         int32_t overlap, float* work, int32_t max_out, bool (*progress)(void*), void* progress_data);

// Interleaved stereo to frame-major latent means; frames written or -1.
int32_t vae_enc_encode_tiled(VAEEncoder* enc, const float* audio, int32_t samples, float* out, int32_t max_frames,
                             int32_t chunk, int32_t overlap);
