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

// ---- the layers of a file -----------------------------------------------

// How the ggml graphs hold a layer's weights.
enum class Form {
    snake,      // alpha and 1 / beta, F32 [1, ch] each
    conv,       // F16 [K, in, out], in the file's order
    conv_taps,  // F32 [K * in, out], input channel fastest (the decoder's convolutions)
    conv_t,     // F16 [in, out * K]: the transposed convolution's rows, transposed
};

// One layer as its file holds it, found and checked once: a snake (alpha,
// beta) or a weight-normalised convolution (direction, gains, and its bias
// when it has one). `slot` names the module's tensors of the layer: the ggml
// path creates and fills them, the CPU path finds the layer by them.
struct Layer {
    Form form = Form::snake;
    std::string name;
    const GGUFTensor* file[3] = {};  // alpha, beta | weight_v, weight_g, bias (null when none)
    ggml_tensor** slot[2] = {};      // alpha, inv_beta | weight, bias (null when none)
};

// The weight context's size: one tensor per filled slot.
int slot_count(const std::vector<Layer>& layers) {
    int n = 0;
    for (const Layer& l : layers) n += int(l.slot[0] != nullptr) + int(l.slot[1] != nullptr);
    return n;
}

// The layer whose first slot is `slot` (every slot asked for is listed).
const Layer& layer_at(const std::vector<Layer>& layers, ggml_tensor* const* slot) {
    for (const Layer& l : layers)
        if (l.slot[0] == slot) return l;
    std::fprintf(stderr, "[VAE] FATAL: no layer for a weight slot\n");
    die();
}

// A network's layers in the order its graph runs them, each tensor checked as
// it is named: present, BF16, and shaped consistently with the widths found so
// far. The first refusal is the tagged line of gf_need.
struct LayerList {
    const GGUFModel& gf;
    const char* tag;
    std::vector<Layer> layers;

    // A negative size accepts any size of at least 1; with `count` only the
    // number of values is compared.
    const GGUFTensor* need(const std::string& name, std::initializer_list<int64_t> want, bool count = false) const {
        GFNeed n;
        n.name = name;
        n.extents = want;
        n.count = count;
        n.type = GGML_TYPE_BF16;
        n.use = GFUse::floats;  // read as floats here, whatever form the module keeps
        return gf_need(gf, GFRefuser{tag}, n);
    }

    bool snake(VAESnake* s, const std::string& name, int64_t ch) {
        const GGUFTensor* a = need(name + ".alpha", {1, ch, 1});
        const GGUFTensor* b = a ? need(name + ".beta", {1, ch, 1}) : nullptr;
        if (!b) return false;
        layers.push_back({Form::snake, name, {a, b, nullptr}, {&s->alpha, &s->inv_beta}});
        return true;
    }

    // A weight-normalised convolution: the direction of the given shape, one
    // gain per slice of its outermost dimension and, with a bias slot, one bias
    // per output channel. The direction, or null.
    const GGUFTensor* conv(Form form, ggml_tensor** w, ggml_tensor** b, const std::string& name,
                           std::initializer_list<int64_t> want) {
        const GGUFTensor* v = need(name + ".weight_v", want);
        const GGUFTensor* g = v ? need(name + ".weight_g", {v->ne[2]}, true) : nullptr;
        if (!g) return nullptr;
        const GGUFTensor* bias = nullptr;
        if (b && !(bias = need(name + ".bias", {form == Form::conv_t ? v->ne[1] : v->ne[2]}))) return nullptr;
        layers.push_back({form, name, {v, g, bias}, {w, b}});
        return v;
    }

    bool res_unit(VAEResUnit* u, Form form, const std::string& p, int64_t ch, int32_t dilation) {
        u->dilation = dilation;
        return snake(&u->snake1, p + ".snake1", ch) &&
               conv(form, &u->conv1_w, &u->conv1_b, p + ".conv1", {7, ch, ch}) &&
               snake(&u->snake2, p + ".snake2", ch) && conv(form, &u->conv2_w, &u->conv2_b, p + ".conv2", {1, ch, ch});
    }
};

std::string block_name(const char* net, int b) {
    return std::string(net) + ".block." + std::to_string(b);
}
std::string unit_name(const std::string& block, int r) {
    return block + ".res_unit" + std::to_string(r + 1);
}

// The decoder's layers, and its blocks' widths, strides and dilations.
bool dec_layers(LayerList* l, VAEGGML* m) {
    const GGUFTensor* v =
        l->conv(Form::conv_taps, &m->conv1_w, &m->conv1_b, "decoder.conv1", {7, VAE_LATENT_CHANNELS, -1});
    if (!v) return false;
    int64_t ch = v->ne[2];
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        VAEDecBlock& k = m->blocks[b];
        const std::string p = block_name("decoder", b);
        k.in_ch = int32_t(ch);
        k.stride = VAE_DEC_STRIDES[b];
        k.kernel = 2 * k.stride;
        if (!l->snake(&k.snake, p + ".snake1", ch)) return false;
        if (!(v = l->conv(Form::conv_t, &k.conv_t_w, &k.conv_t_b, p + ".conv_t1", {k.kernel, -1, ch}))) return false;
        k.out_ch = int32_t(v->ne[1]);
        for (int r = 0; r < VAE_RES_UNITS; ++r) {
            if (!l->res_unit(&k.res[r], Form::conv_taps, unit_name(p, r), k.out_ch, VAE_DILATIONS[r])) return false;
        }
        ch = k.out_ch;
    }
    return l->snake(&m->snake, "decoder.snake1", ch) &&
           l->conv(Form::conv_taps, &m->conv2_w, nullptr, "decoder.conv2", {7, ch, 2});
}

bool enc_layers(LayerList* l, VAEEncoder* m) {
    const GGUFTensor* v = l->conv(Form::conv, &m->conv1_w, &m->conv1_b, "encoder.conv1", {7, 2, -1});
    if (!v) return false;
    int64_t ch = v->ne[2];
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        VAEEncBlock& k = m->blocks[b];
        const std::string p = block_name("encoder", b);
        k.in_ch = int32_t(ch);
        k.stride = VAE_ENC_STRIDES[b];
        k.kernel = 2 * k.stride;
        k.padding = (k.stride + 1) / 2;
        for (int r = 0; r < VAE_RES_UNITS; ++r) {
            if (!l->res_unit(&k.res[r], Form::conv, unit_name(p, r), ch, VAE_DILATIONS[r])) return false;
        }
        if (!l->snake(&k.snake, p + ".snake1", ch)) return false;
        if (!(v = l->conv(Form::conv, &k.down_w, &k.down_b, p + ".conv1", {k.kernel, ch, -1}))) return false;
        k.out_ch = int32_t(v->ne[2]);
        ch = k.out_ch;
    }
    return l->snake(&m->snake, "encoder.snake1", ch) &&
           l->conv(Form::conv, &m->conv2_w, &m->conv2_b, "encoder.conv2", {3, ch, 2 * VAE_LATENT_CHANNELS});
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

// The values of one (checked) BF16 file tensor, widened to F32.
std::vector<float> read_bf16(const GGUFModel& gf, const GGUFTensor& t) {
    const int64_t count = gf_tensor_elements(t);
    std::vector<float> out(static_cast<size_t>(count));
    const BF16Values src{static_cast<const uint8_t*>(gf_tensor_data(gf, t))};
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
std::vector<float> snake_alpha(const GGUFModel& gf, const Layer& l) {
    std::vector<float> a = read_bf16(gf, *l.file[0]);
    for (float& x : a) x = std::exp(x);
    return a;
}

std::vector<float> snake_inv_beta(const GGUFModel& gf, const Layer& l) {
    std::vector<float> b = read_bf16(gf, *l.file[1]);
    for (float& x : b) x = 1.0f / std::exp(x);
    return b;
}

// A convolution's direction as rows: the slices of its outermost dimension.
void wn_rows(const Layer& l, int64_t* rows, int64_t* row_len) {
    const GGUFTensor& v = *l.file[0];
    *rows = v.ne[2] * v.ne[3];
    *row_len = v.ne[0] * v.ne[1];
}

void fuse_direction(const GGUFModel& gf, const Layer& l, int64_t rows, int64_t row_len, float* w,
                    float* scales = nullptr) {
    const std::vector<float> g = read_bf16(gf, *l.file[1]);
    fuse_rows_any(BF16Values{static_cast<const uint8_t*>(gf_tensor_data(gf, *l.file[0]))}, g.data(), rows, row_len, w,
                  scales);
}

// The weight-normalised values of a convolution, in the file's order: `rows`
// slices of the outermost dimension, `row_len` values each.
std::vector<float> fused_wn(const GGUFModel& gf, const Layer& l, int64_t* rows, int64_t* row_len) {
    wn_rows(l, rows, row_len);
    std::vector<float> w(size_t(*rows * *row_len));
    fuse_direction(gf, l, *rows, *row_len, w.data());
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

float* fused_wn(const GGUFModel& gf, const Layer& l, int64_t* rows, int64_t* row_len, FloatBuffer* w) {
    wn_rows(l, rows, row_len);
    float* out = w->reserve(size_t(*rows * *row_len));
    fuse_direction(gf, l, *rows, *row_len, out);
    return out;
}

// ---- tensors of the modules ---------------------------------------------

// Each layer's tensors into its slots, in the layout of its form.
void new_tensors(ggml_context* c, const std::vector<Layer>& layers) {
    for (const Layer& l : layers) {
        const int64_t* ne = l.file[0]->ne;
        switch (l.form) {
            case Form::snake:
                *l.slot[0] = ggml_new_tensor_2d(c, GGML_TYPE_F32, 1, ne[1]);
                *l.slot[1] = ggml_new_tensor_2d(c, GGML_TYPE_F32, 1, ne[1]);
                continue;
            case Form::conv:
                *l.slot[0] = ggml_new_tensor_3d(c, GGML_TYPE_F16, ne[0], ne[1], ne[2]);
                break;
            case Form::conv_taps:
                *l.slot[0] = ggml_new_tensor_2d(c, GGML_TYPE_F32, ne[0] * ne[1], ne[2]);
                break;
            case Form::conv_t:
                *l.slot[0] = ggml_new_tensor_2d(c, GGML_TYPE_F16, ne[2], ne[1] * ne[0]);
                break;
        }
        if (l.slot[1]) *l.slot[1] = ggml_new_tensor_1d(c, GGML_TYPE_F32, gf_tensor_elements(*l.file[2]));
    }
}

// A layer's values into its allocated tensors. Time-major convolutions
// [K * in, out] hold, in row o, the file's tap k of input channel i at
// k * in + i; the transposed convolution's rows become its columns.
void upload_layer(const GGUFModel& gf, const Layer& l) {
    if (l.form == Form::snake) {
        upload(*l.slot[0], snake_alpha(gf, l), (l.name + ".alpha").c_str());
        upload(*l.slot[1], snake_inv_beta(gf, l), (l.name + ".beta").c_str());
        return;
    }
    int64_t rows = 0, row_len = 0;
    std::vector<float> w = fused_wn(gf, l, &rows, &row_len);
    if (l.form != Form::conv) {
        std::vector<float> t(w.size());
        if (l.form == Form::conv_t) {
            vae_transpose_rows(w.data(), rows, row_len, t.data());
        } else {
            const int64_t K = l.file[0]->ne[0], in = row_len / K;
            for (int64_t o = 0; o < rows; ++o)
                vae_transpose_rows(w.data() + o * row_len, in, K, t.data() + o * row_len);
        }
        w.swap(t);
    }
    upload(*l.slot[0], w, l.name.c_str());
    if (l.slot[1]) upload(*l.slot[1], read_bf16(gf, *l.file[2]), (l.name + ".bias").c_str());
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
    const std::vector<Layer>& layers;
    FloatBuffer w;
};

bool cpu_conv(CpuLoad& ld, ggml_tensor* const* slot, int32_t out, int32_t kernel, int32_t stride, int32_t padding,
              int32_t dilation) {
    const Layer& l = layer_at(ld.layers, slot);
    int64_t rows = 0, row_len = 0;
    const float* w = fused_wn(ld.gf, l, &rows, &row_len, &ld.w);
    const std::vector<float> b = l.file[2] ? read_bf16(ld.gf, *l.file[2]) : std::vector<float>();
    return vae_cpu_add_conv(ld.net, w, l.file[2] ? b.data() : nullptr, out, kernel, stride, padding, dilation);
}

void cpu_snake(CpuLoad& ld, const VAESnake& s) {
    const Layer& l = layer_at(ld.layers, &s.alpha);
    vae_cpu_add_snake(ld.net, snake_alpha(ld.gf, l).data(), snake_inv_beta(ld.gf, l).data());
}

bool cpu_res_unit(CpuLoad& ld, const VAEResUnit& u, int32_t ch) {
    vae_cpu_begin_residual(ld.net);
    cpu_snake(ld, u.snake1);
    bool ok = cpu_conv(ld, &u.conv1_w, ch, 7, 1, 3 * u.dilation, u.dilation);
    cpu_snake(ld, u.snake2);
    ok = ok && cpu_conv(ld, &u.conv2_w, ch, 1, 1, 0, 1);
    return vae_cpu_end_residual(ld.net) && ok;
}

// The decoder's layers, in the order of the ggml graph, into m->cpu.
bool load_dec_cpu(VAEGGML* m, const GGUFModel& gf, const std::vector<Layer>& layers) {
    VAECpuNet* net = vae_cpu_new(m->kernels, VAE_LATENT_CHANNELS, kTypicalTile, backend_threads(), "[VAE]");
    m->cpu = net;
    CpuLoad ld{net, gf, layers, {}};
    bool ok = cpu_conv(ld, &m->conv1_w, m->blocks[0].in_ch, 7, 1, 3, 1);
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        const VAEDecBlock& k = m->blocks[b];
        vae_cpu_allow_bf16(net, b < kBf16Blocks);
        cpu_snake(ld, k.snake);
        // Only the scales here: the layer fuses them into its own layout.
        const Layer& up = layer_at(layers, &k.conv_t_w);
        int64_t rows = 0, row_len = 0;
        wn_rows(up, &rows, &row_len);
        std::vector<float> scales(static_cast<size_t>(rows));
        fuse_direction(gf, up, rows, row_len, nullptr, scales.data());
        const std::vector<float> bias = read_bf16(gf, *up.file[2]);
        ok = ok && vae_cpu_add_upsample(net, static_cast<const uint8_t*>(gf_tensor_data(gf, *up.file[0])),
                                        scales.data(), bias.data(), k.out_ch, k.stride, (k.kernel - k.stride) / 2);
        for (const VAEResUnit& u : k.res) ok = ok && cpu_res_unit(ld, u, k.out_ch);
    }
    cpu_snake(ld, m->snake);
    return ok && cpu_conv(ld, &m->conv2_w, 2, 7, 1, 3, 1);
}

bool load_enc_cpu(VAEEncoder* m, const GGUFModel& gf, const std::vector<Layer>& layers) {
    VAECpuNet* net = vae_cpu_new(m->kernels, 2, kTypicalTile * VAE_HOP, backend_threads(), "[VAE-Enc]");
    m->cpu = net;
    CpuLoad ld{net, gf, layers, {}};
    bool ok = cpu_conv(ld, &m->conv1_w, m->blocks[0].in_ch, 7, 1, 3, 1);
    for (int b = 0; b < VAE_BLOCKS; ++b) {
        const VAEEncBlock& k = m->blocks[b];
        vae_cpu_allow_bf16(net, b < kBf16Blocks);
        for (const VAEResUnit& u : k.res) ok = ok && cpu_res_unit(ld, u, k.in_ch);
        cpu_snake(ld, k.snake);
        ok = ok && cpu_conv(ld, &k.down_w, k.out_ch, k.kernel, k.stride, k.padding, 1);
    }
    cpu_snake(ld, m->snake);
    return ok && cpu_conv(ld, &m->conv2_w, 2 * VAE_LATENT_CHANNELS, 3, 1, 1, 1);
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

// ---- the two loaders' common steps -------------------------------------------

// Opens the file and lists the network's layers into m's slots; an unusable
// file ends the process after the refusal's line and "<tag> FATAL: cannot
// load <path>". The file's pages are asked for in one go.
template <class Module>
std::vector<Layer> open_layers(GGUFModel* gf, const char* path, const char* tag, Module* m,
                               bool (*walk)(LayerList*, Module*)) {
    LayerList list{*gf, tag, {}};
    if (!gf_load(gf, path) || !walk(&list, m)) {
        std::fprintf(stderr, "%s FATAL: cannot load %s\n", tag, path);
        gf_close(gf);
        delete m;
        die();
    }
    map_whole_file(*gf);
    return std::move(list.layers);
}

// The ggml path: every layer's tensors in one weight buffer on the module's
// backend, filled from the file.
template <class Module>
void load_ggml_weights(Module* m, const GGUFModel& gf, const std::vector<Layer>& layers, const char* tag) {
    wctx_init(&m->wctx, slot_count(layers));
    new_tensors(m->wctx.ctx, layers);
    m->sched = backend_sched_new(m->backend, VAE_GRAPH_NODES);
    if (!wctx_alloc(&m->wctx, m->backend.backend)) {
        std::fprintf(stderr, "%s FATAL: failed to allocate weight buffer\n", tag);
        die();
    }
    m->buffer = m->wctx.buffer;
    std::fprintf(stderr, "%s Backend: %s, Weight buffer: %.1f MB\n", tag, ggml_backend_name(m->backend.backend),
                 double(float(ggml_backend_buffer_get_size(m->buffer)) / 1048576.0f));
    for (const Layer& l : layers) upload_layer(gf, l);
}

// Everything one network's load does after its own layer walk and CPU set-up:
// open and list, pick the kernels, then either the CPU set-up or the ggml
// weights, each followed by the same lines.
struct NetNames {
    const char* tag;      // "[VAE]": the log lines' prefix
    const char* backend;  // "VAE": the backend's name
    const char* banner;   // the line that closes a load
};

template <class Module>
Module* load_net(const char* path, VAEKernels kernels, const NetNames& names, bool (*walk)(LayerList*, Module*),
                 bool (*load_cpu)(Module*, const GGUFModel&, const std::vector<Layer>&)) {
    auto* m = new Module();
    GGUFModel gf;
    const std::vector<Layer> layers = open_layers(&gf, path, names.tag, m, walk);
    m->backend = backend_init(names.backend);
    m->kernels = pick_kernels(names.tag, kernels, m->backend.has_gpu);
    if (m->kernels != VAEKernels::ggml) {
        if (!load_cpu(m, gf, layers)) die();
        gf_close(&gf);
        log_cpu_net(names.tag, m->backend, m->cpu, m->kernels);
    } else {
        load_ggml_weights(m, gf, layers, names.tag);
        gf_close(&gf);
    }
    std::fprintf(stderr, "%s\n", names.banner);
    return m;
}

template <class Module>
void free_net(Module* m) {
    if (!m) return;
    vae_cpu_free(m->cpu);
    vae_free_graph(m->graph, m->sched);
    release_module_resources(nullptr, &m->wctx, &m->sched, &m->backend);
    delete m;
}

// ---- store --------------------------------------------------------------

// The store's view of a loaded network: its weights' bytes on whichever path it took.
template <class Module>
void* stored(Module* m, uint64_t* bytes) {
    *bytes = !m ? 0 : m->cpu ? vae_cpu_weight_bytes(m->cpu) : ggml_backend_buffer_get_size(m->buffer);
    return m;
}

void* dec_store_load(const ModelKey& key, uint64_t* bytes) {
    return stored(vae_ggml_load(key.path.c_str()), bytes);
}

void dec_store_free(void* m) {
    vae_ggml_free(static_cast<VAEGGML*>(m));
}

void* enc_store_load(const ModelKey& key, uint64_t* bytes) {
    return stored(vae_enc_load(key.path.c_str()), bytes);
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

// ---- loaders ------------------------------------------------------------------

VAEGGML* vae_ggml_load(const char* path, VAEKernels kernels) {
    const NetNames names{"[VAE]", "VAE", "[VAE] Loaded: 5 blocks, upsample=1920x, F32 activations"};
    return load_net<VAEGGML>(path, kernels, names, dec_layers, load_dec_cpu);
}

void vae_ggml_free(VAEGGML* vae) {
    free_net(vae);
}

VAEEncoder* vae_enc_load(const char* path, VAEKernels kernels) {
    const NetNames names{"[VAE-Enc]", "VAE-Enc", "[VAE-Enc] Loaded: 5 blocks, downsample=1920x, F32 activations"};
    return load_net<VAEEncoder>(path, kernels, names, enc_layers, load_enc_cpu);
}

void vae_enc_free(VAEEncoder* enc) {
    free_net(enc);
}

StoreLoader vae_dec_store_loader() {
    return StoreLoader{dec_store_load, dec_store_free};
}
StoreLoader vae_enc_store_loader() {
    return StoreLoader{enc_store_load, enc_store_free};
}
