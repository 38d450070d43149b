// A plain double-precision Qwen3 block (RMS norms, grouped-query attention
// with per-head norms and NeoX RoPE, SwiGLU MLP), the reference the ggml
// encoders and layers are checked against.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "qwen3.h"

namespace fixture {

// Row-major [out][in] matrices, as a GGUF file's [in, out] tensor holds them.
struct Qwen3RefWeights {
    Qwen3Config cfg;
    std::vector<float> in_norm, post_norm, q, k, v, o, q_norm, k_norm, gate, up, down;
};

// The layer's weights from tensors named prefix + the usual suffixes.
Qwen3RefWeights qwen3_ref_weights(const std::map<std::string, std::vector<float>>& values, const std::string& prefix,
                                  const Qwen3Config& cfg);

std::vector<double> qwen3_ref_rms_norm(const std::vector<double>& x, const std::vector<float>& w, double eps);
// rows x x.size() matrix times x.
std::vector<double> qwen3_ref_matvec(const std::vector<float>& m, int rows, const std::vector<double>& x);

// One layer over T tokens. x: [T][hidden]; mask: [T queries][T keys], added
// to the scores, or empty for full attention.
std::vector<double> qwen3_ref_layer(const Qwen3RefWeights& w, const std::vector<double>& x, const std::vector<int>& pos,
                                    const std::vector<float>& mask);

// Every row of x (rows of `width` values) normed and multiplied by w.
std::vector<double> qwen3_ref_norm_rows(const std::vector<double>& x, int width, const std::vector<float>& w,
                                        double eps);

double max_abs_diff(const std::vector<float>& got, const std::vector<double>& want);

}  // namespace fixture
