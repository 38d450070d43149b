// Randomly initialised audio VAE networks written as GGUF files (BF16, the
// file layout the engine reads), at any channel widths.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gguf_writer.h"

namespace fixture {

// Values of every tensor as stored (already rounded to BF16), by name.
using VaeValues = std::map<std::string, std::vector<float>>;

struct VaeShape {
    int stem = 0;              // channels after the first convolution
    std::array<int, 5> out{};  // channels after each block
};

// The real networks' widths.
VaeShape vae_decoder_real_shape();  // 2048; 1024, 512, 256, 128, 128
VaeShape vae_encoder_real_shape();  // 128; 128, 256, 512, 1024, 2048

// A damaged file: one tensor left out, one stored as F16, one whose outermost
// dimension is one larger than it should be.
struct VaeDamage {
    std::string drop;
    std::string as_f16;
    std::string widen;
};

// Adds the decoder's (or encoder's) tensors. `values` may be null, which keeps
// nothing back (large networks).
void add_vae_decoder(GGUFWriter& w, const VaeShape& shape, uint32_t seed, VaeValues* values,
                     const VaeDamage& damage = {});
void add_vae_encoder(GGUFWriter& w, const VaeShape& shape, uint32_t seed, VaeValues* values,
                     const VaeDamage& damage = {});

}  // namespace fixture
