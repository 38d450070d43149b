/*
 * Turns latents into two-channel audio, and audio back into latents, with two mirrored
 * convolutional networks read from a mapped file. A loader checks the file's shapes, learns the
 * widths from them and fills either a CPU network or the ggml tensors from which a graph is built.
 * A compute call leaves its result in the module for a read function to copy out, so a read
 * belongs to the latest compute. The graph is cached by input length. Long inputs run as
 * overlapping windows whose margins are cut. A bad file ends the process, a failed run returns -1.
 */
#include "vae.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>

#include "fatal.h"
#include "simd_util.h"

// The product of the strides is the samples per latent frame: 10 * 6 * 4 * 4 * 2 = 1920. The
// encoder runs them in reverse order, so both networks resample by the same factor. The file
// checks and both loaders derive the kernel as twice the stride.
const int32_t VAE_DEC_STRIDES[VAE_BLOCKS] = {10, 6, 4, 4, 2};
const int32_t VAE_ENC_STRIDES[VAE_BLOCKS] = {2, 4, 4, 6, 10};
// With seven taps, dilation d reaches 3 * d steps to each side, so the three units of a block
// together see 3 + 9 + 27 = 39 steps each way.
const int32_t VAE_DILATIONS[VAE_RES_UNITS] = {1, 3, 9};

namespace {

// Being noreturn, it lets callers use a pointer right after a failed check without a return path
// of their own.
[[noreturn]] void die() {
    engine_fatal_exit();
}

// ---- file checks -------------------------------------------------------

std::string shape_text(const int64_t* ne, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        if (i) s += ", ";
        // A negative size is check_tensor's wildcard and prints as a star: an expected {7, 64, -1}
        // reads [7, 64, *, 1] once it is padded to four dimensions.
        s += ne[i] < 0 ? std::string("*") : std::to_string(ne[i]);
    }
    return s + "]";
}

// One BF16 tensor of the expected shape; a negative size accepts any size of
// at least 1. The sizes found are stored in got.
bool check_tensor(const GGUFModel& gf, const char* tag, const std::string& name, std::initializer_list<int64_t> want,
                  int64_t* got = nullptr) {
    const GGUFTensor* t = nullptr;
    const GFShape s = gf_check_tensor(gf, name.c_str(), want, false, &t);
    // The missing case has to come first, because the tests after it read through t. The type is
    // tested before the shape, so a tensor wrong in both is reported for its type.
    if (s == GFShape::missing) {
        std::fprintf(stderr, "%s FATAL: tensor '%s' not found\n", tag, name.c_str());
        return false;
    }
    if (t->type != GGML_TYPE_BF16) {
        std::fprintf(stderr, "%s FATAL: tensor '%s' is %s, expected bf16\n", tag, name.c_str(),
                     ggml_type_name(t->type));
        return false;
    }
    if (s == GFShape::wrong) {
        int64_t w[GGML_MAX_DIMS] = {1, 1, 1, 1};
        int i = 0;
        for (int64_t v : want) w[i++] = v;
        std::fprintf(stderr, "%s FATAL: tensor '%s' has shape %s, expected %s\n", tag, name.c_str(),
                     shape_text(t->ne, GGML_MAX_DIMS).c_str(), shape_text(w, GGML_MAX_DIMS).c_str());
        return false;
    }
    if (got) std::copy(t->ne, t->ne + GGML_MAX_DIMS, got);
    return true;
}

// A weight-normalised convolution: direction of the given shape, one gain per
// slice of its outermost dimension.
bool check_wn(const GGUFModel& gf, const char* tag, const std::string& name, std::initializer_list<int64_t> want,
              int64_t* got = nullptr) {
    // The sizes go to a local array first, so got is written only when both direction and gains
    // pass. The gain count is tested against the size found, not the wanted one, which makes it
    // work with a wildcard: a direction of {7, 64, 2048} needs 2048 gains.
    int64_t ne[GGML_MAX_DIMS];
    if (!check_tensor(gf, tag, name + ".weight_v", want, ne)) return false;
    const std::string g = name + ".weight_g";
    const GGUFTensor* t = nullptr;
    const GFShape s = gf_check_tensor(gf, g.c_str(), {ne[2]}, true, &t);
    if (s == GFShape::missing) {
        std::fprintf(stderr, "%s FATAL: tensor '%s' not found\n", tag, g.c_str());
        return false;
    }
    if (t->type != GGML_TYPE_BF16) {
        std::fprintf(stderr, "%s FATAL: tensor '%s' is %s, expected bf16\n", tag, g.c_str(), ggml_type_name(t->type));
        return false;
    }
    const int64_t n = gf_tensor_elements(*t);
    if (s == GFShape::wrong) {
        std::fprintf(stderr, "%s FATAL: tensor '%s' has %lld gains, expected %lld\n", tag, g.c_str(), (long long)n,
                     (long long)ne[2]);
        return false;
    }
    if (got) std::copy(ne, ne + GGML_MAX_DIMS, got);
    return true;
}

// Both parameters hold one value per channel. The loaders later compare only element counts, so
// this is where the layout itself is checked.
bool check_snake(const GGUFModel& gf, const char* tag, const std::string& name, int64_t ch) {
    return check_tensor(gf, tag, name + ".alpha", {1, ch, 1}) && check_tensor(gf, tag, name + ".beta", {1, ch, 1});
}

// Both convolutions have to keep the width ch, because the unit adds its result to its own input.
// The chain stops at the first tensor that does not fit, so one error line is printed per failed
// load.
bool check_res_unit(const GGUFModel& gf, const char* tag, const std::string& p, int64_t ch) {
    return check_snake(gf, tag, p + ".snake1", ch) && check_wn(gf, tag, p + ".conv1", {7, ch, ch}) &&
           check_tensor(gf, tag, p + ".conv1.bias", {ch}) && check_snake(gf, tag, p + ".snake2", ch) &&
           check_wn(gf, tag, p + ".conv2", {1, ch, ch}) && check_tensor(gf, tag, p + ".conv2.bias", {ch});
}

std::string block_name(const char* net, int b) {
    return std::string(net) + ".block." + std::to_string(b);
}
// The file numbers units from 1 while the code counts from 0: unit 0 of "decoder.block.0" is
// "decoder.block.0.res_unit1".
std::string unit_name(const std::string& block, int r) {
    return block + ".res_unit" + std::to_string(r + 1);
}

// ---- weight upload -----------------------------------------------------

// Maps every page of the file in one call: the loaders read all of it, and a
// fault per page costs more. Only advice: where the kernel does not take it,
// the pages come in as they are read.
void map_whole_file(const GGUFModel& gf) {
#ifdef MADV_POPULATE_READ
    if (gf.mapping) ::madvise(gf.mapping, gf.size, MADV_POPULATE_READ);
#endif
}

// One BF16 file tensor of `count` values; the process ends when it is missing
// or differs.
const GGUFTensor* bf16_tensor(const GGUFModel& gf, const std::string& name, int64_t count) {
    const GGUFTensor* t = gf_tensor(gf, name.c_str());
    if (!t) {
        std::fprintf(stderr, "[VAE] FATAL: tensor '%s' not found\n", name.c_str());
        die();
    }
    // Only the number of values is compared here, not the shape. A tensor with swapped dimensions
    // would pass, so the width readers have to run on the file before any weight is loaded through
    // this function.
    const int64_t n = t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3];
    if (t->type != GGML_TYPE_BF16 || n != count) {
        std::fprintf(stderr, "[VAE] FATAL: tensor '%s' is %s with %lld values, expected bf16 with %lld\n", name.c_str(),
                     ggml_type_name(t->type), (long long)n, (long long)count);
        die();
    }
    return t;
}

// Values read from memory as single precision: floats, or BF16 values at any
// byte address (the mapping promises no 2-byte alignment).
struct F32Values {
    const float* p;
    float operator()(int64_t i) const { return p[i]; }
};

// Both readers take an element index, so fuse_rows can run on floats or straight on the mapped
// file without a widened copy. The pointer here counts bytes, hence the factor of two.
struct BF16Values {
    const uint8_t* p;
    float operator()(int64_t i) const { return bf16_at(p + 2 * i); }
};

// The values of one BF16 file tensor, widened to F32.
std::vector<float> read_bf16(const GGUFModel& gf, const std::string& name, int64_t count) {
    const GGUFTensor* t = bf16_tensor(gf, name, count);
    std::vector<float> out(static_cast<size_t>(count));
    const BF16Values src{static_cast<const uint8_t*>(gf_tensor_data(gf, *t))};
    for (int64_t i = 0; i < count; ++i) out[size_t(i)] = src(i);
    return out;
}

// Weight norm over rows [r_begin, r_end) of v (see vae_wn_fuse). Each row's
// sum of squares is one chain of fused multiply-adds in index order; eight
// rows' chains run side by side, which changes no sum but lets them overlap in
// the pipeline.
constexpr int kChains = 8;

// Each row's scale g / |v| goes to scales[r] when scales is set, the fused
// values to w when w is.
template <class Values, class Fma>
inline __attribute__((always_inline)) void fuse_rows(const Values& v, const float* g, int64_t r_begin, int64_t r_end,
                                                     int64_t row_len, float* w, float* scales, Fma fma) {
    for (int64_t r0 = r_begin; r0 < r_end; r0 += kChains) {
        // The last group may hold fewer than eight rows: 20 rows give groups of 8, 8 and 4. The
        // sums start from zero in each group.
        const int n = int(std::min<int64_t>(kChains, r_end - r0));
        float acc[kChains] = {};
        for (int64_t k = 0; k < row_len; ++k) {
            for (int j = 0; j < n; ++j) {
                const float x = v((r0 + j) * row_len + k);
                acc[j] = fma(x, x, acc[j]);
            }
        }
        for (int j = 0; j < n; ++j) {
            const int64_t r = r0 + j;
            // For a row (3, 4) with gain 10 the sum is 25, the length 5 and the scale 2, which
            // gives (6, 8). The small constant matters for a row of zeros: the scale stays finite
            // for ordinary gains and the fused values are 0, where a plain division would lead to
            // NaN.
            const float scale = g[r] / (std::sqrt(acc[j]) + 1e-12f);
            if (scales) scales[r] = scale;
            if (w)
                for (int64_t k = 0; k < row_len; ++k) w[r * row_len + k] = scale * v(r * row_len + k);
        }
    }
}

// For CPUs without the instruction. std::fma rounds once, as the instruction does, so both paths
// produce the same sums and differ only in speed.
struct FmaCall {
    float operator()(float a, float b, float c) const { return std::fma(a, b, c); }
};

// Expanded inside an FMA-enabled function, the builtin is the instruction.
struct FmaInsn {
    float operator()(float a, float b, float c) const { return __builtin_fmaf(a, b, c); }
};

// Exists to give the loop an AVX2 target. fuse_rows has to be inlined here, since a separate copy
// would be compiled for the baseline CPU and the builtin would turn into a library call.
template <class Values>
AVX2_TARGET void fuse_rows_fma(const Values& v, const float* g, int64_t r_begin, int64_t r_end, int64_t row_len,
                               float* w, float* scales) {
    fuse_rows(v, g, r_begin, r_end, row_len, w, scales, FmaInsn{});
}

// Large tensors are fused on the engine's threads, groups of rows each (the
// first touch of w's fresh pages included).
template <class Values>
void fuse_rows_any(const Values& v, const float* g, int64_t rows, int64_t row_len, float* w, float* scales = nullptr) {
    const bool fma = avx2_kernels_supported();
    const int64_t groups = (rows + kChains - 1) / kChains;
    // The limit is 1048576 values: a 7-tap convolution of 512 by 512 channels has 1835008 and is
    // spread over threads, one of 256 by 256 has 458752 and stays on the calling thread, where
    // starting a team would not pay.
    const bool wide = rows * row_len >= (int64_t(1) << 20);
    const int threads = wide ? backend_threads() : 1;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (wide)
    for (int64_t grp = 0; grp < groups; ++grp) {
        // A group is exactly one batch of fuse_rows and writes only its own rows and scales, so
        // the threads need no lock and the result does not depend on their number or order. The
        // minimum cuts the last group to the rows that exist.
        const int64_t r0 = grp * kChains, r1 = std::min(rows, r0 + kChains);
        if (fma) {
            fuse_rows_fma(v, g, r0, r1, row_len, w, scales);
        } else {
            fuse_rows(v, g, r0, r1, row_len, w, scales, FmaCall{});
        }
    }
}

// Uploads F32 values into an F32 or F16 destination of the same size.
void upload(ggml_tensor* dst, const std::vector<float>& v, const char* name) {
    // The sizes are compared before any write, because the copy below takes its byte count from
    // the vector and not from the tensor.
    if (ggml_nelements(dst) != int64_t(v.size())) {
        std::fprintf(stderr, "[VAE] FATAL: '%s' has %zu values for a tensor of %lld\n", name, v.size(),
                     (long long)ggml_nelements(dst));
        die();
    }
    if (dst->type == GGML_TYPE_F16) {
        // ggml_backend_tensor_set copies bytes as they are, so half-precision tensors need their
        // values converted first. The byte count then follows the two-byte type.
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), int64_t(v.size()));
        ggml_backend_tensor_set(dst, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(dst, v.data(), 0, v.size() * sizeof(float));
    }
}

// The snake's parameters as the graphs use them: alpha = exp(a), 1 / exp(b).
std::vector<float> snake_alpha(const GGUFModel& gf, const std::string& name, int64_t count) {
    std::vector<float> a = read_bf16(gf, name + ".alpha", count);
    // The file holds logarithms, so the parameter comes out positive whatever the stored sign: a
    // stored 0 becomes 1.
    for (float& x : a) x = std::exp(x);
    return a;
}

std::vector<float> snake_inv_beta(const GGUFModel& gf, const std::string& name, int64_t count) {
    std::vector<float> b = read_bf16(gf, name + ".beta", count);
    // The inverse is taken once at load time, so that the snake multiplies per sample instead of
    // dividing. A stored 0 gives 1, and a larger stored value gives a weaker periodic term.
    for (float& x : b) x = 1.0f / std::exp(x);
    return b;
}

// ---- tensors of the modules ---------------------------------------------

VAESnake new_snake(ggml_context* c, int64_t ch) {
    // The shape [1, ch] broadcasts over time on the encoder's activations [T, ch]. The decoder
    // keeps channels first and turns the same tensors with per_channel.
    return {ggml_new_tensor_2d(c, GGML_TYPE_F32, 1, ch), ggml_new_tensor_2d(c, GGML_TYPE_F32, 1, ch)};
}

ggml_tensor* new_conv(ggml_context* c, int64_t k, int64_t in, int64_t out) {
    // The encoder's weights keep the file's own order of taps, inputs and outputs, so load_conv
    // can upload the fused values without rearranging them.
    return ggml_new_tensor_3d(c, GGML_TYPE_F16, k, in, out);
}

ggml_tensor* new_bias(ggml_context* c, int64_t ch) {
    return ggml_new_tensor_1d(c, GGML_TYPE_F32, ch);
}

// The decoder's convolutions run on time-major activations [ch, T]: their
// weights are F32 matrices [K * in, out] with the input channel fastest, so
// that every tap of a column sits next to the others (see dec_conv).
ggml_tensor* new_dec_conv(ggml_context* c, int64_t k, int64_t in, int64_t out) {
    return ggml_new_tensor_2d(c, GGML_TYPE_F32, k * in, out);
}

// Creates the encoder's tensors without data. They get memory when the whole weight context is
// allocated, and values from load_res_unit after that.
void new_res_unit(ggml_context* c, VAEResUnit* u, int64_t ch, int32_t dilation) {
    u->snake1 = new_snake(c, ch);
    u->conv1_w = new_conv(c, 7, ch, ch);
    u->conv1_b = new_bias(c, ch);
    u->snake2 = new_snake(c, ch);
    u->conv2_w = new_conv(c, 1, ch, ch);
    u->conv2_b = new_bias(c, ch);
    u->dilation = dilation;
}

void load_snake(const VAESnake& s, const GGUFModel& gf, const std::string& name) {
    vae_load_snake(s.alpha, gf, name.c_str());
    vae_load_snake_inv(s.inv_beta, gf, name.c_str());
}

void load_conv(ggml_tensor* w, ggml_tensor* b, const GGUFModel& gf, const std::string& name) {
    vae_fuse_wn(w, gf, name.c_str());
    if (b) vae_load_bias(b, gf, name.c_str());
}

// A weight-normalised convolution's direction; its rows are the slices of
// the outermost dimension.
const GGUFTensor* wn_direction(const GGUFModel& gf, const std::string& name, int64_t* rows, int64_t* row_len) {
    // For an ordinary convolution [K, in, out] the rows are output channels: {7, 64, 2048} gives
    // 2048 rows of 448. The upsampling weights are stored as [K, out, in], so there a row belongs
    // to an input channel.
    const std::string vname = name + ".weight_v";
    const GGUFTensor* tv = gf_tensor(gf, vname.c_str());
    if (!tv) {
        std::fprintf(stderr, "[VAE] FATAL: tensor '%s' not found\n", vname.c_str());
        die();
    }
    *rows = tv->ne[2] * tv->ne[3];
    *row_len = tv->ne[0] * tv->ne[1];
    // The count comes from the tensor itself, so what this call really tests is the type.
    return bf16_tensor(gf, vname, *rows * *row_len);
}

void fuse_direction(const GGUFModel& gf, const std::string& name, const GGUFTensor* tv, int64_t rows, int64_t row_len,
                    float* w, float* scales = nullptr) {
    // There has to be one gain per row; any other count ends the process. The direction is read
    // straight from the mapping, so the file must still be open.
    const std::vector<float> g = read_bf16(gf, name + ".weight_g", rows);
    fuse_rows_any(BF16Values{static_cast<const uint8_t*>(gf_tensor_data(gf, *tv))}, g.data(), rows, row_len, w, scales);
}

// The weight-normalised values of a convolution, in the file's order: `rows`
// slices of the outermost dimension, `row_len` values each.
std::vector<float> fused_wn(const GGUFModel& gf, const std::string& name, int64_t* rows, int64_t* row_len) {
    const GGUFTensor* tv = wn_direction(gf, name, rows, row_len);
    std::vector<float> w(size_t(*rows * *row_len));
    fuse_direction(gf, name, tv, *rows, *row_len, w.data());
    return w;
}

// Floats left uninitialised (the fusion's threads touch the fresh pages
// first), grown as needed and reused from layer to layer.
struct FloatBuffer {
    std::unique_ptr<float[]> data;
    size_t size = 0;
    float* reserve(size_t n) {
        if (n > size) {
            // The old array is released before the larger one is requested, so the two never take
            // up memory together. The contents are not carried over, and a pointer from an earlier
            // call is dead after growth.
            data.reset();
            data.reset(new float[n]);
            size = n;
        }
        return data.get();
    }
};

float* fused_wn(const GGUFModel& gf, const std::string& name, int64_t* rows, int64_t* row_len, FloatBuffer* w) {
    const GGUFTensor* tv = wn_direction(gf, name, rows, row_len);
    // The result belongs to the buffer and holds until the next fusion into it, so a layer's
    // weights have to be consumed before the next layer is loaded.
    float* out = w->reserve(size_t(*rows * *row_len));
    fuse_direction(gf, name, tv, *rows, *row_len, out);
    return out;
}

// A fused convolution weight [K, in, out] rearranged to [K * in, out]:
// element k * in + i of row o is the file's tap k of input channel i.
void load_dec_conv(ggml_tensor* w, ggml_tensor* b, const GGUFModel& gf, const std::string& name, int64_t K) {
    int64_t rows = 0, row_len = 0;
    const std::vector<float> fused = fused_wn(gf, name, &rows, &row_len);
    // K must be the kernel size the file was checked for, otherwise the input width comes out
    // wrong.
    const int64_t in = row_len / K;
    std::vector<float> out(fused.size());
    // The transposition runs within one output channel's row. With K = 7 and 64 inputs, tap 2 of
    // channel 5 moves from 5 * 7 + 2 = 37 to 2 * 64 + 5 = 133.
    for (int64_t o = 0; o < rows; ++o) vae_transpose_rows(fused.data() + o * row_len, in, K, out.data() + o * row_len);
    upload(w, out, name.c_str());
    if (b) vae_load_bias(b, gf, name.c_str());
}

void load_res_unit(const VAEResUnit& u, const GGUFModel& gf, const std::string& p) {
    load_snake(u.snake1, gf, p + ".snake1");
    load_conv(u.conv1_w, u.conv1_b, gf, p + ".conv1");
    load_snake(u.snake2, gf, p + ".snake2");
    load_conv(u.conv2_w, u.conv2_b, gf, p + ".conv2");
}

// ---- the CPU path -----------------------------------------------------------

// Latent frames of the tile the host decodes: the CPU networks lay out their
// weights for the kernels oneDNN picks at that length.
constexpr int64_t kTypicalTile = 256;

// With BF16 kernels, the convolutions of the first three blocks of each
// network take BF16 inputs and the rest single precision: rounding the inputs
// of the last two blocks as well takes the output past the tolerance of the
// double-precision reference (about 1e-2 of its range against 5e-3 allowed),
// the first three alone cost about 2.6e-3 (single precision: 1.2e-3).
constexpr int kBf16Blocks = 3;

// Fused weights of the CPU loaders, one buffer reused from layer to layer: the
// largest layer's weights are hundreds of megabytes, and fresh pages for
// every layer cost more than filling them.
struct CpuLoad {
    // The network is only borrowed, the module owns it. The file must stay open while layers are
    // being added.
    VAECpuNet* net;
    const GGUFModel& gf;
    FloatBuffer w;
};

bool cpu_conv(CpuLoad& ld, const std::string& name, int32_t out, int32_t kernel, int32_t stride, int32_t padding,
              int32_t dilation, bool bias) {
    int64_t rows = 0, row_len = 0;
    const float* w = fused_wn(ld.gf, name, &rows, &row_len, &ld.w);
    const std::vector<float> b = bias ? read_bf16(ld.gf, name + ".bias", out) : std::vector<float>();
    // The input width is not passed, so the layers have to be added in the order in which data
    // flows through them. The decoder's last convolution is the one that comes with a null bias.
    return vae_cpu_add_conv(ld.net, w, bias ? b.data() : nullptr, out, kernel, stride, padding, dilation);
}

void cpu_snake(CpuLoad& ld, const std::string& name, int64_t ch) {
    // The two vectors are temporaries that end with this statement, so the pointers are valid only
    // during the call.
    vae_cpu_add_snake(ld.net, snake_alpha(ld.gf, name, ch).data(), snake_inv_beta(ld.gf, name, ch).data());
}

bool cpu_res_unit(CpuLoad& ld, const std::string& p, int32_t ch, int32_t dilation) {
    // Begin and end enclose the layers whose result is added to the unit's input. The padding of 3
    // * dilation keeps the length, which the sum needs: at dilation 9 the kernel spans 55 steps
    // and 27 zeros at each end make up for it.
    vae_cpu_begin_residual(ld.net);
    cpu_snake(ld, p + ".snake1", ch);
    bool ok = cpu_conv(ld, p + ".conv1", ch, 7, 1, 3 * dilation, dilation, true);
    cpu_snake(ld, p + ".snake2", ch);
    ok = ok && cpu_conv(ld, p + ".conv2", ch, 1, 1, 0, 1, true);
    // The end call stands first in the expression, so the residual is closed even when a
    // convolution failed.
    return vae_cpu_end_residual(ld.net) && ok;
}

// The decoder's layers, in the order of the ggml graph, into m->cpu.
bool load_dec_cpu(VAEGGML* m, const GGUFModel& gf, const VAEWidths& wd) {
    VAECpuNet* net = vae_cpu_new(m->kernels, VAE_LATENT_CHANNELS, kTypicalTile, backend_threads(), "[VAE]");
    // Stored before the layers are added, so the module holds the network from the start. The
    // block widths, strides and dilations in m must already be filled in, because the layers below
    // are built from them.
    m->cpu = net;
    CpuLoad ld{net, gf, {}};
    bool ok = cpu_conv(ld, "decoder.conv1", wd.stem, 7, 1, 3, 1, true);
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        const VAEDecBlock& k = m->blocks[b];
        const std::string p = block_name("decoder", b);
        // Set before the layers of each block: true for blocks 0 to 2, false for 3 and 4. The
        // closing snake and convolution come after the call for block 4, with the setting at
        // false.
        vae_cpu_allow_bf16(net, b < kBf16Blocks);
        cpu_snake(ld, p + ".snake1", k.in_ch);
        // Only the scales here: the layer fuses them into its own layout.
        int64_t rows = 0, row_len = 0;
        // The rows here are input channels, k.in_ch of them, so there is one scale per input
        // channel.
        const GGUFTensor* tv = wn_direction(gf, p + ".conv_t1", &rows, &row_len);
        std::vector<float> scales(static_cast<size_t>(rows));
        fuse_direction(gf, p + ".conv_t1", tv, rows, row_len, nullptr, scales.data());
        const std::vector<float> bias = read_bf16(gf, p + ".conv_t1.bias", k.out_ch);
        // The direction goes in as raw BF16 from the mapping, together with the scales. The
        // padding is half the stride, which makes the output exactly stride times the input: at
        // stride 10 and kernel 20, (T - 1) * 10 + 20 - 2 * 5 = 10 * T.
        ok = ok && vae_cpu_add_upsample(net, static_cast<const uint8_t*>(gf_tensor_data(gf, *tv)), scales.data(),
                                        bias.data(), k.out_ch, k.stride, (k.kernel - k.stride) / 2);
        for (int r = 0; r < VAE_RES_UNITS; ++r)
            ok = ok && cpu_res_unit(ld, unit_name(p, r), k.out_ch, k.res[r].dilation);
    }
    cpu_snake(ld, "decoder.snake1", m->blocks[VAE_BLOCKS - 1].out_ch);
    return ok && cpu_conv(ld, "decoder.conv2", 2, 7, 1, 3, 1, false);
}

bool load_enc_cpu(VAEEncoder* m, const GGUFModel& gf, const VAEWidths& wd) {
    VAECpuNet* net = vae_cpu_new(m->kernels, 2, kTypicalTile * VAE_HOP, backend_threads(), "[VAE-Enc]");
    m->cpu = net;
    CpuLoad ld{net, gf, {}};
    bool ok = cpu_conv(ld, "encoder.conv1", wd.stem, 7, 1, 3, 1, true);
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        const VAEEncBlock& k = m->blocks[b];
        const std::string p = block_name("encoder", b);
        vae_cpu_allow_bf16(net, b < kBf16Blocks);
        // The encoder runs a block's residual units before it changes the rate, so they have the
        // block's input width; in the decoder they follow the upsampling and have its output
        // width.
        for (int r = 0; r < VAE_RES_UNITS; ++r)
            ok = ok && cpu_res_unit(ld, unit_name(p, r), k.in_ch, k.res[r].dilation);
        cpu_snake(ld, p + ".snake1", k.in_ch);
        ok = ok && cpu_conv(ld, p + ".conv1", k.out_ch, k.kernel, k.stride, k.padding, 1, true);
    }
    cpu_snake(ld, "encoder.snake1", m->blocks[VAE_BLOCKS - 1].out_ch);
    // The output has twice the latent channels. The first half are the means, the half that
    // vae_enc_read_means copies out.
    return ok && cpu_conv(ld, "encoder.conv2", 2 * VAE_LATENT_CHANNELS, 3, 1, 1, 1, true);
}

// The module's kernels for the request; a BF16 request the CPU cannot run says so.
VAEKernels pick_kernels(const char* tag, VAEKernels wanted, bool has_gpu) {
    const VAEKernels k = vae_kernels_resolve(wanted, has_gpu);
    // The warning is for a caller who asked for BF16 by name. When another setting resolves to
    // different kernels, that is silent, and the log line of the loaded network shows the choice.
    if (wanted == VAEKernels::bf16 && k != VAEKernels::bf16) {
        std::fprintf(stderr, "%s WARNING: this CPU has no BF16 kernels, single precision instead\n", tag);
    }
    return k;
}

void log_cpu_net(const char* tag, const BackendPair& be, const VAECpuNet* net, VAEKernels k) {
    std::fprintf(stderr, "%s Backend: %s, Weight buffer: %.1f MB\n", tag, ggml_backend_name(be.cpu),
                 double(float(vae_cpu_weight_bytes(net)) / 1048576.0f));
    std::fprintf(stderr, "%s Convolutions: %s, %s (%s), %d threads\n", tag, vae_kernels_name(k), vae_cpu_isa_name(),
                 vae_cpu_kernel_info(net), backend_threads());
}

// ---- graphs -------------------------------------------------------------

ggml_tensor* snake(ggml_context* ctx, ggml_tensor* x, const VAESnake& s) {
    // The encoder's form, for activations [T, ch]. The squared sine and the positive factor make
    // the added term zero or more, so the result is never below x.
    ggml_tensor* t = ggml_sqr(ctx, ggml_sin(ctx, ggml_mul(ctx, x, s.alpha)));
    return ggml_add(ctx, x, ggml_mul(ctx, t, s.inv_beta));
}

ggml_tensor* res_unit(ggml_context* ctx, ggml_tensor* x, const VAEResUnit& u) {
    // The padding grows with the dilation so that y keeps the length of x; the sum at the end
    // needs equal shapes.
    ggml_tensor* y = vae_conv1d(ctx, u.conv1_w, u.conv1_b, snake(ctx, x, u.snake1), 1, 3 * u.dilation, u.dilation);
    y = vae_conv1d(ctx, u.conv2_w, u.conv2_b, snake(ctx, y, u.snake2), 1, 0, 1);
    return ggml_add(ctx, x, y);
}

// Time-major forms for the decoder: activations [ch, T] (channels of a step
// together), so that a convolution is one matrix product over a strided view.
ggml_tensor* per_channel(ggml_context* ctx, ggml_tensor* p) {
    // Turns [1, ch] or [ch] into [ch, 1], the shape that broadcasts over the steps of time-major
    // activations.
    return ggml_reshape_2d(ctx, p, ggml_nelements(p), 1);
}

// The snake of time-major x [ch, T] in one pass over memory, for the CPU:
// the same float operations in the same order as the five-operation form.
void snake_rows(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* alpha, const ggml_tensor* inv_beta, int ith,
                int nth, void*) {
    const int64_t C = x->ne[0], T = x->ne[1];
    // The data pointers are read directly, which works only when the tensors lie in host memory.
    // That is why the fused form is limited to CPU backends.
    const float* a = static_cast<const float*>(alpha->data);
    const float* ib = static_cast<const float*>(inv_beta->data);
    // The bounds are computed the same way for neighbouring threads, so the steps are covered once
    // without gaps: 10 steps over 4 threads split at 0, 2, 5, 7 and 10.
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
    // snake_rows handles packed floats in at most two dimensions. Any other layout, and any run
    // with a GPU, takes the ordinary operations below.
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
    // With T = 100, K = 7, d = 3 and pad = 9 this is 100 + 18 - 18 = 100, so a padding of d * (K -
    // 1) / 2 keeps the length.
    const int64_t T_out = x->ne[1] + 2 * pad - d * (K - 1);
    ggml_tensor* y;
    // A single tap needs neither window nor padding, so pad is not looked at here; the one caller
    // with K = 1 passes 0.
    if (K == 1) {
        y = ggml_mul_mat(ctx, w, x);
    } else if (d == 1) {
        ggml_tensor* xp = ggml_pad_ext(ctx, x, 0, 0, int(pad), int(pad), 0, 0, 0, 0);
        // The columns of this view overlap: each is K steps long but starts one step after the one
        // before, so column 0 covers steps 0 to 6 and column 1 steps 1 to 7. The product reads the
        // padded input in place, without a copy of every window.
        y = ggml_mul_mat(ctx, w, ggml_view_2d(ctx, xp, K * in, T_out, xp->nb[1], 0));
    } else {
        const int64_t len = x->ne[1] + 2 * pad;
        // The phases need equal lengths, so zeros are added at the end up to a multiple of d. With
        // T = 10, K = 7, d = 3 and pad = 9, len is 28, extra is 2 and each phase has 10 steps.
        const int64_t extra = (d - len % d) % d;
        const int64_t U = (len + extra) / d;  // steps per phase
        ggml_tensor* xp = ggml_pad_ext(ctx, x, 0, 0, int(pad), int(pad + extra), 0, 0, 0, 0);
        ggml_tensor* ph =
            ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, xp, in, d, U), 0, 2, 1, 3));  // [in, U, d]
        // Step t lies in phase t mod d at position t / d. The copy made above is needed because
        // the view counts on the steps of one phase lying next to each other in memory.
        ggml_tensor* cols = ggml_view_3d(ctx, ph, K * in, U - (K - 1), d, ph->nb[1], ph->nb[2], 0);
        ggml_tensor* yp = ggml_mul_mat(ctx, w, cols);            // [out, U - K + 1, d]
        // Swapping the axes puts column u of phase p at index u * d + p, which is its time step,
        // so the phases are interleaved again. The copy makes the flattening that follows
        // possible.
        yp = ggml_cont(ctx, ggml_permute(ctx, yp, 0, 2, 1, 3));  // [out, d, U - K + 1]
        yp = ggml_reshape_2d(ctx, yp, yp->ne[0], yp->ne[1] * yp->ne[2]);
        // The extra zeros produce as many surplus columns at the end: in the example above, 3
        // phases of 4 columns make 12, of which the first 10 are kept.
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

void free_graph(VAEGraphCache& g, ggml_backend_sched_t sched) {
    // The scheduler is reset while the graph's tensors still exist, since its allocation refers to
    // them. The metadata memory and the staging vector are kept for the next graph. Calling this
    // on an empty cache is harmless.
    if (sched) ggml_backend_sched_reset(sched);
    if (g.ctx) ggml_free(g.ctx);
    g.ctx = nullptr;
    g.graph = nullptr;
    g.input = nullptr;
    g.output = nullptr;
    g.length = 0;
}

struct GraphEnds {
    ggml_tensor* input;
    ggml_tensor* output;
};

// Builds and allocates the graph for `len` unless it is the cached one.
template <class Build>
bool ensure_graph(VAEGraphCache& g, ggml_backend_sched_t sched, const char* tag, const char* len_name, int32_t len,
                  Build build) {
    // Windows of equal length share one graph. With 600 frames, chunk 256 and overlap 64, the
    // windows have 192, 256, 256, 256 and 152 frames, so five tiles need three builds.
    if (g.length == len && g.graph) return true;
    free_graph(g, sched);
    const size_t bytes = ggml_graph_overhead_custom(VAE_GRAPH_NODES, false) + 1024 * ggml_tensor_overhead();
    try {
        g.mem.resize(bytes);
    } catch (const std::bad_alloc&) {
        // A failed allocation is turned into an empty vector, so that it ends in the same error
        // message as a failed context. ggml_init is skipped then, because with a null buffer it
        // would allocate memory of its own.
        g.mem.clear();
    }
    // The last field keeps tensor data out of the context: it holds metadata only, and the
    // scheduler supplies the memory for the activations.
    ggml_init_params ip{bytes, g.mem.empty() ? nullptr : g.mem.data(), true};
    g.ctx = g.mem.empty() ? nullptr : ggml_init(ip);
    if (!g.ctx) {
        std::fprintf(stderr, "%s FATAL: OOM allocating graph context (%zu bytes) for T=%d\n", tag, bytes, len);
        return false;
    }
    GraphEnds ends = build(g.ctx);
    // The marks have to be set before allocation. Without them the allocator could give the memory
    // of the input or the output to another node, and the result would be overwritten before it is
    // read.
    ggml_set_input(ends.input);
    ggml_set_output(ends.output);
    g.graph = ggml_new_graph_custom(g.ctx, VAE_GRAPH_NODES, false);
    ggml_build_forward_expand(g.graph, ends.output);
    if (!ggml_backend_sched_alloc_graph(sched, g.graph)) {
        std::fprintf(stderr, "%s FATAL: graph alloc failed for T=%d\n", tag, len);
        free_graph(g, sched);
        return false;
    }
    // The cache is filled in only after the allocation succeeded. After a failure the length is 0
    // and the next call builds again.
    g.input = ends.input;
    g.output = ends.output;
    g.length = len;
    std::fprintf(stderr, "%s Graph: %d nodes, %s=%d\n", tag, ggml_graph_n_nodes(g.graph), len_name, len);
    return true;
}

// Uploads the staging vector and runs the cached graph. A failed run leaves
// the output undefined, so the cache is dropped and the call fails.
bool run_graph(VAEGraphCache& g, ggml_backend_sched_t sched, const char* tag) {
    // Relies on ensure_graph having succeeded for this length and on the staging vector holding
    // exactly the input's number of values, since its size decides how many bytes are written.
    ggml_backend_tensor_set(g.input, g.staging.data(), 0, g.staging.size() * sizeof(float));
    const ggml_status st = ggml_backend_sched_graph_compute(sched, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s ERROR: graph compute failed for T=%d (%s)\n", tag, g.length,
                     ggml_status_to_string(st));
        free_graph(g, sched);
        return false;
    }
    return true;
}

// Length of a convolution's output, or 0 when the input is too short for it.
int64_t conv_out_len(int64_t in, int64_t kernel, int64_t stride, int64_t padding) {
    const int64_t span = in + 2 * padding - kernel;
    // The negative case needs its own test because integer division rounds towards zero: 9 samples
    // with kernel 20, stride 10 and padding 5 give a span of -1, and -1 / 10 + 1 would claim one
    // output step.
    return span < 0 ? 0 : span / stride + 1;
}

// ---- decode driver ----------------------------------------------------------

int32_t dec_compute(void* d, const float* latents, int32_t frames, int32_t first) {
    return vae_ggml_compute(static_cast<VAEGGML*>(d), latents, frames, first);
}

void dec_read(void* d, int32_t channel, int32_t offset, int32_t count, float* dst) {
    vae_ggml_read(static_cast<const VAEGGML*>(d), channel, offset, count, dst);
}

}  // namespace

// Decodes T latent frames into work and returns the samples per channel, or -1 on failure or when
// progress answers true. On success the first channel fills work from the start and the second
// follows directly after it. While tiles are gathered the second channel sits at max_out, so work
// needs room for 2 * max_out floats. With more frames than chunk, chunk has to be greater than 2 *
// overlap, or the stride is not positive.
int32_t vae_decode_tiles(const VAEDecodeOps& ops, void* dec, const float* latents, int32_t T, int32_t chunk,
                         int32_t overlap, float* work, int32_t max_out, bool (*progress)(void*), void* progress_data) {
    // A short input is decoded as one window with nothing to trim. Its length is known at once, so
    // both channels go straight to their final places, and progress is not asked.
    if (T <= chunk) {
        const int32_t n = ops.compute(dec, latents, T, 0);
        if (n < 0) return -1;
        if (n > max_out) {
            std::fprintf(stderr, "[VAE] FATAL: tiled output exceeds max_T_audio\n");
            return -1;
        }
        ops.read(dec, 0, 0, n, work);
        ops.read(dec, 1, 0, n, work + n);
        std::fprintf(stderr, "[VAE] Decoded: T_latent=%d -> T_audio=%d (%.2fs @ 48kHz)\n", T, n,
                     double(float(n) / 48000.0f));
        return n;
    }
    const int32_t stride = chunk - 2 * overlap;
    // The cores lie side by side without overlap and the count is rounded up: 600 frames at stride
    // 128 make 5 tiles, the last with a core of 88 frames.
    const int32_t tiles = (T + stride - 1) / stride;
    std::fprintf(stderr, "[VAE] Tiled decode: %d tiles (chunk=%d, overlap=%d, stride=%d)\n", tiles, chunk, overlap,
                 stride);
    float factor = 0.0f;
    int32_t produced = 0;
    for (int32_t j = 0; j < tiles; ++j) {
        if (progress && progress(progress_data)) {
            std::fprintf(stderr, "[VAE] Cancelled at tile %d/%d\n", j, tiles);
            return -1;
        }
        const int32_t core_start = j * stride;
        const int32_t core_end = std::min(core_start + stride, T);
        // The window adds up to overlap frames of context on both sides of the core, so that the
        // edge effects of the convolutions fall into samples that are cut off. At the ends of the
        // song it is clipped: tile 0 decodes frames 0 to 192, tile 1 frames 64 to 320.
        const int32_t win_start = std::max(core_start - overlap, 0);
        const int32_t win_end = std::min(core_end + overlap, T);
        const int32_t n = ops.compute(dec, latents, win_end - win_start, win_start);
        if (n < 0) {
            std::fprintf(stderr, "[VAE] FATAL: tile %d decode failed\n", j);
            return -1;
        }
        if (j == 0) {
            // The samples per frame are measured on the first tile and used for all later ones, so
            // the driver does not depend on the decoder's own factor.
            factor = float(n) / float(win_end - win_start);
            std::fprintf(stderr, "[VAE] Upsample factor: %.2f (expected ~1920)\n", double(factor));
        }
        const int32_t front = int32_t(std::lround(factor * float(core_start - win_start)));
        const int32_t back = std::max(int32_t(std::lround(factor * float(win_end - core_end))), 0);
        // Tile 1 of the example yields 256 * 1920 = 491520 samples. 64 frames, or 122880 samples,
        // go at each side, and the 245760 kept are its core of 128 frames. The first tile has no
        // front and the last no back to cut.
        const int32_t keep = n - front - back;
        if (keep < 1) continue;
        // Tested before the reads, so neither channel can run past its half of work.
        if (produced + keep > max_out) {
            std::fprintf(stderr, "[VAE] FATAL: tiled output exceeds max_T_audio\n");
            return -1;
        }
        ops.read(dec, 0, front, keep, work + produced);
        ops.read(dec, 1, front, keep, work + max_out + produced);
        produced += keep;
    }
    // Closes the gap between the channels, so the layout matches that of a short input. memmove is
    // needed because the ranges can overlap: with max_out 1000 and 600 samples, 1000 to 1600 moves
    // to 600 to 1200.
    std::memmove(work + produced, work + max_out, size_t(produced) * sizeof(float));
    std::fprintf(stderr, "[VAE] Tiled decode done: %d tiles -> T_audio=%d (%.2fs @ 48kHz)\n", tiles, produced,
                 double(float(produced) / 48000.0f));
    return produced;
}

namespace {

// ---- store --------------------------------------------------------------

void* dec_store_load(const ModelKey& key, uint64_t* bytes) {
    // The size reported comes from whichever holder has the weights, the CPU network or the ggml
    // buffer. The store keeps the module as an untyped pointer, so dec_store_free has to cast back
    // to this same type.
    VAEGGML* m = vae_ggml_load(key.path.c_str());
    *bytes = !m ? 0 : m->cpu ? vae_cpu_weight_bytes(m->cpu) : ggml_backend_buffer_get_size(m->buffer);
    return m;
}

void dec_store_free(void* m) {
    vae_ggml_free(static_cast<VAEGGML*>(m));
}

void* enc_store_load(const ModelKey& key, uint64_t* bytes) {
    VAEEncoder* m = vae_enc_load(key.path.c_str());
    *bytes = !m ? 0 : m->cpu ? vae_cpu_weight_bytes(m->cpu) : ggml_backend_buffer_get_size(m->buffer);
    return m;
}

void enc_store_free(void* m) {
    vae_enc_free(static_cast<VAEEncoder*>(m));
}

}  // namespace

// ---- weights ----------------------------------------------------------------

void vae_wn_fuse(const float* v, const float* g, int64_t rows, int64_t row_len, float* w) {
    // Goes through the same loop as the weights read from a file, so equal values give equal
    // results.
    fuse_rows_any(F32Values{v}, g, rows, row_len, w);
}

void vae_transpose_rows(const float* w, int64_t rows, int64_t row_len, float* out) {
    // Two rows of three, a b c and d e f, become a d b e c f. The output must not share memory
    // with the input, as values are written before their places have been read.
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t k = 0; k < row_len; ++k) out[k * rows + r] = w[r * row_len + k];
    }
}

void vae_fuse_wn(ggml_tensor* dst, const GGUFModel& model, const char* name, bool transpose) {
    int64_t rows = 0, row_len = 0;
    std::vector<float> w = fused_wn(model, name, &rows, &row_len);
    // Used for the upsampling weights. The fused rows are input channels with the taps of every
    // output channel behind one another; after the transposition the input channel is fastest, as
    // the matrix product in the decoder's graph needs it.
    if (transpose) {
        std::vector<float> t(w.size());
        vae_transpose_rows(w.data(), rows, row_len, t.data());
        w.swap(t);
    }
    upload(dst, w, name);
}

void vae_load_bias(ggml_tensor* dst, const GGUFModel& model, const char* name) {
    const std::string n = std::string(name) + ".bias";
    // The destination's own size is the expected count, so a bias of another length ends the
    // process instead of being cut or padded.
    upload(dst, read_bf16(model, n, ggml_nelements(dst)), n.c_str());
}

void vae_load_snake(ggml_tensor* dst, const GGUFModel& model, const char* name) {
    upload(dst, snake_alpha(model, name, ggml_nelements(dst)), (std::string(name) + ".alpha").c_str());
}

void vae_load_snake_inv(ggml_tensor* dst, const GGUFModel& model, const char* name) {
    upload(dst, snake_inv_beta(model, name, ggml_nelements(dst)), (std::string(name) + ".beta").c_str());
}

// ---- file shapes ------------------------------------------------------------

bool vae_dec_read_widths(const GGUFModel& gf, VAEWidths* w) {
    const char* tag = "[VAE]";
    int64_t ne[GGML_MAX_DIMS];
    // The wildcard accepts whatever width the file has, and that width becomes the input width
    // demanded of the next layer. In this way one pass learns the widths and proves that the
    // layers fit together.
    if (!check_wn(gf, tag, "decoder.conv1", {7, VAE_LATENT_CHANNELS, -1}, ne)) return false;
    int64_t ch = ne[2];
    if (!check_tensor(gf, tag, "decoder.conv1.bias", {ch})) return false;
    w->stem = int32_t(ch);
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        const std::string p = block_name("decoder", b);
        const int64_t s = VAE_DEC_STRIDES[b];
        if (!check_snake(gf, tag, p + ".snake1", ch)) return false;
        if (!check_wn(gf, tag, p + ".conv_t1", {2 * s, -1, ch}, ne)) return false;
        // A transposed convolution stores its output channels in the second dimension and its
        // input channels in the third, so the new width is ne[1] here and ne[2] in the encoder.
        const int64_t out = ne[1];
        if (!check_tensor(gf, tag, p + ".conv_t1.bias", {out})) return false;
        for (int r = 0; r < VAE_RES_UNITS; ++r) {
            if (!check_res_unit(gf, tag, unit_name(p, r), out)) return false;
        }
        w->out_ch[b] = int32_t(out);
        ch = out;
    }
    return check_snake(gf, tag, "decoder.snake1", ch) && check_wn(gf, tag, "decoder.conv2", {7, ch, 2});
}

bool vae_enc_read_widths(const GGUFModel& gf, VAEWidths* w) {
    const char* tag = "[VAE-Enc]";
    int64_t ne[GGML_MAX_DIMS];
    if (!check_wn(gf, tag, "encoder.conv1", {7, 2, -1}, ne)) return false;
    int64_t ch = ne[2];
    if (!check_tensor(gf, tag, "encoder.conv1.bias", {ch})) return false;
    w->stem = int32_t(ch);
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        const std::string p = block_name("encoder", b);
        const int64_t s = VAE_ENC_STRIDES[b];
        for (int r = 0; r < VAE_RES_UNITS; ++r) {
            if (!check_res_unit(gf, tag, unit_name(p, r), ch)) return false;
        }
        if (!check_snake(gf, tag, p + ".snake1", ch)) return false;
        if (!check_wn(gf, tag, p + ".conv1", {2 * s, ch, -1}, ne)) return false;
        // The downsampling is an ordinary convolution, so its output width is the outermost
        // dimension, which is also the number of its gains.
        const int64_t out = ne[2];
        if (!check_tensor(gf, tag, p + ".conv1.bias", {out})) return false;
        w->out_ch[b] = int32_t(out);
        ch = out;
    }
    return check_snake(gf, tag, "encoder.snake1", ch) &&
           check_wn(gf, tag, "encoder.conv2", {3, ch, 2 * VAE_LATENT_CHANNELS}) &&
           check_tensor(gf, tag, "encoder.conv2.bias", {2 * VAE_LATENT_CHANNELS});
}

// ---- loaders ------------------------------------------------------------------

VAEGGML* vae_ggml_load(const char* path, VAEKernels kernels) {
    GGUFModel gf;
    VAEWidths wd;
    // The shapes are checked before any weight is read, because the weight functions compare only
    // types and counts. Failures in this loader end the process; it does not return null.
    if (!gf_load(&gf, path) || !vae_dec_read_widths(gf, &wd)) {
        std::fprintf(stderr, "[VAE] FATAL: cannot load %s\n", path);
        gf_close(&gf);
        die();
    }
    map_whole_file(gf);
    auto* m = new VAEGGML();
    int32_t ch = wd.stem;
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        VAEDecBlock& k = m->blocks[b];
        k.in_ch = ch;
        k.out_ch = wd.out_ch[b];
        k.stride = VAE_DEC_STRIDES[b];
        // The same rule the shape check applied to the file, so the kernel needs no lookup.
        k.kernel = 2 * k.stride;
        for (int r = 0; r < VAE_RES_UNITS; ++r) k.res[r].dilation = VAE_DILATIONS[r];
        ch = k.out_ch;
    }
    m->backend = backend_init("VAE");
    m->kernels = pick_kernels("[VAE]", kernels, m->backend.has_gpu);
    // On this path no ggml tensors, weight buffer or scheduler are made: the weights live in
    // m->cpu, and the compute, read and size functions branch on that pointer.
    if (m->kernels != VAEKernels::ggml) {
        if (!load_dec_cpu(m, gf, wd)) die();
        gf_close(&gf);
        log_cpu_net("[VAE]", m->backend, m->cpu, m->kernels);
        std::fprintf(stderr, "[VAE] Loaded: 5 blocks, upsample=1920x, F32 activations\n");
        return m;
    }
    wctx_init(&m->wctx, 200);
    ggml_context* c = m->wctx.ctx;
    m->conv1_w = new_dec_conv(c, 7, VAE_LATENT_CHANNELS, wd.stem);
    m->conv1_b = new_bias(c, wd.stem);
    for (VAEDecBlock& k : m->blocks) {
        k.snake = new_snake(c, k.in_ch);
        // One row per pair of output channel and tap. The product with a step of activations gives
        // all the values this step adds to the upsampled signal.
        k.conv_t_w = ggml_new_tensor_2d(c, GGML_TYPE_F16, k.in_ch, int64_t(k.out_ch) * k.kernel);
        k.conv_t_b = new_bias(c, k.out_ch);
        for (VAEResUnit& u : k.res) {
            u.snake1 = new_snake(c, k.out_ch);
            u.conv1_w = new_dec_conv(c, 7, k.out_ch, k.out_ch);
            u.conv1_b = new_bias(c, k.out_ch);
            u.snake2 = new_snake(c, k.out_ch);
            u.conv2_w = new_dec_conv(c, 1, k.out_ch, k.out_ch);
            u.conv2_b = new_bias(c, k.out_ch);
        }
    }
    m->snake = new_snake(c, ch);
    m->conv2_w = new_dec_conv(c, 7, ch, 2);

    m->sched = backend_sched_new(m->backend, VAE_GRAPH_NODES);
    // The tensors get their memory together here, so they have to be created before this point and
    // filled after it.
    if (!wctx_alloc(&m->wctx, m->backend.backend)) {
        std::fprintf(stderr, "[VAE] FATAL: failed to allocate weight buffer\n");
        die();
    }
    // A second reference to the context's buffer, kept for asking its size. The buffer is released
    // with the context and not through this pointer.
    m->buffer = m->wctx.buffer;
    std::fprintf(stderr, "[VAE] Backend: %s, Weight buffer: %.1f MB\n", ggml_backend_name(m->backend.backend),
                 double(float(ggml_backend_buffer_get_size(m->buffer)) / 1048576.0f));

    load_dec_conv(m->conv1_w, m->conv1_b, gf, "decoder.conv1", 7);
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        const VAEDecBlock& k = m->blocks[b];
        const std::string p = block_name("decoder", b);
        load_snake(k.snake, gf, p + ".snake1");
        vae_fuse_wn(k.conv_t_w, gf, (p + ".conv_t1").c_str(), true);
        vae_load_bias(k.conv_t_b, gf, (p + ".conv_t1").c_str());
        for (int r = 0; r < VAE_RES_UNITS; ++r) {
            const VAEResUnit& u = k.res[r];
            const std::string up = unit_name(p, r);
            load_snake(u.snake1, gf, up + ".snake1");
            load_dec_conv(u.conv1_w, u.conv1_b, gf, up + ".conv1", 7);
            load_snake(u.snake2, gf, up + ".snake2");
            load_dec_conv(u.conv2_w, u.conv2_b, gf, up + ".conv2", 1);
        }
    }
    load_snake(m->snake, gf, "decoder.snake1");
    load_dec_conv(m->conv2_w, nullptr, gf, "decoder.conv2", 7);
    // The file can be closed only now, since the loads above read from its mapping.
    gf_close(&gf);
    std::fprintf(stderr, "[VAE] Loaded: 5 blocks, upsample=1920x, F32 activations\n");
    return m;
}

void vae_ggml_free(VAEGGML* vae) {
    if (!vae) return;
    vae_cpu_free(vae->cpu);
    // The graph goes first, because freeing it resets the scheduler, which the next call releases.
    free_graph(vae->graph, vae->sched);
    release_module_resources(nullptr, &vae->wctx, &vae->sched, &vae->backend);
    delete vae;
}

VAEEncoder* vae_enc_load(const char* path, VAEKernels kernels) {
    GGUFModel gf;
    VAEWidths wd;
    if (!gf_load(&gf, path) || !vae_enc_read_widths(gf, &wd)) {
        std::fprintf(stderr, "[VAE-Enc] FATAL: cannot load %s\n", path);
        gf_close(&gf);
        die();
    }
    map_whole_file(gf);
    auto* m = new VAEEncoder();
    int32_t ch = wd.stem;
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        VAEEncBlock& k = m->blocks[b];
        k.in_ch = ch;
        k.out_ch = wd.out_ch[b];
        k.stride = VAE_ENC_STRIDES[b];
        k.kernel = 2 * k.stride;
        // With a kernel of twice the stride this divides the length exactly when it is a multiple
        // of the stride: at stride 10, 100 steps give (100 + 10 - 20) / 10 + 1 = 10.
        k.padding = (k.stride + 1) / 2;
        for (int r = 0; r < VAE_RES_UNITS; ++r) k.res[r].dilation = VAE_DILATIONS[r];
        ch = k.out_ch;
    }
    m->backend = backend_init("VAE-Enc");
    m->kernels = pick_kernels("[VAE-Enc]", kernels, m->backend.has_gpu);
    if (m->kernels != VAEKernels::ggml) {
        if (!load_enc_cpu(m, gf, wd)) die();
        gf_close(&gf);
        log_cpu_net("[VAE-Enc]", m->backend, m->cpu, m->kernels);
        std::fprintf(stderr, "[VAE-Enc] Loaded: 5 blocks, downsample=1920x, F32 activations\n");
        return m;
    }
    wctx_init(&m->wctx, 256);
    ggml_context* c = m->wctx.ctx;
    m->conv1_w = new_conv(c, 7, 2, wd.stem);
    m->conv1_b = new_bias(c, wd.stem);
    for (VAEEncBlock& k : m->blocks) {
        for (int r = 0; r < VAE_RES_UNITS; ++r) new_res_unit(c, &k.res[r], k.in_ch, VAE_DILATIONS[r]);
        k.snake = new_snake(c, k.in_ch);
        k.down_w = new_conv(c, k.kernel, k.in_ch, k.out_ch);
        k.down_b = new_bias(c, k.out_ch);
    }
    m->snake = new_snake(c, ch);
    m->conv2_w = new_conv(c, 3, ch, 2 * VAE_LATENT_CHANNELS);
    m->conv2_b = new_bias(c, 2 * VAE_LATENT_CHANNELS);

    m->sched = backend_sched_new(m->backend, VAE_GRAPH_NODES);
    if (!wctx_alloc(&m->wctx, m->backend.backend)) {
        std::fprintf(stderr, "[VAE-Enc] FATAL: failed to allocate weight buffer\n");
        die();
    }
    m->buffer = m->wctx.buffer;
    std::fprintf(stderr, "[VAE-Enc] Backend: %s, Weight buffer: %.1f MB\n", ggml_backend_name(m->backend.backend),
                 double(float(ggml_backend_buffer_get_size(m->buffer)) / 1048576.0f));

    // The tensors have the file's layout, so unlike the decoder's weights these are fused and
    // uploaded without a transposition.
    load_conv(m->conv1_w, m->conv1_b, gf, "encoder.conv1");
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        const VAEEncBlock& k = m->blocks[b];
        const std::string p = block_name("encoder", b);
        for (int r = 0; r < VAE_RES_UNITS; ++r) load_res_unit(k.res[r], gf, unit_name(p, r));
        load_snake(k.snake, gf, p + ".snake1");
        load_conv(k.down_w, k.down_b, gf, p + ".conv1");
    }
    load_snake(m->snake, gf, "encoder.snake1");
    load_conv(m->conv2_w, m->conv2_b, gf, "encoder.conv2");
    gf_close(&gf);
    std::fprintf(stderr, "[VAE-Enc] Loaded: 5 blocks, downsample=1920x, F32 activations\n");
    return m;
}

void vae_enc_free(VAEEncoder* enc) {
    if (!enc) return;
    vae_cpu_free(enc->cpu);
    free_graph(enc->graph, enc->sched);
    release_module_resources(nullptr, &enc->wctx, &enc->sched, &enc->backend);
    delete enc;
}

StoreLoader vae_dec_store_loader() {
    return StoreLoader{dec_store_load, dec_store_free};
}
StoreLoader vae_enc_store_loader() {
    return StoreLoader{enc_store_load, enc_store_free};
}

// ---- graphs -----------------------------------------------------------------

ggml_tensor* vae_conv1d(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x, int stride,
                        int padding, int dilation) {
    // A one-dimensional convolution run as a two-dimensional one of height 1. The weight becomes
    // [K, 1, in, out] and the input [T, 1, in, 1]; stride, padding and dilation apply to the first
    // axis, and the second gets neutral values. The result is [T', out].
    ggml_tensor* w4 = ggml_reshape_4d(ctx, weight, weight->ne[0], 1, weight->ne[1], weight->ne[2]);
    ggml_tensor* x4 = ggml_reshape_4d(ctx, x, x->ne[0], 1, x->ne[1], 1);
    ggml_tensor* y = ggml_conv_2d_direct(ctx, w4, x4, stride, 1, padding, 0, dilation, 1);
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[2]);
    if (bias) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    return y;
}

int32_t vae_ggml_compute(VAEGGML* vae, const float* latents, int32_t frames, int32_t first_frame) {
    // The upper limit on frames keeps frames * VAE_HOP, the number of samples, within 32 bits.
    if (!vae || !latents || frames < 1 || first_frame < 0 || frames > INT32_MAX / VAE_HOP) {
        std::fprintf(stderr, "[VAE] ERROR: nothing to decode (T=%d)\n", frames);
        return -1;
    }
    // first_frame counts frames in the caller's array, so a tile is decoded in place. The result
    // stays in the network, where vae_ggml_read finds it.
    if (vae->cpu) return int32_t(vae_cpu_run(vae->cpu, latents + size_t(first_frame) * VAE_LATENT_CHANNELS, frames));
    auto build = [vae, frames](ggml_context* ctx) {
        const bool fused = !vae->backend.has_gpu;
        // Frame-major latents are already time-major: [64, T].
        ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, VAE_LATENT_CHANNELS, frames);
        ggml_set_name(in, "vae_input");
        ggml_tensor* x = dec_conv(ctx, vae->conv1_w, vae->conv1_b, in, 7, 1, 3);
        for (const VAEDecBlock& k : vae->blocks) {
            // Each input step yields a column with k.kernel values per output channel.
            // ggml_col2im_1d then adds the columns into the signal, shifted by the stride; as the
            // kernel is twice the stride, neighbouring columns overlap and are summed.
            ggml_tensor* cols = ggml_mul_mat(ctx, k.conv_t_w, snake_tm(ctx, x, k.snake, fused));
            x = ggml_col2im_1d(ctx, cols, k.stride, k.out_ch, (k.kernel - k.stride) / 2);  // [T * s, out]
            x = ggml_add(ctx, x, ggml_reshape_2d(ctx, k.conv_t_b, 1, k.out_ch));
            // The upsampling leaves time as the fastest axis, while the convolutions and snakes
            // that follow want the channels of a step together. The copy makes the rows packed,
            // which the fused snake and the window views rely on.
            x = ggml_cont(ctx, ggml_transpose(ctx, x));
            for (const VAEResUnit& u : k.res) x = res_unit_tm(ctx, x, u, fused);
        }
        ggml_tensor* y = dec_conv(ctx, vae->conv2_w, nullptr, snake_tm(ctx, x, vae->snake, fused), 7, 1, 3);  // [2, T]
        // Turned back so that each channel's samples lie together: vae_ggml_read can then fetch a
        // range in one copy, and ne[0] is the number of samples returned below.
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
    // The length is followed through the layers before anything runs. 1920 samples shrink to 960,
    // 240, 60, 10 and 1, but 1919 shrink to 959, 239, 59 and 9, which is too short for the last
    // block, so the call fails.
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
    // The graph wants the channels one after the other, while the audio is interleaved: L0 R0 L1
    // R1 becomes L0 L1 R0 R1.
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
        // The CPU network's output is interleaved, so one channel is gathered with a step of two.
        // The graph's output below is planar and needs a single copy.
        for (int32_t i = 0; i < count; ++i) dst[i] = out[(size_t(offset) + size_t(i)) * 2 + size_t(channel)];
        return;
    }
    const ggml_tensor* out = vae->graph.output;
    // The offset is in bytes: with 1000 samples per channel, sample 10 of channel 1 starts at
    // (1000 + 10) * 4 = 4040.
    const size_t at = (size_t(channel) * size_t(out->ne[0]) + size_t(offset)) * sizeof(float);
    ggml_backend_tensor_get(out, dst, at, size_t(count) * sizeof(float));
}

void vae_enc_read_means(const VAEEncoder* enc, int32_t n, int32_t from, int32_t count, float* out) {
    if (enc->cpu) {
        const float* r = vae_cpu_output(enc->cpu);  // [frames][128]
        const size_t ch = size_t(vae_cpu_out_channels(enc->cpu));
        // Frames are contiguous here, so the means are the first part of each frame's row and the
        // rest of the row is skipped.
        for (int32_t t = 0; t < count; ++t)
            std::memcpy(out + size_t(t) * VAE_LATENT_CHANNELS, r + (size_t(from) + size_t(t)) * ch,
                        VAE_LATENT_CHANNELS * sizeof(float));
        return;
    }
    // The means are the first 64 channels, each channel's n frames together.
    std::vector<float> lat(size_t(VAE_LATENT_CHANNELS) * size_t(n));
    // Reads the means of all n frames, though only count are wanted, and then turns them to frame
    // order. n has to be the frame count of the latest compute, because it is the distance between
    // channels: with n = 100 and from = 10, channel 2 of output frame 5 is value 215.
    ggml_backend_tensor_get(enc->graph.output, lat.data(), 0, lat.size() * sizeof(float));
    for (int32_t t = 0; t < count; ++t) {
        for (int32_t c = 0; c < VAE_LATENT_CHANNELS; ++c) {
            out[size_t(t) * VAE_LATENT_CHANNELS + size_t(c)] = lat[size_t(c) * size_t(n) + size_t(from) + size_t(t)];
        }
    }
}

// ---- tiled decode -------------------------------------------------------------

VAEDecodeOps vae_ggml_decode_ops() {
    // Connects the tiled driver to this decoder. The driver knows the decoder only through these
    // two functions and an untyped pointer, which must be a VAEGGML.
    VAEDecodeOps ops;
    ops.compute = dec_compute;
    ops.read = dec_read;
    return ops;
}

// ---- tiled encode -------------------------------------------------------------

int32_t vae_enc_encode_tiled(VAEEncoder* enc, const float* audio, int32_t samples, float* out, int32_t max_frames,
                             int32_t chunk, int32_t overlap) {
    if (!enc || !audio || !out || samples < 1) {
        std::fprintf(stderr, "[VAE-Enc] ERROR: nothing to encode (T=%d)\n", samples);
        return -1;
    }
    // The bounds keep both products with VAE_HOP below within 32 bits.
    if (chunk < 1 || overlap < 0 || chunk > INT32_MAX / VAE_HOP || overlap > INT32_MAX / VAE_HOP) {
        std::fprintf(stderr, "[VAE-Enc] ERROR: invalid tiling (chunk=%d, overlap=%d)\n", chunk, overlap);
        return -1;
    }
    const int32_t chunk_s = VAE_HOP * chunk;
    int32_t overlap_s = VAE_HOP * overlap;
    while (overlap_s > 0 && chunk_s - 2 * overlap_s <= 0) overlap_s /= 2;
    // Positive at this point, because the overlap was halved until the windows advance. A chunk of
    // 256 frames with an overlap of 128 would not move at all; halved to 64 it advances by 128
    // frames. At overlap 0 the stride is the whole chunk.
    const int32_t stride_s = chunk_s - 2 * overlap_s;
    auto append = [&](int32_t n, int32_t from, int32_t count, int32_t at) {
        vae_enc_read_means(enc, n, from, count, out + size_t(at) * VAE_LATENT_CHANNELS);
    };

    if (samples <= chunk_s) {
        const int32_t n = vae_enc_compute(enc, audio, samples);
        if (n < 0) return -1;
        if (n > max_frames) {
            std::fprintf(stderr, "[VAE-Enc] T_latent %d exceeds max %d\n", n, max_frames);
            return -1;
        }
        append(n, 0, n, 0);
        std::fprintf(stderr, "[VAE-Enc] Encode: T_audio=%d -> T_latent=%d (%.2fs @ 48kHz)\n", samples, n,
                     double(float(samples) / 48000.0f));
        return n;
    }
    // The sums here and in the loop use 64 bits, since a sample count near the 32-bit limit plus a
    // stride would overflow.
    const int32_t tiles = int32_t((int64_t(samples) + stride_s - 1) / stride_s);
    std::fprintf(stderr, "[VAE-Enc] Tiled encode: %d tiles (chunk=%d, overlap=%d, stride=%d audio samples)\n", tiles,
                 chunk_s, overlap_s, stride_s);
    float factor = 0.0f;
    int32_t written = 0;
    for (int32_t j = 0; j < tiles; ++j) {
        const int32_t core_start = int32_t(int64_t(j) * stride_s);
        const int32_t core_end = int32_t(std::min<int64_t>(int64_t(core_start) + stride_s, samples));
        const int32_t win_start = std::max(core_start - overlap_s, 0);
        const int32_t win_end = int32_t(std::min<int64_t>(int64_t(core_end) + overlap_s, samples));
        // The audio is interleaved, so the window's start counts twice in floats. Reading stays
        // inside the input because both window ends were clipped to it.
        const int32_t n = vae_enc_compute(enc, audio + 2 * size_t(win_start), win_end - win_start);
        if (n < 0) {
            std::fprintf(stderr, "[VAE-Enc] FATAL: tile %d encode failed\n", j);
            return -1;
        }
        if (j == 0) {
            // Frames per sample, measured on the first tile and used for the trimming of all
            // tiles.
            factor = float(n) / float(win_end - win_start);
            std::fprintf(stderr, "[VAE-Enc] Downsample factor: %.6f (expected ~1/1920)\n", double(factor));
        }
        // The front context is shorter than the overlap only where the window was clipped at the
        // start. At 1920 samples per frame, 122880 samples of overlap are 64 frames, so a full
        // window of 256 frames keeps 128.
        const int32_t front = int32_t(std::lround(factor * float(std::min(core_start, overlap_s))));
        const int32_t back = std::max(int32_t(std::lround(factor * float(win_end - core_end))), 0);
        const int32_t keep = n - front - back;
        // Happens when the last core is shorter than a frame: 122880 samples of context plus a
        // core of 500 encode to 64 frames, and all 64 belong to the context.
        if (keep < 1) continue;
        // Tested before the copy, so out is not written beyond max_frames. Frames of earlier tiles
        // stay in out when the call fails here.
        if (written + keep > max_frames) {
            std::fprintf(stderr, "[VAE-Enc] FATAL: tiled output exceeds max_T_latent\n");
            return -1;
        }
        append(n, front, keep, written);
        written += keep;
    }
    std::fprintf(stderr, "[VAE-Enc] Tiled encode done: %d tiles -> T_latent=%d (%.2fs @ 48kHz)\n", tiles, written,
                 double(float(samples) / 48000.0f));
    return written;
}
