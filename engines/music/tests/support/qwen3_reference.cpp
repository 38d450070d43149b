/*
 * Computes one Qwen3 transformer layer in double precision, step by step, as a yardstick for float
 * results. qwen3_ref_weights collects a layer's tensors next to its config, and qwen3_ref_layer
 * runs the tokens through them using the norm and matrix helpers. max_abs_diff then reduces a
 * comparison to one number. The functions share no state and do not check sizes against each
 * other, so weights, config and input have to belong together.
 */
#include "qwen3_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fixture {

// Lookups go through at(), so a missing tensor throws std::out_of_range here instead of leaving an
// empty matrix to be indexed later.
Qwen3RefWeights qwen3_ref_weights(const std::map<std::string, std::vector<float>>& v, const std::string& p,
                                  const Qwen3Config& cfg) {
    Qwen3RefWeights w;
    w.cfg = cfg;
    w.in_norm = v.at(p + ".input_layernorm.weight");
    w.post_norm = v.at(p + ".post_attention_layernorm.weight");
    w.q = v.at(p + ".self_attn.q_proj.weight");
    w.k = v.at(p + ".self_attn.k_proj.weight");
    w.v = v.at(p + ".self_attn.v_proj.weight");
    w.o = v.at(p + ".self_attn.o_proj.weight");
    w.q_norm = v.at(p + ".self_attn.q_norm.weight");
    w.k_norm = v.at(p + ".self_attn.k_norm.weight");
    w.gate = v.at(p + ".mlp.gate_proj.weight");
    w.up = v.at(p + ".mlp.up_proj.weight");
    w.down = v.at(p + ".mlp.down_proj.weight");
    return w;
}

// Divides x by the root of its mean square, then scales by w: {3, 4} has mean square 12.5 and
// becomes about {0.85, 1.13} under unit weights. A positive eps keeps an all-zero x from dividing
// by zero.
std::vector<double> qwen3_ref_rms_norm(const std::vector<double>& x, const std::vector<float>& w, double eps) {
    double ss = 0;
    for (double e : x) ss += e * e;
    const double inv = 1.0 / std::sqrt(ss / (double)x.size() + eps);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * w[i];
    return y;
}

// The column count is taken from x, so an x of the wrong length would misplace each row after the
// first.
std::vector<double> qwen3_ref_matvec(const std::vector<float>& m, int rows, const std::vector<double>& x) {
    std::vector<double> y((size_t)rows, 0.0);
    const size_t cols = x.size();
    for (int r = 0; r < rows; ++r) {
        double s = 0;
        for (size_t c = 0; c < cols; ++c) s += double(m[(size_t)r * cols + c]) * x[c];
        y[(size_t)r] = s;
    }
    return y;
}

std::vector<double> qwen3_ref_norm_rows(const std::vector<double>& x, int width, const std::vector<float>& w,
                                        double eps) {
    std::vector<double> out;
    out.reserve(x.size());
    // Only complete rows are taken: 10 values at width 4 give rows at 0 and 4, and the last 2
    // values are dropped.
    for (size_t r = 0; r + (size_t)width <= x.size(); r += (size_t)width) {
        std::vector<double> row(x.begin() + (std::ptrdiff_t)r, x.begin() + (std::ptrdiff_t)(r + (size_t)width));
        row = qwen3_ref_rms_norm(row, w, eps);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// Works in two passes, because a query may attend to any token: first the queries, keys and values
// of the whole sequence, then attention and MLP per token. T comes from pos, so x must hold T * H
// values.
std::vector<double> qwen3_ref_layer(const Qwen3RefWeights& w, const std::vector<double>& x, const std::vector<int>& pos,
                                    const std::vector<float>& mask) {
    const Qwen3Config& c = w.cfg;
    const int T = (int)pos.size(), H = c.hidden_size, hd = c.head_dim;
    const double eps = c.rms_norm_eps;
    std::vector<std::vector<double>> q((size_t)T), k((size_t)T), v((size_t)T);
    for (int t = 0; t < T; ++t) {
        std::vector<double> xt(x.begin() + (std::ptrdiff_t)t * H, x.begin() + (std::ptrdiff_t)(t + 1) * H);
        std::vector<double> h = qwen3_ref_rms_norm(xt, w.in_norm, eps);
        q[(size_t)t] = qwen3_ref_matvec(w.q, c.n_heads * hd, h);
        k[(size_t)t] = qwen3_ref_matvec(w.k, c.n_kv_heads * hd, h);
        v[(size_t)t] = qwen3_ref_matvec(w.v, c.n_kv_heads * hd, h);
        // Norms each head separately with the same head_dim weights, then rotates it. The values v
        // get neither step.
        auto head_norm_rope = [&](std::vector<double>& z, int heads, const std::vector<float>& nw) {
            for (int hh = 0; hh < heads; ++hh) {
                std::vector<double> seg(z.begin() + hh * hd, z.begin() + (hh + 1) * hd);
                seg = qwen3_ref_rms_norm(seg, nw, eps);
                for (int i = 0; i < hd / 2; ++i) {
                    // Higher pairs turn more slowly: with hd 8 and base 10000, position 5 turns
                    // pair 0 by 5 radians and pair 1 by 0.5.
                    const double theta = pos[(size_t)t] * std::pow(double(c.rope_theta), -2.0 * i / hd);
                    const double a = seg[(size_t)i], b = seg[(size_t)(i + hd / 2)];
                    seg[(size_t)i] = a * std::cos(theta) - b * std::sin(theta);
                    seg[(size_t)(i + hd / 2)] = a * std::sin(theta) + b * std::cos(theta);
                }
                std::copy(seg.begin(), seg.end(), z.begin() + hh * hd);
            }
        };
        head_norm_rope(q[(size_t)t], c.n_heads, w.q_norm);
        head_norm_rope(k[(size_t)t], c.n_kv_heads, w.k_norm);
    }
    const double scale = 1.0 / std::sqrt(double(hd));
    // Neighbouring query heads share a key/value head: 4 heads over 2 give group 2, so heads 0 and
    // 1 use 0, and heads 2 and 3 use 1. n_heads must be a multiple of n_kv_heads, or kvh could
    // pass the last one.
    const int group = c.n_heads / c.n_kv_heads;
    std::vector<double> out((size_t)T * H);
    for (int i = 0; i < T; ++i) {
        std::vector<double> attn((size_t)c.n_heads * hd, 0.0);
        for (int hh = 0; hh < c.n_heads; ++hh) {
            const int kvh = hh / group;
            std::vector<double> s((size_t)T);
            double mx = -std::numeric_limits<double>::infinity();
            for (int j = 0; j < T; ++j) {
                double d = 0;
                for (int e = 0; e < hd; ++e)
                    d += q[(size_t)i][(size_t)(hh * hd + e)] * k[(size_t)j][(size_t)(kvh * hd + e)];
                // The mask goes in before the softmax, so minus infinity becomes a weight of 0.
                // Each query needs at least one finite score.
                s[(size_t)j] = d * scale + (mask.empty() ? 0.0 : double(mask[(size_t)i * T + j]));
                mx = std::max(mx, s[(size_t)j]);
            }
            double z = 0;
            // With the largest score subtracted, no exponent exceeds 0 and exp cannot overflow;
            // the ratios s / z stay the same.
            for (int j = 0; j < T; ++j) z += (s[(size_t)j] = std::exp(s[(size_t)j] - mx));
            for (int j = 0; j < T; ++j)
                for (int e = 0; e < hd; ++e)
                    attn[(size_t)(hh * hd + e)] += s[(size_t)j] / z * v[(size_t)j][(size_t)(kvh * hd + e)];
        }
        std::vector<double> r = qwen3_ref_matvec(w.o, H, attn);
        for (int e = 0; e < H; ++e) r[(size_t)e] += x[(size_t)i * H + e];
        std::vector<double> m = qwen3_ref_rms_norm(r, w.post_norm, eps);
        std::vector<double> g = qwen3_ref_matvec(w.gate, c.intermediate_size, m),
                            u = qwen3_ref_matvec(w.up, c.intermediate_size, m);
        for (int e = 0; e < c.intermediate_size; ++e)
            g[(size_t)e] = g[(size_t)e] / (1.0 + std::exp(-g[(size_t)e])) * u[(size_t)e];
        std::vector<double> d = qwen3_ref_matvec(w.down, H, g);
        for (int e = 0; e < H; ++e) out[(size_t)i * H + e] = r[(size_t)e] + d[(size_t)e];
    }
    return out;
}

double max_abs_diff(const std::vector<float>& a, const std::vector<double>& b) {
    double d = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::max(d, std::abs(double(a[i]) - b[i]));
    // A length mismatch counts as an infinite difference, so no finite tolerance accepts it.
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    return d;
}

}  // namespace fixture
