// Writes small DiT files with the real tensor names and fixed widths (64
// latent channels, 128 context channels, 2048-wide encoder rows) and a chosen
// body size, keeping the float values for reference computations.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"

namespace fixture {

class GGUFWriter;

struct TinyDiTSpec {
    int32_t hidden = 32;
    int32_t ffn = 48;
    int32_t heads = 4;
    int32_t kv_heads = 2;
    int32_t head_dim = 8;
    int32_t layers = 2;
    int32_t patch = 2;
    int32_t window = 1;
    float rope_theta = 10000.0f;
    float eps = 1e-6f;
    ggml_type matrix_type = GGML_TYPE_F32;  // projections
    // Per-projection overrides of block 0's self-attention types (GGML_TYPE_COUNT: matrix_type).
    ggml_type q_type = GGML_TYPE_COUNT, k_type = GGML_TYPE_COUNT, v_type = GGML_TYPE_COUNT;
    ggml_type norm_type = GGML_TYPE_F32;  // the blocks' self-attention norm weights
    bool null_condition = true;
    uint32_t seed = 7;
    float scale = 0.25f;
    // Metadata overrides for refusal tests: key -> value (u32), or removal when negative.
    std::map<std::string, int64_t> u32_overrides;
    bool omit_rope_theta = false;
    bool keep_values = true;  // off for large files: TinyDiT::values stays empty
    // Tensors written with another shape (refusal tests).
    std::map<std::string, std::vector<int64_t>> reshape;
    // Values written instead of the random ones, by tensor name (counts must match).
    std::map<std::string, std::vector<float>> values;
};

struct TinyDiT {
    TinyDiTSpec spec;
    std::map<std::string, std::vector<float>> values;  // every tensor as written, before type conversion
    std::map<std::string, ggml_type> types;            // the type each tensor is stored in
    const std::vector<float>& at(const std::string& name) const { return values.at(name); }
};

// Writes the file; false when it cannot be written.
bool write_tiny_dit(const std::string& path, const TinyDiTSpec& spec, TinyDiT* out = nullptr);
// Adds the DiT's keys and tensors to a file being built (other modules may share it).
void add_tiny_dit(GGUFWriter& w, const TinyDiTSpec& spec, TinyDiT* out = nullptr);

}  // namespace fixture
