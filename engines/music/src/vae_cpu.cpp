#include "vae_cpu.h"

#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "huge_pages.h"
#include "simd_util.h"
#include "vae_snake.h"

namespace {

using dnnl::memory;
using dt = memory::data_type;
using tag = memory::format_tag;

// The instruction sets the VAE's own kernels use follow oneDNN's (the CPU's,
// unless oneDNN is told to stop short of them), so that one choice governs the
// whole CPU path.
enum class Isa { plain, avx2, avx512, avx512_bf16 };

Isa cpu_isa() {
    static const Isa isa = [] {
        switch (dnnl::get_effective_cpu_isa()) {
            case dnnl::cpu_isa::avx512_core_bf16:
            case dnnl::cpu_isa::avx512_core_amx:
                if (avx512_kernels_supported() && __builtin_cpu_supports("avx512bf16")) return Isa::avx512_bf16;
                [[fallthrough]];
            case dnnl::cpu_isa::avx512_core:
            case dnnl::cpu_isa::avx512_core_vnni:
                if (avx512_kernels_supported()) return Isa::avx512;
                [[fallthrough]];
            case dnnl::cpu_isa::avx2:
            case dnnl::cpu_isa::avx2_vnni:
                if (avx2_kernels_supported()) return Isa::avx2;
                [[fallthrough]];
            default:
                return Isa::plain;
        }
    }();
    return isa;
}

// The snake of rows [r0, r1) into single precision (bf16 = false) or bfloat16.
void snake_rows(const float* x, void* y, bool bf16, const float* a, const float* ib, int64_t r0, int64_t r1,
                int64_t C) {
    const Isa isa = cpu_isa();
    if (bf16) {
        vae_snake_rows_bf16(x, static_cast<uint16_t*>(y), a, ib, r0, r1, C);  // only chosen where the CPU has it
    } else if (isa >= Isa::avx512) {
        vae_snake_rows_avx512(x, static_cast<float*>(y), a, ib, r0, r1, C);
    } else if (isa == Isa::avx2) {
        vae_snake_rows_avx2(x, static_cast<float*>(y), a, ib, r0, r1, C);
    } else {
        vae_snake_rows_scalar(x, static_cast<float*>(y), a, ib, r0, r1, C);
    }
}

// ---- network ------------------------------------------------------------------
//
// Every convolution runs in tiles of a fixed number of output frames, each
// through one oneDNN primitive made at load: the kernels' set-up costs grow
// with the length they are made for (seconds at the audio rate), and a tile's
// input, with the snake in front applied on the way, stays in the caches.
// Tiles at the ends (and a convolution's last, shorter ones) go through small
// buffers that hold the padding zeros and the frames past the end.

enum class LayerKind { conv, begin_residual, end_residual };

// Where a value of the network lives during a run.
enum Buffer { kInput, kStreamA, kStreamB, kInner, kBuffers };

struct Snake {
    std::vector<float> alpha, inv_beta;
};

// One oneDNN convolution of a fixed number of output frames, no padding.
struct Kernel {
    int64_t frames = 0;
    dnnl::convolution_forward prim;
    memory weights;  // the layer's, or its own copy when this kernel wants another layout
    memory::desc src_md, dst_md;
    size_t scratch = 0;  // bytes
};

struct Layer {
    explicit Layer(LayerKind k) : kind(k) {}
    LayerKind kind;
    int32_t in = 0, out = 0, kernel = 1, stride = 1, pad = 0, dilation = 1;
    int32_t upsample = 1;  // >1: the result's rows hold this many output frames each
    int32_t crop = 0;      // upsampling: frames dropped at each end
    dt src_type = dt::f32;
    bool has_snake = false;
    Snake snake;        // applied to the input on the way into the tiles
    bool sum = false;   // adds onto its destination (the last layer of a residual unit)
    memory weights;     // reordered at load
    memory bias;        // empty: none
    Kernel big, small;  // tiles of `big.frames`; what is left in tiles of `small.frames`
};

struct Value {
    Buffer buf = kInput;
    size_t offset = 0;  // floats
    int64_t length = 0;
    int32_t channels = 0;
};

struct Step {
    const Layer* layer = nullptr;
    Value src, dst;
};

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};

struct Block {
    std::unique_ptr<uint8_t, AlignedFree> data;
    size_t bytes = 0;
    // Grows (never shrinks), so tiles of a shorter length reuse the pages.
    bool reserve(size_t want) {
        if (want <= bytes) return true;
        data.reset();
        bytes = 0;
        // Large blocks start on a huge page and ask for huge pages: a tile's
        // activations at the audio rate are hundreds of megabytes.
        const size_t align = want >= HUGE_PAGE_BYTES ? HUGE_PAGE_BYTES : 64;
        const size_t size = (want + align - 1) / align * align;
        void* p = std::aligned_alloc(align, size);
        if (!p) return false;
        if (align == HUGE_PAGE_BYTES) advise_huge_pages(p, size);
        data.reset(static_cast<uint8_t*>(p));
        bytes = size;
        return true;
    }
};

// Sets the OpenMP threads of the calling thread (oneDNN's and the snake's) for a scope.
struct ThreadScope {
    int saved;
    explicit ThreadScope(int n) : saved(omp_get_max_threads()) { omp_set_num_threads(std::max(n, 1)); }
    ~ThreadScope() { omp_set_num_threads(saved); }
};

int64_t conv_len(int64_t in, const Layer& c) {
    const int64_t span = in + 2 * int64_t(c.pad) - int64_t(c.dilation) * (c.kernel - 1) - 1;
    return span < 0 ? 0 : span / c.stride + 1;
}

// Input frames that `frames` output frames read.
int64_t tile_input(const Layer& c, int64_t frames) {
    return (frames - 1) * c.stride + int64_t(c.dilation) * (c.kernel - 1) + 1;
}

size_t type_size(dt t) {
    return t == dt::bf16 ? 2 : 4;
}

// Output frames per tile: about kTileValues values of input and output
// together (a few megabytes: the last-level cache), from 256 to 8192 frames
// (oneDNN takes longer to make kernels for more) and at most the typical
// length, a multiple of 16.
constexpr int64_t kTileValues = int64_t(1) << 20;

int64_t tile_frames(const Layer& c, int64_t typical) {
    const int64_t per_frame = int64_t(c.in) * c.stride + c.out;
    int64_t t = std::clamp<int64_t>(kTileValues / per_frame, 256, 8192);
    t = std::min(t, (typical + 15) / 16 * 16);
    return std::max<int64_t>(t / 16 * 16, 16);
}

}  // namespace

struct VAECpuNet {
    VAEKernels kernels = VAEKernels::f32;
    int32_t threads = 1;
    int32_t in_channels = 0;
    std::string tag = "[VAE]";
    dnnl::engine eng{dnnl::engine::kind::cpu, 0};
    dnnl::stream strm{eng};
    std::vector<Layer> layers;
    size_t weight_bytes = 0;
    std::string kernel_info;  // the implementations oneDNN picked, in order of first use

    int64_t typical_len = 1;  // input frames of the tile the engine runs
    // While building: the typical length and channels of the current value.
    int64_t cur_len = 0;
    int32_t cur_ch = 0;
    bool allow_bf16 = true;
    bool pending_snake = false;
    Snake snake;
    bool failed = false;

    // The plan for one input length.
    int64_t plan_len = 0;
    std::vector<Step> steps;
    Value result;
    Block buffers[kBuffers];
    Block src_tile, dst_tile, scratch;
    memory scratch_mem;
    const float* input = nullptr;
};

namespace {

dnnl::convolution_forward::primitive_desc conv_pd(VAECpuNet* net, const Layer& c, int64_t frames,
                                                  const memory::desc& weights_md) {
    const memory::desc src({1, c.in, tile_input(c, frames)}, c.src_type, tag::nwc);
    const memory::desc dst({1, c.out, frames}, dt::f32, tag::nwc);
    const memory::desc bias = c.bias ? c.bias.get_desc() : memory::desc();
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (c.sum) {
        dnnl::post_ops po;
        po.append_sum(1.0f);
        attr.set_post_ops(po);
    }
    const dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                            src, weights_md, bias, dst, {c.stride}, {c.dilation - 1}, {0}, {0});
    return dnnl::convolution_forward::primitive_desc(d, attr, net->eng);
}

// oneDNN writes each kernel it generates into a code buffer it maps itself,
// and does not check that the mapping succeeded: with the address space used
// up it ends the process by SIGSEGV. So a primitive is made only while there
// is room for many times the code one takes (at most 22 buffers of 256 KiB
// at the real network's widths); else oneDNN's out-of-memory error is raised
// here, which the layer's set-up reports as its other failures.
void check_code_room() {
    constexpr size_t kRoom = size_t(32) << 20;
    void* p = mmap(nullptr, kRoom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw dnnl::error(dnnl_out_of_memory, "no address space left for generated code");
    munmap(p, kRoom);
}

// Reorders `from` into `to`, waiting for it.
void reorder_into(VAECpuNet* net, memory& from, memory& to) {
    check_code_room();
    dnnl::reorder(from, to).execute(net->strm, from, to);
    net->strm.wait();
}

// The kernel oneDNN picks for tiles of `frames`: on the layer's weights when it
// wants their layout, else on a copy reordered for it (a kernel made for a
// layout it does not want may be oneDNN's slow reference code).
void make_kernel(VAECpuNet* net, Layer& c, Kernel& k, int64_t frames) {
    k.frames = frames;
    const auto pd = conv_pd(net, c, frames, memory::desc({c.out, c.in, c.kernel}, c.src_type, tag::any));
    k.weights = c.weights;
    if (pd.weights_desc() != c.weights.get_desc()) {
        memory from = c.weights;
        k.weights = memory(pd.weights_desc(), net->eng);
        reorder_into(net, from, k.weights);
        net->weight_bytes += pd.weights_desc().get_size();
    }
    k.src_md = pd.src_desc();
    k.dst_md = pd.dst_desc();
    k.scratch = pd.scratchpad_desc().get_size();
    check_code_room();
    k.prim = dnnl::convolution_forward(pd);
}

void make_kernels(VAECpuNet* net, Layer& c) {
    make_kernel(net, c, c.big, c.big.frames);
    make_kernel(net, c, c.small, c.small.frames);
}

// Makes the layer's weights (`w` in oiw order, tap fastest) in the layout of
// the kernel oneDNN picks for its tiles, and its two kernels.
bool add_layer(VAECpuNet* net, Layer&& l, const float* w, const float* bias) {
    if (net->failed) return false;
    l.in = net->cur_ch;
    l.has_snake = net->pending_snake;
    l.snake = std::move(net->snake);
    net->pending_snake = false;
    l.src_type = net->kernels == VAEKernels::bf16 && net->allow_bf16 && l.has_snake ? dt::bf16 : dt::f32;
    const int64_t len = std::max<int64_t>(net->cur_len, 1);
    const int64_t out_len = std::max<int64_t>(conv_len(len, l), 1);
    l.big.frames = tile_frames(l, out_len);
    l.small.frames = std::max<int64_t>(l.big.frames / 8 / 16 * 16, 16);
    try {
        ThreadScope ts(net->threads);
        if (bias) {
            l.bias = memory({{l.out}, dt::f32, tag::x}, net->eng);
            std::memcpy(l.bias.get_data_handle(), bias, size_t(l.out) * sizeof(float));
        }
        const auto pd = conv_pd(net, l, l.big.frames, memory::desc({l.out, l.in, l.kernel}, l.src_type, tag::any));
        l.weights = memory(pd.weights_desc(), net->eng);
        memory user({{l.out, l.in, l.kernel}, dt::f32, tag::oiw}, net->eng, const_cast<float*>(w));
        reorder_into(net, user, l.weights);
        net->weight_bytes += pd.weights_desc().get_size() + (bias ? size_t(l.out) * sizeof(float) : 0);
        make_kernels(net, l);
        const std::string impl = pd.impl_info_str();
        if (net->kernel_info.find(impl) == std::string::npos) {
            net->kernel_info += (net->kernel_info.empty() ? "" : ", ") + impl;
        }
    } catch (const dnnl::error& e) {
        std::fprintf(stderr, "%s FATAL: oneDNN cannot set up a convolution %d -> %d, kernel %d (%s)\n",
                     net->tag.c_str(), l.in, l.out, l.kernel, e.what());
        net->failed = true;
        return false;
    }
    net->cur_len = l.upsample > 1 ? std::max<int64_t>(out_len * l.upsample - 2 * l.crop, 1) : out_len;
    net->cur_ch = l.out / l.upsample;
    net->layers.push_back(std::move(l));
    return true;
}

// ---- plans ----------------------------------------------------------------------

float* address(VAECpuNet* net, const Value& v) {
    float* base =
        v.buf == kInput ? const_cast<float*>(net->input) : reinterpret_cast<float*>(net->buffers[v.buf].data.get());
    return base + v.offset;
}

// Assigns every layer's source and destination for `len` input frames and
// sizes the buffers; false when the input is too short for the network.
bool lay_out(VAECpuNet* net, int64_t len, std::vector<Step>* steps, Value* result, size_t need[kBuffers],
             size_t* src_tile, size_t* dst_tile) {
    std::fill(need, need + kBuffers, size_t(0));
    *src_tile = *dst_tile = 0;
    Value cur{kInput, 0, len, net->in_channels};
    Buffer stream = kStreamB;  // the first layer writes kStreamA
    std::vector<Value> skips;
    std::vector<Step> out;
    for (const Layer& l : net->layers) {
        if (l.kind == LayerKind::begin_residual) {
            skips.push_back(cur);
            continue;
        }
        if (l.kind == LayerKind::end_residual) {
            cur = skips.back();
            skips.pop_back();
            continue;
        }
        const int64_t n = conv_len(cur.length, l);
        if (n < 1) return false;
        Step s{&l, cur, {}};
        if (l.sum) {
            s.dst = skips.back();
            if (s.dst.length != n || s.dst.channels != l.out) return false;
        } else if (!skips.empty()) {
            s.dst = Value{kInner, 0, n, l.out};
        } else {
            stream = stream == kStreamA ? kStreamB : kStreamA;
            s.dst = Value{stream, 0, n, l.out};
        }
        need[s.dst.buf] = std::max(need[s.dst.buf], (s.dst.offset + size_t(n) * size_t(l.out)) * sizeof(float));
        *src_tile = std::max(*src_tile, size_t(tile_input(l, l.big.frames)) * size_t(l.in) * type_size(l.src_type));
        *dst_tile = std::max(*dst_tile, size_t(l.big.frames) * size_t(l.out) * sizeof(float));
        out.push_back(s);
        if (l.upsample > 1) {
            // Rows of the kernel-2 result hold `upsample` consecutive output frames each.
            const int32_t oc = l.out / l.upsample;
            const int64_t frames = n * l.upsample - 2 * int64_t(l.crop);
            if (frames < 1) return false;
            cur = Value{s.dst.buf, size_t(l.crop) * size_t(oc), frames, oc};
        } else {
            cur = s.dst;
        }
    }
    *steps = std::move(out);
    *result = cur;
    return true;
}

bool build_plan(VAECpuNet* net, int64_t len) {
    net->plan_len = 0;
    net->steps.clear();
    size_t need[kBuffers], src_tile = 0, dst_tile = 0;
    std::vector<Step> steps;
    Value result;
    if (!lay_out(net, len, &steps, &result, need, &src_tile, &dst_tile)) {
        std::fprintf(stderr, "%s ERROR: %lld frames are too short for the network\n", net->tag.c_str(), (long long)len);
        return false;
    }
    if (len < net->typical_len) {
        // The buffers hold the typical length too, so that a job's tiles (a
        // shorter first or last one among tiles of the typical length) share
        // one set of pages, touched by the first: the pages a shorter tile
        // leaves alone cost nothing.
        size_t more[kBuffers], more_src = 0, more_dst = 0;
        std::vector<Step> unused;
        Value end;
        if (lay_out(net, net->typical_len, &unused, &end, more, &more_src, &more_dst)) {
            for (int b = 0; b < kBuffers; ++b) need[b] = std::max(need[b], more[b]);
        }
    }
    size_t scratch = 64;
    for (const Layer& l : net->layers) scratch = std::max({scratch, l.big.scratch, l.small.scratch});
    bool ok = true;
    for (int b = kStreamA; b < kBuffers; ++b) ok = ok && net->buffers[b].reserve(need[b]);
    ok = ok && net->src_tile.reserve(src_tile) && net->dst_tile.reserve(dst_tile) && net->scratch.reserve(scratch);
    if (!ok) {
        std::fprintf(stderr, "%s ERROR: OOM allocating activations for T=%lld\n", net->tag.c_str(), (long long)len);
        return false;
    }
    net->scratch_mem = memory({{int64_t(net->scratch.bytes)}, dt::u8, tag::x}, net->eng, net->scratch.data.get());
    std::fprintf(stderr, "%s Plan: %zu convolutions, T=%lld\n", net->tag.c_str(), steps.size(), (long long)len);
    net->steps = std::move(steps);
    net->result = result;
    net->plan_len = len;
    return true;
}

// Input rows [first, first + rows) of a layer (zeros outside [0, length)),
// through the layer's snake when it has one, into the tile buffer.
void fill_tile(VAECpuNet* net, const Layer& l, const float* src, int64_t length, int64_t first, int64_t rows,
               void* tile) {
    const int64_t C = l.in;
    const size_t es = type_size(l.src_type);
    const bool bf16 = l.src_type == dt::bf16;
    const int64_t lo = std::clamp<int64_t>(-first, 0, rows);           // rows before the signal
    const int64_t hi = std::clamp<int64_t>(length - first, lo, rows);  // end of the rows inside it
    auto* bytes = static_cast<uint8_t*>(tile);
    if (lo > 0) std::memset(bytes, 0, size_t(lo * C) * es);
    if (hi < rows) std::memset(bytes + size_t(hi * C) * es, 0, size_t((rows - hi) * C) * es);
    const float* x = src + (first + lo) * C;
    void* y = bytes + size_t(lo * C) * es;
    const int64_t n = hi - lo;
    if (!l.has_snake) {
        std::memcpy(y, x, size_t(n * C) * sizeof(float));  // a plain input is single precision
        return;
    }
    const int64_t chunk = std::max<int64_t>(1, 4096 / std::max<int64_t>(C, 1));
    const int64_t pieces = (n + chunk - 1) / chunk;
#pragma omp parallel for schedule(static) num_threads(net->threads)
    for (int64_t p = 0; p < pieces; ++p) {
        snake_rows(x, y, bf16, l.snake.alpha.data(), l.snake.inv_beta.data(), p * chunk, std::min(n, (p + 1) * chunk),
                   C);
    }
}

void run_layer(VAECpuNet* net, const Step& s) {
    const Layer& l = *s.layer;
    const float* src = address(net, s.src);
    float* dst = address(net, s.dst);
    const int64_t n_out = s.dst.length, L = s.src.length;
    for (int64_t o0 = 0; o0 < n_out;) {
        const Kernel& k = n_out - o0 >= l.big.frames ? l.big : l.small;
        const int64_t n = std::min(k.frames, n_out - o0);
        const int64_t first = o0 * l.stride - l.pad, rows = tile_input(l, k.frames);
        void* in = const_cast<float*>(src + first * l.in);
        if (l.has_snake || first < 0 || first + rows > L) {
            in = net->src_tile.data.get();
            fill_tile(net, l, src, L, first, rows, in);
        }
        float* out = dst + o0 * l.out;
        const size_t out_bytes = size_t(n) * size_t(l.out) * sizeof(float);
        if (n < k.frames) {  // the last rows: through the tile buffer, which holds the whole kernel's output
            out = reinterpret_cast<float*>(net->dst_tile.data.get());
            if (l.sum) std::memcpy(out, dst + o0 * l.out, out_bytes);
        }
        memory m_src(k.src_md, net->eng, in), m_dst(k.dst_md, net->eng, out);
        std::unordered_map<int, memory> args{{DNNL_ARG_SRC, m_src},
                                             {DNNL_ARG_WEIGHTS, k.weights},
                                             {DNNL_ARG_DST, m_dst},
                                             {DNNL_ARG_SCRATCHPAD, net->scratch_mem}};
        if (l.bias) args.emplace(DNNL_ARG_BIAS, l.bias);
        k.prim.execute(net->strm, args);
        if (n < k.frames) std::memcpy(dst + o0 * l.out, out, out_bytes);
        o0 += n;
    }
}

}  // namespace

// ---- interface ------------------------------------------------------------------

const char* vae_kernels_name(VAEKernels k) {
    switch (k) {
        case VAEKernels::automatic:
            return "automatic";
        case VAEKernels::ggml:
            return "ggml";
        case VAEKernels::f32:
            return "oneDNN f32";
        case VAEKernels::bf16:
            return "oneDNN bf16";
    }
    return "?";
}

bool vae_cpu_has_bf16() {
    return cpu_isa() == Isa::avx512_bf16;
}

const char* vae_cpu_isa_name() {
    switch (cpu_isa()) {
        case Isa::avx512_bf16:
            return "AVX-512 with BF16";
        case Isa::avx512:
            return "AVX-512";
        case Isa::avx2:
            return "AVX2";
        case Isa::plain:
            break;
    }
    return "SSE";
}

void vae_cpu_snake_rows(const float* x, void* y, bool bf16, const float* alpha, const float* inv_beta, int64_t rows,
                        int64_t channels) {
    if (bf16 && !vae_cpu_has_bf16()) return;
    snake_rows(x, y, bf16, alpha, inv_beta, 0, rows, channels);
}

VAEKernels vae_kernels_resolve(VAEKernels wanted, bool has_gpu) {
    switch (wanted) {
        case VAEKernels::automatic:
            return has_gpu ? VAEKernels::ggml : VAEKernels::f32;
        case VAEKernels::bf16:
            return vae_cpu_has_bf16() ? VAEKernels::bf16 : VAEKernels::f32;
        default:
            return wanted;
    }
}

VAECpuNet* vae_cpu_new(VAEKernels kernels, int32_t in_channels, int64_t typical_length, int32_t threads,
                       const char* tag) {
    auto* net = new VAECpuNet();
    net->kernels = kernels == VAEKernels::bf16 ? VAEKernels::bf16 : VAEKernels::f32;
    net->in_channels = in_channels;
    net->threads = std::max(threads, 1);
    net->tag = tag;
    net->typical_len = std::max<int64_t>(typical_length, 1);
    net->cur_len = net->typical_len;
    net->cur_ch = in_channels;
    return net;
}

void vae_cpu_free(VAECpuNet* net) {
    delete net;
}

void vae_cpu_allow_bf16(VAECpuNet* net, bool allow) {
    net->allow_bf16 = allow;
}

bool vae_cpu_add_conv(VAECpuNet* net, const float* weights, const float* bias, int32_t out, int32_t kernel,
                      int32_t stride, int32_t padding, int32_t dilation) {
    Layer l(LayerKind::conv);
    l.out = out;
    l.kernel = kernel;
    l.stride = stride;
    l.pad = padding;
    l.dilation = dilation;
    return add_layer(net, std::move(l), weights, bias);
}

bool vae_cpu_add_upsample(VAECpuNet* net, const uint8_t* bf16_weights, const float* in_scale, const float* bias,
                          int32_t out, int32_t stride, int32_t crop) {
    // Output frame q * s + r takes tap r of input frame q and tap s + r of frame
    // q - 1: a kernel-2 convolution (one frame of padding at each end) whose
    // output channel r * out + c is channel c of frame q * s + r, so that its
    // channels-last result is the upsampled signal, uncropped, as it is.
    // Rearranged in squares of 16 output by 16 input channels: the square's
    // file rows are read in pieces of 16 * K values and its output rows
    // written in pieces of 32. Left uninitialised: the threads touch its fresh
    // pages first.
    constexpr int32_t kSquare = 16;
    const int32_t in = net->cur_ch, K = 2 * stride;
    std::unique_ptr<float[]> w(new float[size_t(stride) * size_t(out) * size_t(in) * 2]);
    const int32_t c_squares = (out + kSquare - 1) / kSquare;
#pragma omp parallel for schedule(static) num_threads(net->threads)
    for (int32_t cs = 0; cs < c_squares; ++cs) {
        const int32_t c0 = cs * kSquare, c1 = std::min(out, c0 + kSquare);
        for (int32_t i0 = 0; i0 < in; i0 += kSquare) {
            const int32_t i1 = std::min(in, i0 + kSquare);
            for (int32_t c = c0; c < c1; ++c)
                for (int32_t r = 0; r < stride; ++r) {
                    float* dst = &w[((size_t(r) * size_t(out) + size_t(c)) * size_t(in)) * 2];
                    for (int32_t i = i0; i < i1; ++i) {
                        const uint8_t* src = bf16_weights + (size_t(i) * size_t(out) + size_t(c)) * size_t(K) * 2;
                        dst[2 * size_t(i)] = in_scale[i] * bf16_at(src + 2 * size_t(stride + r));
                        dst[2 * size_t(i) + 1] = in_scale[i] * bf16_at(src + 2 * size_t(r));
                    }
                }
        }
    }
    std::vector<float> b;
    if (bias) {
        b.resize(size_t(stride) * size_t(out));
        for (int32_t r = 0; r < stride; ++r) std::copy(bias, bias + out, b.begin() + size_t(r) * size_t(out));
    }
    Layer l(LayerKind::conv);
    l.out = stride * out;
    l.kernel = 2;
    l.pad = 1;
    l.upsample = stride;
    l.crop = crop;
    return add_layer(net, std::move(l), w.get(), bias ? b.data() : nullptr);
}

void vae_cpu_add_snake(VAECpuNet* net, const float* alpha, const float* inv_beta) {
    net->snake.alpha.assign(alpha, alpha + net->cur_ch);
    net->snake.inv_beta.assign(inv_beta, inv_beta + net->cur_ch);
    net->pending_snake = true;
}

void vae_cpu_begin_residual(VAECpuNet* net) {
    net->layers.push_back(Layer(LayerKind::begin_residual));
}

bool vae_cpu_end_residual(VAECpuNet* net) {
    if (net->failed) return false;
    // The unit's last convolution adds onto the unit's input.
    Layer& last = net->layers.back();
    last.sum = true;
    try {
        ThreadScope ts(net->threads);
        make_kernels(net, last);
    } catch (const dnnl::error& e) {
        std::fprintf(stderr, "%s FATAL: oneDNN cannot set up a residual convolution (%s)\n", net->tag.c_str(),
                     e.what());
        net->failed = true;
        return false;
    }
    net->layers.push_back(Layer(LayerKind::end_residual));
    return true;
}

size_t vae_cpu_weight_bytes(const VAECpuNet* net) {
    return net->weight_bytes;
}

size_t vae_cpu_work_bytes(const VAECpuNet* net) {
    size_t n = net->scratch.bytes + net->src_tile.bytes + net->dst_tile.bytes;
    for (const Block& b : net->buffers) n += b.bytes;
    return n;
}

const char* vae_cpu_kernel_info(const VAECpuNet* net) {
    return net->kernel_info.c_str();
}

int64_t vae_cpu_run(VAECpuNet* net, const float* input, int64_t length) {
    if (!net || !input || length < 1 || net->failed) return -1;
    net->input = input;
    try {
        if (net->plan_len != length && !build_plan(net, length)) return -1;
        ThreadScope ts(net->threads);
        for (const Step& s : net->steps) run_layer(net, s);
        net->strm.wait();
    } catch (const dnnl::error& e) {
        std::fprintf(stderr, "%s ERROR: oneDNN failed for T=%lld (%s)\n", net->tag.c_str(), (long long)length,
                     e.what());
        net->plan_len = 0;
        return -1;
    }
    return net->result.length;
}

const float* vae_cpu_output(const VAECpuNet* net) {
    return reinterpret_cast<const float*>(net->buffers[net->result.buf].data.get()) + net->result.offset;
}

int32_t vae_cpu_out_channels(const VAECpuNet* net) {
    return net->result.channels;
}
