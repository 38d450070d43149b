// The audio VAE's loading: the file checks, the weights read, fused and
// uploaded for the ggml graphs or laid out for the CPU path, the two loaders
// and the store's entries for them.
#include "vae.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>

#include "fatal.h"
#include "simd_util.h"
#include "vae_graph.h"

const int32_t VAE_DEC_STRIDES[VAE_BLOCKS] = {10, 6, 4, 4, 2};
const int32_t VAE_ENC_STRIDES[VAE_BLOCKS] = {2, 4, 4, 6, 10};
const int32_t VAE_DILATIONS[VAE_RES_UNITS] = {1, 3, 9};

namespace {

[[noreturn]] void die() {
    engine_fatal_exit();
}

// ---- file checks -------------------------------------------------------

// One BF16 tensor of the expected shape; a negative size accepts any size of
// at least 1. The sizes found are stored in got.
bool check_tensor(const GGUFModel& gf, const char* tag, const std::string& name, std::initializer_list<int64_t> want,
                  int64_t* got = nullptr, bool count = false) {
    GFNeed need;
    need.name = name;
    need.extents = want;
    need.count = count;
    need.type = GGML_TYPE_BF16;
    const GGUFTensor* t = gf_need(gf, GFRefuser{tag}, need);
    if (t && got) std::copy(t->ne, t->ne + GGML_MAX_DIMS, got);
    return t != nullptr;
}

// A weight-normalised convolution: direction of the given shape, one gain per
// slice of its outermost dimension.
bool check_wn(const GGUFModel& gf, const char* tag, const std::string& name, std::initializer_list<int64_t> want,
              int64_t* got = nullptr) {
    int64_t ne[GGML_MAX_DIMS];
    if (!check_tensor(gf, tag, name + ".weight_v", want, ne) ||
        !check_tensor(gf, tag, name + ".weight_g", {ne[2]}, nullptr, true))
        return false;
    if (got) std::copy(ne, ne + GGML_MAX_DIMS, got);
    return true;
}

bool check_snake(const GGUFModel& gf, const char* tag, const std::string& name, int64_t ch) {
    return check_tensor(gf, tag, name + ".alpha", {1, ch, 1}) && check_tensor(gf, tag, name + ".beta", {1, ch, 1});
}

bool check_res_unit(const GGUFModel& gf, const char* tag, const std::string& p, int64_t ch) {
    return check_snake(gf, tag, p + ".snake1", ch) && check_wn(gf, tag, p + ".conv1", {7, ch, ch}) &&
           check_tensor(gf, tag, p + ".conv1.bias", {ch}) && check_snake(gf, tag, p + ".snake2", ch) &&
           check_wn(gf, tag, p + ".conv2", {1, ch, ch}) && check_tensor(gf, tag, p + ".conv2.bias", {ch});
}

std::string block_name(const char* net, int b) {
    return std::string(net) + ".block." + std::to_string(b);
}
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
            const float scale = g[r] / (std::sqrt(acc[j]) + 1e-12f);
            if (scales) scales[r] = scale;
            if (w)
                for (int64_t k = 0; k < row_len; ++k) w[r * row_len + k] = scale * v(r * row_len + k);
        }
    }
}

struct FmaCall {
    float operator()(float a, float b, float c) const { return std::fma(a, b, c); }
};

// Expanded inside an FMA-enabled function, the builtin is the instruction.
struct FmaInsn {
    float operator()(float a, float b, float c) const { return __builtin_fmaf(a, b, c); }
};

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
    const bool wide = rows * row_len >= (int64_t(1) << 20);
    const int threads = wide ? backend_threads() : 1;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (wide)
    for (int64_t grp = 0; grp < groups; ++grp) {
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
    if (ggml_nelements(dst) != int64_t(v.size())) {
        std::fprintf(stderr, "[VAE] FATAL: '%s' has %zu values for a tensor of %lld\n", name, v.size(),
                     (long long)ggml_nelements(dst));
        die();
    }
    if (dst->type == GGML_TYPE_F16) {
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
    for (float& x : a) x = std::exp(x);
    return a;
}

std::vector<float> snake_inv_beta(const GGUFModel& gf, const std::string& name, int64_t count) {
    std::vector<float> b = read_bf16(gf, name + ".beta", count);
    for (float& x : b) x = 1.0f / std::exp(x);
    return b;
}

// ---- tensors of the modules ---------------------------------------------

VAESnake new_snake(ggml_context* c, int64_t ch) {
    return {ggml_new_tensor_2d(c, GGML_TYPE_F32, 1, ch), ggml_new_tensor_2d(c, GGML_TYPE_F32, 1, ch)};
}

ggml_tensor* new_conv(ggml_context* c, int64_t k, int64_t in, int64_t out) {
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
    const std::string vname = name + ".weight_v";
    const GGUFTensor* tv = gf_tensor(gf, vname.c_str());
    if (!tv) {
        std::fprintf(stderr, "[VAE] FATAL: tensor '%s' not found\n", vname.c_str());
        die();
    }
    *rows = tv->ne[2] * tv->ne[3];
    *row_len = tv->ne[0] * tv->ne[1];
    return bf16_tensor(gf, vname, *rows * *row_len);
}

void fuse_direction(const GGUFModel& gf, const std::string& name, const GGUFTensor* tv, int64_t rows, int64_t row_len,
                    float* w, float* scales = nullptr) {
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
            data.reset();
            data.reset(new float[n]);
            size = n;
        }
        return data.get();
    }
};

float* fused_wn(const GGUFModel& gf, const std::string& name, int64_t* rows, int64_t* row_len, FloatBuffer* w) {
    const GGUFTensor* tv = wn_direction(gf, name, rows, row_len);
    float* out = w->reserve(size_t(*rows * *row_len));
    fuse_direction(gf, name, tv, *rows, *row_len, out);
    return out;
}

// A fused convolution weight [K, in, out] rearranged to [K * in, out]:
// element k * in + i of row o is the file's tap k of input channel i.
void load_dec_conv(ggml_tensor* w, ggml_tensor* b, const GGUFModel& gf, const std::string& name, int64_t K) {
    int64_t rows = 0, row_len = 0;
    const std::vector<float> fused = fused_wn(gf, name, &rows, &row_len);
    const int64_t in = row_len / K;
    std::vector<float> out(fused.size());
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
    VAECpuNet* net;
    const GGUFModel& gf;
    FloatBuffer w;
};

bool cpu_conv(CpuLoad& ld, const std::string& name, int32_t out, int32_t kernel, int32_t stride, int32_t padding,
              int32_t dilation, bool bias) {
    int64_t rows = 0, row_len = 0;
    const float* w = fused_wn(ld.gf, name, &rows, &row_len, &ld.w);
    const std::vector<float> b = bias ? read_bf16(ld.gf, name + ".bias", out) : std::vector<float>();
    return vae_cpu_add_conv(ld.net, w, bias ? b.data() : nullptr, out, kernel, stride, padding, dilation);
}

void cpu_snake(CpuLoad& ld, const std::string& name, int64_t ch) {
    vae_cpu_add_snake(ld.net, snake_alpha(ld.gf, name, ch).data(), snake_inv_beta(ld.gf, name, ch).data());
}

bool cpu_res_unit(CpuLoad& ld, const std::string& p, int32_t ch, int32_t dilation) {
    vae_cpu_begin_residual(ld.net);
    cpu_snake(ld, p + ".snake1", ch);
    bool ok = cpu_conv(ld, p + ".conv1", ch, 7, 1, 3 * dilation, dilation, true);
    cpu_snake(ld, p + ".snake2", ch);
    ok = ok && cpu_conv(ld, p + ".conv2", ch, 1, 1, 0, 1, true);
    return vae_cpu_end_residual(ld.net) && ok;
}

// The decoder's layers, in the order of the ggml graph, into m->cpu.
bool load_dec_cpu(VAEGGML* m, const GGUFModel& gf, const VAEWidths& wd) {
    VAECpuNet* net = vae_cpu_new(m->kernels, VAE_LATENT_CHANNELS, kTypicalTile, backend_threads(), "[VAE]");
    m->cpu = net;
    CpuLoad ld{net, gf, {}};
    bool ok = cpu_conv(ld, "decoder.conv1", wd.stem, 7, 1, 3, 1, true);
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        const VAEDecBlock& k = m->blocks[b];
        const std::string p = block_name("decoder", b);
        vae_cpu_allow_bf16(net, b < kBf16Blocks);
        cpu_snake(ld, p + ".snake1", k.in_ch);
        // Only the scales here: the layer fuses them into its own layout.
        int64_t rows = 0, row_len = 0;
        const GGUFTensor* tv = wn_direction(gf, p + ".conv_t1", &rows, &row_len);
        std::vector<float> scales(static_cast<size_t>(rows));
        fuse_direction(gf, p + ".conv_t1", tv, rows, row_len, nullptr, scales.data());
        const std::vector<float> bias = read_bf16(gf, p + ".conv_t1.bias", k.out_ch);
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
        for (int r = 0; r < VAE_RES_UNITS; ++r)
            ok = ok && cpu_res_unit(ld, unit_name(p, r), k.in_ch, k.res[r].dilation);
        cpu_snake(ld, p + ".snake1", k.in_ch);
        ok = ok && cpu_conv(ld, p + ".conv1", k.out_ch, k.kernel, k.stride, k.padding, 1, true);
    }
    cpu_snake(ld, "encoder.snake1", m->blocks[VAE_BLOCKS - 1].out_ch);
    return ok && cpu_conv(ld, "encoder.conv2", 2 * VAE_LATENT_CHANNELS, 3, 1, 1, 1, true);
}

// The module's kernels for the request; a BF16 request the CPU cannot run says so.
VAEKernels pick_kernels(const char* tag, VAEKernels wanted, bool has_gpu) {
    const VAEKernels k = vae_kernels_resolve(wanted, has_gpu);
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

// ---- store --------------------------------------------------------------

void* dec_store_load(const ModelKey& key, uint64_t* bytes) {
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
    fuse_rows_any(F32Values{v}, g, rows, row_len, w);
}

void vae_transpose_rows(const float* w, int64_t rows, int64_t row_len, float* out) {
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t k = 0; k < row_len; ++k) out[k * rows + r] = w[r * row_len + k];
    }
}

void vae_fuse_wn(ggml_tensor* dst, const GGUFModel& model, const char* name, bool transpose) {
    int64_t rows = 0, row_len = 0;
    std::vector<float> w = fused_wn(model, name, &rows, &row_len);
    if (transpose) {
        std::vector<float> t(w.size());
        vae_transpose_rows(w.data(), rows, row_len, t.data());
        w.swap(t);
    }
    upload(dst, w, name);
}

void vae_load_bias(ggml_tensor* dst, const GGUFModel& model, const char* name) {
    const std::string n = std::string(name) + ".bias";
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
    if (!check_wn(gf, tag, "decoder.conv1", {7, VAE_LATENT_CHANNELS, -1}, ne)) return false;
    int64_t ch = ne[2];
    if (!check_tensor(gf, tag, "decoder.conv1.bias", {ch})) return false;
    w->stem = int32_t(ch);
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        const std::string p = block_name("decoder", b);
        const int64_t s = VAE_DEC_STRIDES[b];
        if (!check_snake(gf, tag, p + ".snake1", ch)) return false;
        if (!check_wn(gf, tag, p + ".conv_t1", {2 * s, -1, ch}, ne)) return false;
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
        k.kernel = 2 * k.stride;
        for (int r = 0; r < VAE_RES_UNITS; ++r) k.res[r].dilation = VAE_DILATIONS[r];
        ch = k.out_ch;
    }
    m->backend = backend_init("VAE");
    m->kernels = pick_kernels("[VAE]", kernels, m->backend.has_gpu);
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
    if (!wctx_alloc(&m->wctx, m->backend.backend)) {
        std::fprintf(stderr, "[VAE] FATAL: failed to allocate weight buffer\n");
        die();
    }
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
    gf_close(&gf);
    std::fprintf(stderr, "[VAE] Loaded: 5 blocks, upsample=1920x, F32 activations\n");
    return m;
}

void vae_ggml_free(VAEGGML* vae) {
    if (!vae) return;
    vae_cpu_free(vae->cpu);
    vae_free_graph(vae->graph, vae->sched);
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
    vae_free_graph(enc->graph, enc->sched);
    release_module_resources(nullptr, &enc->wctx, &enc->sched, &enc->backend);
    delete enc;
}

StoreLoader vae_dec_store_loader() {
    return StoreLoader{dec_store_load, dec_store_free};
}
StoreLoader vae_enc_store_loader() {
    return StoreLoader{enc_store_load, enc_store_free};
}
