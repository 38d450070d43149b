/*
 * Builds tiny Qwen3-style language models in memory, writes them as GGUF files and computes their
 * expected logits in double precision. A TinyLm comes either from tiny_lm_random, with plain
 * random weights, or from tiny_lm_steered, whose output head is shaped so that sampling favours
 * chosen tokens. The same TinyLm then goes to write_tiny_lm and to tiny_lm_reference, so a loaded
 * file can be compared with the reference. An empty head means tied embeddings to both of them.
 */
#include "tiny_lm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "bpe.h"
#include "gguf_writer.h"
#include "tiny_vocab.h"

namespace fixture {

namespace {

// Random values shifted by one, so that a norm mostly passes its input through instead of wiping
// it out.
std::vector<float> norm_weight(int n, uint32_t seed) {
    std::vector<float> w = random_floats(size_t(n), seed, 0.3f);
    for (float& x : w) x += 1.0f;
    return w;
}

// Layer l draws from seeds seed + 100 * (l + 1) + 1 to + 11, so layers do not share values: seed 5
// gives 106 to 116, then 206 to 216. out_scale affects only o and down, the two matrices whose
// results are added to the hidden state; a small one leaves that state close to the token's
// embedding.
void random_layers(TinyLm& lm, uint32_t seed, float out_scale) {
    const int H = lm.hidden, I = lm.inter, QW = lm.heads * lm.head_dim, KW = lm.kv_heads * lm.head_dim;
    const float sh = 1.0f / std::sqrt(float(H));
    // random_layers appends, so layers from an earlier fill have to go first.
    lm.layer.clear();
    for (int l = 0; l < lm.layers; ++l) {
        const uint32_t s = seed + 100u * uint32_t(l + 1);
        TinyLmLayer L;
        L.in_norm = norm_weight(H, s + 1);
        L.post_norm = norm_weight(H, s + 2);
        L.q = random_floats(size_t(QW) * H, s + 3, 2.0f * sh);
        L.k = random_floats(size_t(KW) * H, s + 4, 2.0f * sh);
        L.v = random_floats(size_t(KW) * H, s + 5, sh);
        L.o = random_floats(size_t(H) * QW, s + 6, out_scale / std::sqrt(float(QW)));
        L.q_norm = norm_weight(lm.head_dim, s + 7);
        L.k_norm = norm_weight(lm.head_dim, s + 8);
        L.gate = random_floats(size_t(I) * H, s + 9, sh);
        L.up = random_floats(size_t(I) * H, s + 10, sh);
        L.down = random_floats(size_t(H) * I, s + 11, out_scale / std::sqrt(float(I)));
        lm.layer.push_back(std::move(L));
    }
}

using Vec = std::vector<double>;

Vec matvec(const std::vector<float>& w, const Vec& x, int rows) {
    const size_t cols = x.size();
    Vec y(size_t(rows), 0.0);
    for (int r = 0; r < rows; ++r) {
        double s = 0;
        for (size_t c = 0; c < cols; ++c) s += double(w[size_t(r) * cols + c]) * x[c];
        y[size_t(r)] = s;
    }
    return y;
}

Vec rms(const Vec& x, const float* w, double eps) {
    double ss = 0;
    for (double v : x) ss += v * v;
    const double inv = 1.0 / std::sqrt(ss / double(x.size()) + eps);
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * w[i];
    return y;
}

// Split-halves rotation of one head at position pos.
void rope(double* x, int d, int pos, double theta) {
    // Element i pairs with i + half, so d must be even. With d 4 and theta 10000, position 3 turns
    // pair 0 by 3 radians and pair 1 by 0.03.
    const int half = d / 2;
    for (int i = 0; i < half; ++i) {
        const double f = double(pos) * std::pow(theta, -2.0 * i / d);
        const double a = x[i], b = x[i + half];
        x[i] = a * std::cos(f) - b * std::sin(f);
        x[i + half] = a * std::sin(f) + b * std::cos(f);
    }
}

}  // namespace

// The vocabulary size stays at the TinyLm default. A tied model leaves head empty, and that
// emptiness, not the flag, is what the writer and the reference test.
TinyLm tiny_lm_random(int layers, int hidden, int heads, int kv_heads, int head_dim, int inter, bool tied,
                      uint32_t seed) {
    TinyLm lm;
    lm.layers = layers;
    lm.hidden = hidden;
    lm.heads = heads;
    lm.kv_heads = kv_heads;
    lm.head_dim = head_dim;
    lm.inter = inter;
    lm.tied = tied;
    lm.embed = random_floats(size_t(lm.vocab) * hidden, seed, 1.0f);
    if (!tied) lm.head = random_floats(size_t(lm.vocab) * hidden, seed + 1, 1.0f);
    lm.norm = norm_weight(hidden, seed + 2);
    random_layers(lm, seed, 1.0f);
    return lm;
}

// Steers through column 0 alone. Every embedding has 4 there, the layers add little because of
// their 0.05 output scale, and the final norm zeroes all other columns, so the logits barely
// depend on the tokens before. The layers still run in full.
TinyLm tiny_lm_steered(uint32_t seed, float end_bias, int first_code) {
    TinyLm lm;
    lm.tied = false;
    const int H = lm.hidden;
    lm.embed = random_floats(size_t(lm.vocab) * H, seed, 0.3f);
    for (int v = 0; v < lm.vocab; ++v) lm.embed[size_t(v) * H] = 4.0f;
    lm.norm.assign(size_t(H), 0.0f);
    lm.norm[0] = 1.0f;
    // Row v's first column sets logit v (about 4 times it); -8 never survives sampling.
    lm.head = random_floats(size_t(lm.vocab) * H, seed + 1, 0.05f);
    for (int v = 0; v < lm.vocab; ++v) {
        // Token ids are compared with character codes here: 32 for the space and 97 to 122 for the
        // letters. These rows keep their small random value, so their logits stay near 0.
        const bool letter = v == ' ' || (v >= 'a' && v <= 'z');
        // A window of 256 codes: first_code 100 selects codes 100 to 355. Their rows sit near 0.5,
        // a logit of about 2, while an end_bias of 0.25 gives the end token about 1.
        const bool code = v >= TOKEN_AUDIO_CODE0 + first_code && v < TOKEN_AUDIO_CODE0 + first_code + 256;
        if (code)
            lm.head[size_t(v) * H] += 0.5f;
        else if (!letter)
            lm.head[size_t(v) * H] = -8.0f;
    }
    // Comes after the loop so that it replaces whatever the loop stored in this row.
    lm.head[size_t(TOKEN_IM_END) * H] = end_bias;
    random_layers(lm, seed, 0.05f);
    return lm;
}

// The numbers come from the model itself, so the configuration agrees with the tensor shapes that
// write_tiny_lm derives from the same fields.
std::string tiny_lm_config(const TinyLm& lm) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "{\"vocab_size\": %d, \"hidden_size\": %d, \"intermediate_size\": %d, \"num_attention_heads\": %d, "
                  "\"num_key_value_heads\": %d, \"head_dim\": %d, \"num_hidden_layers\": %d, \"rope_theta\": %.1f, "
                  "\"rms_norm_eps\": %g, \"tie_word_embeddings\": %s}",
                  lm.vocab, lm.hidden, lm.inter, lm.heads, lm.kv_heads, lm.head_dim, lm.layers, double(lm.rope_theta),
                  double(lm.eps), lm.tied ? "true" : "false");
    return buf;
}

std::string write_tiny_lm(const TinyLm& lm, const TinyLmFile& how, const std::string& dir, const std::string& name) {
    GGUFWriter w;
    w.set_str("general.architecture", "acestep-lm");
    // A config_json given by the caller is written as it is, even if it disagrees with the
    // tensors.
    if (how.with_config)
        w.set_str("acestep.config_json", how.config_json.empty() ? tiny_lm_config(lm) : how.config_json);
    if (how.with_vocab) {
        // Built on the first call that needs it and reused by later ones.
        static const TinyVocab vocab = tiny_vocab(true);
        // A positive vocab_ids keeps only the first ids and is capped at the vocabulary's size;
        // zero or less keeps them all. The merges are written in full either way.
        const size_t ids =
            how.vocab_ids > 0 ? std::min(size_t(how.vocab_ids), vocab.tokens.size()) : vocab.tokens.size();
        w.set_arr_str("tokenizer.ggml.tokens",
                      std::vector<std::string>(vocab.tokens.begin(), vocab.tokens.begin() + ids));
        w.set_arr_str("tokenizer.ggml.merges", vocab.merges);
    }
    // Shapes below are {in, out}, the reverse of the row-major [out][in] vectors; the element
    // order in memory is the same.
    const int64_t H = lm.hidden, I = lm.inter, QW = int64_t(lm.heads) * lm.head_dim,
                  KW = int64_t(lm.kv_heads) * lm.head_dim;
    const ggml_type mt = how.matrix_type;
    w.add_tensor("model.embed_tokens.weight", mt, {H, lm.vocab}, lm.embed);
    w.add_tensor("model.norm.weight", GGML_TYPE_F32, {H}, lm.norm);
    // Left out for a tied model, and on request for an untied one, whose file then lacks the head
    // that its config announces.
    if (!lm.head.empty() && how.write_head) w.add_tensor("lm_head.weight", mt, {H, lm.vocab}, lm.head);
    for (int l = 0; l < lm.layers; ++l) {
        const TinyLmLayer& L = lm.layer[size_t(l)];
        const std::string p = "model.layers." + std::to_string(l);
        w.add_tensor(p + ".input_layernorm.weight", GGML_TYPE_F32, {H}, L.in_norm);
        w.add_tensor(p + ".post_attention_layernorm.weight", GGML_TYPE_F32, {H}, L.post_norm);
        w.add_tensor(p + ".self_attn.q_proj.weight", mt, {H, QW}, L.q);
        w.add_tensor(p + ".self_attn.k_proj.weight", mt, {H, KW}, L.k);
        w.add_tensor(p + ".self_attn.v_proj.weight", mt, {H, KW}, L.v);
        w.add_tensor(p + ".self_attn.o_proj.weight", mt, {QW, H}, L.o);
        w.add_tensor(p + ".self_attn.q_norm.weight", GGML_TYPE_F32, {lm.head_dim}, L.q_norm);
        w.add_tensor(p + ".self_attn.k_norm.weight", GGML_TYPE_F32, {lm.head_dim}, L.k_norm);
        w.add_tensor(p + ".mlp.gate_proj.weight", mt, {H, I}, L.gate);
        w.add_tensor(p + ".mlp.up_proj.weight", mt, {H, I}, L.up);
        w.add_tensor(p + ".mlp.down_proj.weight", mt, {I, H}, L.down);
    }
    const std::string path = dir + "/" + name;
    if (!w.write(path)) throw std::runtime_error("cannot write " + path);
    return path;
}

// Finds the setter through the backend's registry by name, so this code needs no direct link to
// the CPU backend. If the backend is null or a lookup fails, the thread count is left as it is.
void set_cpu_threads(ggml_backend_t cpu, int threads) {
    ggml_backend_dev_t dev = cpu ? ggml_backend_get_device(cpu) : nullptr;
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    void* fn = reg ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : nullptr;
    if (fn) reinterpret_cast<ggml_backend_set_n_threads_t>(fn)(cpu, threads);
}

// Returns the logits after the last token only, one per vocabulary id. tokens must not be empty,
// and each id must be below lm.vocab, since it indexes the embedding table directly.
std::vector<double> tiny_lm_reference(const TinyLm& lm, const std::vector<int32_t>& tokens) {
    const int H = lm.hidden, D = lm.head_dim, NH = lm.heads, NKV = lm.kv_heads, n = int(tokens.size());
    const int group = NH / NKV;
    std::vector<Vec> x(static_cast<size_t>(n), Vec(static_cast<size_t>(H)));
    for (int t = 0; t < n; ++t)
        for (int i = 0; i < H; ++i) x[size_t(t)][size_t(i)] = lm.embed[size_t(tokens[size_t(t)]) * H + i];
    for (const TinyLmLayer& L : lm.layer) {
        std::vector<Vec> q(static_cast<size_t>(n)), k(q), v(q);
        // All queries, keys and values are computed before the next loop changes x. That loop
        // reads other positions only through k and v, so it can update x in place.
        for (int t = 0; t < n; ++t) {
            const Vec h = rms(x[size_t(t)], L.in_norm.data(), lm.eps);
            q[size_t(t)] = matvec(L.q, h, NH * D);
            k[size_t(t)] = matvec(L.k, h, NKV * D);
            v[size_t(t)] = matvec(L.v, h, NKV * D);
            // The token's index serves as its position, starting at 0. Queries and keys are normed
            // per head before the rotation; values are left alone.
            for (int hh = 0; hh < NH; ++hh) {
                Vec part(q[size_t(t)].begin() + hh * D, q[size_t(t)].begin() + (hh + 1) * D);
                part = rms(part, L.q_norm.data(), lm.eps);
                rope(part.data(), D, t, lm.rope_theta);
                std::copy(part.begin(), part.end(), q[size_t(t)].begin() + hh * D);
            }
            for (int hh = 0; hh < NKV; ++hh) {
                Vec part(k[size_t(t)].begin() + hh * D, k[size_t(t)].begin() + (hh + 1) * D);
                part = rms(part, L.k_norm.data(), lm.eps);
                rope(part.data(), D, t, lm.rope_theta);
                std::copy(part.begin(), part.end(), k[size_t(t)].begin() + hh * D);
            }
        }
        for (int t = 0; t < n; ++t) {
            Vec attn(size_t(NH * D), 0.0);
            for (int hh = 0; hh < NH; ++hh) {
                // Each run of group query heads reads one key/value head: with 4 over 2, head 3
                // uses 1.
                const int kh = hh / group;
                std::vector<double> s(size_t(t + 1));
                double mx = -1e300;
                // Causal attention without a mask: token 2 scores only tokens 0, 1 and 2, so s has
                // t + 1 entries.
                for (int j = 0; j <= t; ++j) {
                    double d = 0;
                    for (int c = 0; c < D; ++c)
                        d += q[size_t(t)][size_t(hh * D + c)] * k[size_t(j)][size_t(kh * D + c)];
                    s[size_t(j)] = d / std::sqrt(double(D));
                    mx = std::max(mx, s[size_t(j)]);
                }
                double sum = 0;
                // Softmax relative to the largest score, which keeps exp at 1 or below.
                for (double& e : s) sum += (e = std::exp(e - mx));
                for (int j = 0; j <= t; ++j)
                    for (int c = 0; c < D; ++c)
                        attn[size_t(hh * D + c)] += s[size_t(j)] / sum * v[size_t(j)][size_t(kh * D + c)];
            }
            const Vec o = matvec(L.o, attn, H);
            for (int i = 0; i < H; ++i) x[size_t(t)][size_t(i)] += o[size_t(i)];
            const Vec m = rms(x[size_t(t)], L.post_norm.data(), lm.eps);
            // The gate passes through SiLU and multiplies the up projection, before down returns
            // to the hidden width.
            const Vec g = matvec(L.gate, m, lm.inter), u = matvec(L.up, m, lm.inter);
            Vec a(size_t(lm.inter));
            for (int i = 0; i < lm.inter; ++i)
                a[size_t(i)] = g[size_t(i)] / (1.0 + std::exp(-g[size_t(i)])) * u[size_t(i)];
            const Vec d = matvec(L.down, a, H);
            for (int i = 0; i < H; ++i) x[size_t(t)][size_t(i)] += d[size_t(i)];
        }
    }
    const Vec h = rms(x[size_t(n - 1)], lm.norm.data(), lm.eps);
    // A tied model scores the state against its embedding table, which has the same
    // [vocab][hidden] layout as a separate head.
    return matvec(lm.head.empty() ? lm.embed : lm.head, h, lm.vocab);
}

}  // namespace fixture
