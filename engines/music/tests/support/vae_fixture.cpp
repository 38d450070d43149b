/*
 * Fills a GGUF writer with random weights for a five-block audio decoder or encoder of given
 * channel widths. Both builders walk the blocks with a running channel count and hand each tensor
 * to an Adder, which draws the values, applies the requested damage and, if asked, keeps a copy
 * for comparison. The seed advances with each tensor written, so the order of the calls decides
 * the values.
 */
#include "vae_fixture.h"

#include <string>

namespace fixture {
namespace {

// Both stride lists multiply to 1920, the samples per latent frame: 48,000 samples a second make
// 25 frames.
constexpr int kDecStrides[5] = {10, 6, 4, 4, 2};
constexpr int kEncStrides[5] = {2, 4, 4, 6, 10};

struct Adder {
    GGUFWriter& w;
    VaeValues* values;
    uint32_t seed;
    const VaeDamage& damage;

    // Values in [centre - spread, centre + spread), rounded to BF16.
    void add(const std::string& name, std::vector<int64_t> ne, float centre, float spread) {
        // A dropped tensor returns before the seed advances, so the tensors after it get other
        // values than in the undamaged file.
        if (name == damage.drop) return;
        // Widening comes before the count, so the data still fills the stated shape: {7, 64, 16}
        // becomes {7, 64, 17} with 7616 values.
        if (name == damage.widen) ne.back() += 1;
        size_t n = 1;
        for (int64_t d : ne) n *= size_t(d);
        std::vector<float> v = random_floats(n, seed++, spread);
        // Rounding before the write makes the kept values equal to what a BF16 tensor holds, so
        // comparisons need no tolerance for storage.
        for (float& x : v) x = ggml_bf16_to_fp32(ggml_fp32_to_bf16(x + centre));
        w.add_tensor(name, name == damage.as_f16 ? GGML_TYPE_F16 : GGML_TYPE_BF16, ne, v);
        if (values) (*values)[name] = std::move(v);
    }
    void conv(const std::string& name, int64_t k, int64_t in, int64_t out, bool bias) {
        add(name + ".weight_v", {k, in, out}, 0.0f, 1.0f);
        // One gain per output channel, drawn from about 0.4 to 0.8 and so never zero or negative.
        add(name + ".weight_g", {1, 1, out}, 0.6f, 0.2f);
        if (bias) add(name + ".bias", {out}, 0.0f, 0.2f);
    }
    void snake(const std::string& name, int64_t ch) {
        add(name + ".alpha", {1, ch, 1}, 0.0f, 0.5f);
        add(name + ".beta", {1, ch, 1}, 1.0f, 0.3f);
    }
    void res_unit(const std::string& p, int64_t ch) {
        snake(p + ".snake1", ch);
        conv(p + ".conv1", 7, ch, ch, true);
        snake(p + ".snake2", ch);
        conv(p + ".conv2", 1, ch, ch, true);
    }
};

std::string unit(const std::string& block, int r) {
    return block + ".res_unit" + std::to_string(r + 1);
}

}  // namespace

VaeShape vae_decoder_real_shape() {
    return VaeShape{2048, {1024, 512, 256, 128, 128}};
}
VaeShape vae_encoder_real_shape() {
    return VaeShape{128, {128, 256, 512, 1024, 2048}};
}

void add_vae_decoder(GGUFWriter& w, const VaeShape& shape, uint32_t seed, VaeValues* values, const VaeDamage& damage) {
    Adder a{w, values, seed, damage};
    a.conv("decoder.conv1", 7, 64, shape.stem, true);
    int64_t ch = shape.stem;
    for (int b = 0; b < 5; ++b) {
        const std::string p = "decoder.block." + std::to_string(b);
        // The kernel is twice the stride: block 0 has stride 10 and width 20, and at the real
        // widths takes 2048 channels to 1024. The residual units follow at the new width.
        const int64_t s = kDecStrides[b], out = shape.out[size_t(b)];
        a.snake(p + ".snake1", ch);
        // Transposed convolution: one gain per input channel.
        a.add(p + ".conv_t1.weight_v", {2 * s, out, ch}, 0.0f, 1.0f);
        a.add(p + ".conv_t1.weight_g", {1, 1, ch}, 0.6f, 0.2f);
        a.add(p + ".conv_t1.bias", {out}, 0.0f, 0.2f);
        for (int r = 0; r < 3; ++r) a.res_unit(unit(p, r), out);
        ch = out;
    }
    a.snake("decoder.snake1", ch);
    a.conv("decoder.conv2", 7, ch, 2, false);
}

void add_vae_encoder(GGUFWriter& w, const VaeShape& shape, uint32_t seed, VaeValues* values, const VaeDamage& damage) {
    Adder a{w, values, seed, damage};
    a.conv("encoder.conv1", 7, 2, shape.stem, true);
    int64_t ch = shape.stem;
    for (int b = 0; b < 5; ++b) {
        const std::string p = "encoder.block." + std::to_string(b);
        const int64_t s = kEncStrides[b], out = shape.out[size_t(b)];
        // Here the residual units run at the incoming width, before the strided convolution
        // changes it; the decoder does it the other way round.
        for (int r = 0; r < 3; ++r) a.res_unit(unit(p, r), ch);
        a.snake(p + ".snake1", ch);
        a.conv(p + ".conv1", 2 * s, ch, out, true);
        ch = out;
    }
    a.snake("encoder.snake1", ch);
    a.conv("encoder.conv2", 3, ch, 128, true);
}

}  // namespace fixture
