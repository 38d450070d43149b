/*
 * Merges a LoRA or LoKr adapter read from a safetensors file into the 2-D weights of a GGUF model
 * while their uploads are still pending. adapter_merge opens the file, indexes the pending copies
 * by source address and takes the LoKr path when an entry name contains a LoKr factor, the LoRA
 * path otherwise. Both paths group entries by module, check shapes and types, and pass
 * adapter_merge_on_backend a builder for the delta graph. That function computes the new weight,
 * stores it in the context's staging list and redirects the pending copy to it, so merging must
 * precede the uploads. A module that fails a check keeps its base weight while the others go on.
 */
#include "adapter.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "ggml-alloc.h"
#include "safetensors.h"
#include "yyjson.h"

namespace {

bool ends_with(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    // The length test comes first because the unsigned subtraction would wrap for a string shorter
    // than the tail.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}
bool contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

// Axis 0 of a safetensors shape is the outermost one, the reverse of ggml, where ne[0] is the row
// width. A LoRA A matrix of shape [r, in] therefore becomes a tensor with ne {in, r}.
int64_t rows(const STEntry& e) {
    return st_extent(e, 0);
}
int64_t cols(const STEntry& e) {
    return st_extent(e, 1);
}

bool file_exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// The alpha of adapter_config.json: the number after the first quoted
// "lora_alpha" key, else after the first quoted "alpha" key. Only a finite
// number above 0 counts (0 or a negative value would merge nothing or the
// adapter negated). Absent when the file cannot be read or neither key gives one.
std::optional<double> config_alpha(const std::string& dir) {
    std::ifstream in(dir + "/adapter_config.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (const char* key : {"\"lora_alpha\"", "\"alpha\""}) {
        const size_t at = text.find(key);
        if (at == std::string::npos) continue;
        // The text is searched, not parsed as JSON, so only the first occurrence of each key is
        // looked at; nesting plays no part.
        size_t p = text.find(':', at + std::strlen(key));
        if (p == std::string::npos) continue;
        ++p;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r')) ++p;
        double v = 0;
        // from_chars skips no white space, hence the loop above. A quoted number or null fails
        // here and the search moves on to the next key.
        const auto r = std::from_chars(text.data() + p, text.data() + text.size(), v);
        if (r.ec == std::errc() && std::isfinite(v) && v > 0) return v;
    }
    return std::nullopt;
}

// The linear dimension a monolithic LoKr module is scaled by:
// __metadata__.lokr_config (a JSON text) .linear_dim, or 0.
int64_t lokr_linear_dim(const STFile& f) {
    int64_t dim = 0;
    // The JSON header lies between the 8-byte length prefix and the start of the tensor data.
    yyjson_doc* doc = yyjson_read(reinterpret_cast<const char*>(f.data + 8), size_t(f.data_start - 8), 0);
    // The yyjson getters accept null and pass it on, so a header that does not parse or lacks a
    // key ends with dim still 0.
    yyjson_val* cfg = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), "__metadata__"), "lokr_config");
    // The value is itself JSON stored as a string, so it needs a second parse.
    if (yyjson_is_str(cfg)) {
        yyjson_doc* inner = yyjson_read(yyjson_get_str(cfg), yyjson_get_len(cfg), 0);
        yyjson_val* v = yyjson_obj_get(yyjson_doc_get_root(inner), "linear_dim");
        if (yyjson_is_uint(v)) {
            const uint64_t u = yyjson_get_uint(v);
            // A number that does not fit int64_t counts as absent. Negative ones are returned as
            // they are; the caller rejects anything below 1.
            dim = u > uint64_t(INT64_MAX) ? 0 : int64_t(u);
        } else if (yyjson_is_sint(v)) {
            dim = yyjson_get_sint(v);
        }
        yyjson_doc_free(inner);
    }
    yyjson_doc_free(doc);
    return dim;
}

// n is the element count the caller worked out from the checked extents. On false the vector holds
// only zeros and must not be merged.
bool entry_floats(const STFile& f, const STEntry& e, int64_t n, std::vector<float>* out) {
    out->assign(size_t(n), 0.0f);
    return adapter_to_f32(st_entry_data(f, e), out->data(), n, e.dtype.c_str());
}

// A tensor of the merge graph and the floats the upload step writes into it.
ggml_tensor* factor(ggml_context* ctx, int64_t ne0, int64_t ne1) {
    return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
}
// Writes the whole vector, so its length must equal the tensor's element count, and the tensor
// must already have backend memory.
void put(ggml_tensor* t, const std::vector<float>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * 4);
}
// Rounds the values to BF16 precision inside the graph and returns them as F32, so the operations
// that follow still see F32 operands.
ggml_tensor* through_bf16(ggml_context* ctx, ggml_tensor* t) {
    return ggml_cast(ctx, ggml_cast(ctx, t, GGML_TYPE_BF16), GGML_TYPE_F32);
}

// Whether the backend can write the result in the weight's own type; probed
// with one row of the weight's width, so that block types see whole blocks.
bool can_cast_back(ggml_backend_t backend, ggml_type type, int64_t ne0) {
    if (type == GGML_TYPE_F32) return true;
    // Only descriptions are created here: the backend is asked about the cast, and nothing is
    // allocated on it or computed.
    ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* dst = ggml_cast(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0), type);
    const bool ok = ggml_backend_supports_op(backend, dst);
    ggml_free(ctx);
    return ok;
}

// The two halves of one LoRA pair, gathered from entries that may come in any order. The pointers
// refer to the entries of the open STFile and must not outlive it.
struct LoraModule {
    const STEntry* a = nullptr;
    const STEntry* b = nullptr;
    // Separates a stored alpha of 0, which gives a zero delta, from a missing one, which falls
    // back to the configuration or the rank.
    bool has_alpha = false;
    float alpha = 0.0f;
};

// The first loop collects pairs under their GGUF weight name, the second checks and merges them in
// name order. Returns the number of weights changed.
int adapter_merge_lora(WeightCtx* w, const GGUFModel& file, const STFile& f, const std::string& dir, float scale,
                       ggml_backend_t backend, const AdapterPendingIndex& index) {
    std::map<std::string, LoraModule> mods;
    for (const STEntry& e : f.entries) {
        const std::string& n = e.name;
        if (n.size() > 6 && ends_with(n, ".alpha") && e.dtype == "F32" && e.n_dims == 0) {
            // The made-up ending lets lora_base_name apply its prefix rules to an alpha entry too:
            // "layers.0.q.alpha" becomes "layers.0.q.lora_.x" and then
            // "decoder.layers.0.q.weight", the key its A and B entries get.
            const std::string base = lora_base_name(n.substr(0, n.size() - 6) + ".lora_.x");
            if (!base.empty()) {
                // Copied byte by byte because the entry's data need not be aligned for a float.
                std::memcpy(&mods[base].alpha, st_entry_data(f, e), sizeof(float));
                mods[base].has_alpha = true;
            }
            continue;
        }
        const std::string base = lora_base_name(n);
        if (base.empty()) continue;
        if (contains(n, ".lora_A.") || contains(n, ".lora_down.")) {
            // If two entries reduce to the same base name, the later one replaces the earlier.
            mods[base].a = &e;
        } else if (contains(n, ".lora_B.") || contains(n, ".lora_up.")) {
            mods[base].b = &e;
        }
    }
    const std::optional<double> cfg_alpha = config_alpha(dir);
    if (cfg_alpha) std::fprintf(stderr, "[Adapter] adapter_config.json: alpha=%g\n", *cfg_alpha);

    int merged = 0, skipped = 0;
    for (const auto& [name, m] : mods) {
        // A group with only a B half or only an alpha is passed over without a warning and is not
        // counted as skipped.
        if (!m.a) continue;
        const STEntry& A = *m.a;
        if (!m.b) {
            std::fprintf(stderr, "[Adapter] WARNING: no lora_B for %s, skipping\n", name.c_str());
            ++skipped;
            continue;
        }
        const STEntry& B = *m.b;
        const GGUFTensor* t = gf_tensor(file, name.c_str());
        if (!t) {
            std::fprintf(stderr, "[Adapter] WARNING: tensor %s not in GGUF, skipping\n", name.c_str());
            ++skipped;
            continue;
        }
        // A is [r, in] and B is [out, r], so the rank shows up in both and has to agree before the
        // product is defined.
        const int64_t r = rows(A);
        if (r < 1 || r != cols(B)) {
            std::fprintf(stderr, "[Adapter] WARNING: rank mismatch A=%lld vs B=%lld for %s\n", (long long)r,
                         (long long)cols(B), name.c_str());
            ++skipped;
            continue;
        }
        // ne[0] is the weight's input width and ne[1] its output count, matched below against A's
        // columns and B's rows.
        const int64_t in = t->ne[0], out = t->ne[1];
        if (in != cols(A) || out != rows(B)) {
            std::fprintf(stderr, "[Adapter] WARNING: shape mismatch for %s: LoRA [%lld,%lld] vs GGUF [%lld,%lld]\n",
                         name.c_str(), (long long)rows(B), (long long)cols(A), (long long)out, (long long)in);
            ++skipped;
            continue;
        }
        if (m.has_alpha && !std::isfinite(m.alpha)) {
            std::fprintf(stderr, "[Adapter] WARNING: non-finite alpha for %s, skipping\n", name.c_str());
            ++skipped;
            continue;
        }
        // The module's own alpha wins over the configuration's. With neither, alpha equals the
        // rank and the quotient below is 1.
        const double alpha = m.has_alpha ? double(m.alpha) : cfg_alpha ? *cfg_alpha : double(r);
        // With alpha 16, rank 8 and scale 0.5 the factor is 16 / 8 * 0.5 = 1. The user's scale is
        // already in it, which is why the merge call below passes a strength of 1.
        const float s = float(alpha / double(r) * double(scale));
        // The upload callback refers to these vectors, so they have to live until
        // adapter_merge_on_backend returns.
        std::vector<float> fa, fb;
        if (!entry_floats(f, A, r * in, &fa)) {
            std::fprintf(stderr, "[Adapter] WARNING: unsupported dtype %s for lora_A\n", A.dtype.c_str());
            ++skipped;
            continue;
        }
        if (!entry_floats(f, B, out * r, &fb)) {
            std::fprintf(stderr, "[Adapter] WARNING: unsupported dtype %s for lora_B\n", B.dtype.c_str());
            ++skipped;
            continue;
        }
        // Runs inside adapter_merge_on_backend while the tensors have no memory yet. It only
        // describes the product B * A; the factor values follow later through upload.
        const AdapterDeltaBuilder build = [&](ggml_context* ctx) {
            ggml_tensor* ta = factor(ctx, in, r);
            ggml_tensor* tb = factor(ctx, r, out);
            // ggml_mul_mat pairs rows of equal ne[0], so A is turned to make r the row width of
            // both operands. The copy is needed because the first operand may not be a transposed
            // view.
            ggml_tensor* at = ggml_cont(ctx, ggml_transpose(ctx, through_bf16(ctx, ta)));  // r-wide rows
            ggml_tensor* ba = ggml_mul_mat(ctx, at, through_bf16(ctx, tb));                // ne {in, out}
            adapter_delta_build d;
            d.delta = ggml_scale(ctx, ba, s);
            // The tensor pointers are captured by value since they are locals of the builder; the
            // float vectors belong to the caller and are captured by reference.
            d.upload = [ta, tb, &fa, &fb] {
                put(ta, fa);
                put(tb, fb);
            };
            return d;
        };
        if (adapter_merge_on_backend(w, index, gf_tensor_data(file, *t), t->type, in, out, nullptr, backend, 1.0f,
                                     name.c_str(), build)) {
            ++merged;
        } else {
            ++skipped;
        }
    }
    std::fprintf(stderr, "[Adapter] LoRA merged %d pairs (skipped %d), scale=%.2f\n", merged, skipped, double(scale));
    return merged;
}

// The parts of one LoKr module: w1, then either a whole w2 or its factors w2_a and w2_b, and an
// optional DoRA magnitude. The pointers refer to entries of the open STFile.
struct LoKrEntry {
    const STEntry* w1 = nullptr;
    const STEntry* w2 = nullptr;
    const STEntry* w2_a = nullptr;
    const STEntry* w2_b = nullptr;
    const STEntry* alpha = nullptr;
    const STEntry* dora_scale = nullptr;
};

int64_t product_or_minus_one(int64_t a, int64_t b) {
    int64_t p = 0;
    // An overflowing product becomes -1, which matches no weight extent, so the shape check
    // rejects the module.
    return __builtin_mul_overflow(a, b, &p) ? -1 : p;
}

// Unlike LoRA, module names here have their dots flattened to underscores, so they are looked up
// in a table built from the GGUF names. Returns the number of weights changed.
int adapter_merge_lokr(WeightCtx* w, const GGUFModel& file, const STFile& f, float scale, ggml_backend_t backend,
                       const AdapterPendingIndex& index) {
    std::map<std::string, LoKrEntry> mods;
    for (const STEntry& e : f.entries) {
        // The last dot separates module and field: "lycoris_layers_0_q.lokr_w1" gives
        // "lycoris_layers_0_q" and "lokr_w1".
        const size_t dot = e.name.rfind('.');
        if (dot == std::string::npos) continue;
        const std::string mod = e.name.substr(0, dot), field = e.name.substr(dot + 1);
        if (mod.rfind("lycoris_", 0) != 0) continue;
        // The module is created even when its field is not known below; it is then reported as
        // incomplete in the merge loop.
        LoKrEntry& m = mods[mod];
        if (field == "alpha")
            m.alpha = &e;
        else if (field == "lokr_w1")
            m.w1 = &e;
        else if (field == "lokr_w2")
            m.w2 = &e;
        else if (field == "lokr_w2_a")
            m.w2_a = &e;
        else if (field == "lokr_w2_b")
            m.w2_b = &e;
        else if (field == "dora_scale")
            m.dora_scale = &e;
    }
    // An underscore may stand for a dot or for itself, so names are flattened from the GGUF side
    // instead of being restored: "decoder.layers.0.q_proj.weight" is filed under
    // "lycoris_layers_0_q_proj".
    std::map<std::string, std::string> gguf_names;
    for (const GGUFTensor& t : file.tensors) {
        const std::string& n = t.name;
        // 8 and 7 are the lengths of "decoder." and ".weight". The size test drops
        // "decoder.weight", 14 characters long, where both share one dot and the length below
        // would wrap.
        if (n.rfind("decoder.", 0) != 0 || !ends_with(n, ".weight") || n.size() < 8 + 7) continue;
        std::string mid = n.substr(8, n.size() - 8 - 7);
        for (char& c : mid)
            if (c == '.') c = '_';
        // emplace keeps the first name if two weights flatten to the same key.
        gguf_names.emplace("lycoris_" + mid, n);
    }
    const int64_t linear_dim = lokr_linear_dim(f);

    int merged = 0, factorized = 0, monolithic = 0, dora = 0, skipped = 0;
    for (const auto& [mod, m] : mods) {
        // Exactly one form of w2 must be present. Half a factor pair does not count as split, so
        // it fails on its own and is ignored beside a whole w2.
        const bool full = m.w2 != nullptr, split = m.w2_a && m.w2_b;
        if (!m.w1 || !m.alpha || full == split) {
            std::fprintf(stderr, "[Adapter] WARNING: incomplete or ambiguous LoKr module %s, skipping\n", mod.c_str());
            ++skipped;
            continue;
        }
        const auto gn = gguf_names.find(mod);
        if (gn == gguf_names.end()) {
            std::fprintf(stderr, "[Adapter] WARNING: no GGUF tensor for %s, skipping\n", mod.c_str());
            ++skipped;
            continue;
        }
        const GGUFTensor* t = gf_tensor(file, gn->second.c_str());
        if (!t) {
            std::fprintf(stderr, "[Adapter] WARNING: tensor %s not in GGUF, skipping\n", gn->second.c_str());
            ++skipped;
            continue;
        }
        int64_t r = 0, r2 = 0, c2 = 0;
        if (split) {
            // w2_a is [r2, r] and w2_b is [r, c2], so the rank can be read from the shapes.
            r = cols(*m.w2_a);
            if (r < 1 || r != rows(*m.w2_b)) {
                std::fprintf(stderr, "[Adapter] WARNING: LoKr rank mismatch w2_a=%lld vs w2_b=%lld for %s\n",
                             (long long)r, (long long)rows(*m.w2_b), mod.c_str());
                ++skipped;
                continue;
            }
            r2 = rows(*m.w2_a);
            c2 = cols(*m.w2_b);
        } else {
            // A whole w2 does not show its rank, so the divisor of alpha comes from the file's
            // metadata, one value for all such modules.
            r = linear_dim;
            if (r < 1) {
                std::fprintf(stderr,
                             "[Adapter] WARNING: monolithic LoKr %s needs __metadata__.lokr_config.linear_dim, "
                             "skipping\n",
                             mod.c_str());
                ++skipped;
                continue;
            }
            r2 = rows(*m.w2);
            c2 = cols(*m.w2);
        }
        const int64_t r1 = rows(*m.w1), c1 = cols(*m.w1);
        const int64_t in = t->ne[0], out = t->ne[1];
        // The Kronecker product of [r1, c1] and [r2, c2] is [r1 * r2, c1 * c2]: a 4 x 4 w1 with a
        // 256 x 256 w2 fits a 1024 x 1024 weight.
        const int64_t kr = product_or_minus_one(r1, r2), kc = product_or_minus_one(c1, c2);
        if (kr != out || kc != in) {
            std::fprintf(stderr,
                         "[Adapter] WARNING: LoKr shape mismatch for %s: kron(%lldx%lld, %lldx%lld) = %lldx%lld vs "
                         "GGUF out=%lld in=%lld\n",
                         mod.c_str(), (long long)r1, (long long)c1, (long long)r2, (long long)c2, (long long)kr,
                         (long long)kc, (long long)out, (long long)in);
            ++skipped;
            continue;
        }
        float alpha = 0.0f;
        // Goes through the common conversion, so alpha may be F32, F16 or BF16 here, whereas the
        // LoRA path takes a stored alpha only as an F32 scalar.
        if (!adapter_to_f32(st_entry_data(f, *m.alpha), &alpha, 1, m.alpha->dtype.c_str())) {
            std::fprintf(stderr, "[Adapter] WARNING: unsupported alpha dtype %s for %s, skipping\n",
                         m.alpha->dtype.c_str(), mod.c_str());
            ++skipped;
            continue;
        }
        if (!std::isfinite(alpha)) {
            std::fprintf(stderr, "[Adapter] WARNING: non-finite alpha for %s, skipping\n", mod.c_str());
            ++skipped;
            continue;
        }
        // Filled according to the module's form and referenced by the upload callback, so they
        // must outlive the merge call. An empty mag later means no DoRA.
        std::vector<float> f1, f2, f2a, f2b, mag;
        if (!entry_floats(f, *m.w1, r1 * c1, &f1)) {
            std::fprintf(stderr, "[Adapter] WARNING: unsupported dtype %s for lokr_w1 %s\n", m.w1->dtype.c_str(),
                         mod.c_str());
            ++skipped;
            continue;
        }
        if (split) {
            if (!entry_floats(f, *m.w2_a, r2 * r, &f2a) || !entry_floats(f, *m.w2_b, r * c2, &f2b)) {
                std::fprintf(stderr, "[Adapter] WARNING: unsupported dtype in LoKr module %s, skipping\n", mod.c_str());
                ++skipped;
                continue;
            }
        } else if (!entry_floats(f, *m.w2, r2 * c2, &f2)) {
            std::fprintf(stderr, "[Adapter] WARNING: unsupported dtype %s for lokr_w2 %s\n", m.w2->dtype.c_str(),
                         mod.c_str());
            ++skipped;
            continue;
        }
        if (m.dora_scale) {
            // DoRA needs one magnitude per output row of the weight.
            if (rows(*m.dora_scale) != out) {
                std::fprintf(stderr, "[Adapter] WARNING: dora_scale dim0 %lld != out_feat %lld for %s\n",
                             (long long)rows(*m.dora_scale), (long long)out, mod.c_str());
                ++skipped;
                continue;
            }
            if (!entry_floats(f, *m.dora_scale, out, &mag)) {
                std::fprintf(stderr, "[Adapter] WARNING: unsupported dora_scale dtype %s for %s\n",
                             m.dora_scale->dtype.c_str(), mod.c_str());
                ++skipped;
                continue;
            }
        }
        // Alpha 8 with rank 16 gives 0.5. The user's scale is left out and handed on as strength,
        // because a DoRA merge applies it to the row factor and not to the delta.
        const float k = float(double(alpha) / double(r));
        const AdapterDeltaBuilder build = [&](ggml_context* ctx) {
            ggml_tensor* t1 = factor(ctx, c1, r1);
            ggml_tensor *t2 = nullptr, *ta = nullptr, *tb = nullptr, *w2 = nullptr;
            if (split) {
                ta = factor(ctx, r, r2);
                tb = factor(ctx, c2, r);
                w2 = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, tb)), ta);  // ne {c2, r2}
            } else {
                w2 = t2 = factor(ctx, c2, r2);
            }
            // Outer product of the flattened factors, then (l, k, j, i) -> (l, j, k, i).
            ggml_tensor* v1 = ggml_reshape_2d(ctx, ggml_scale(ctx, t1, k), 1, r1 * c1);
            ggml_tensor* v2 = ggml_reshape_2d(ctx, ggml_cont(ctx, w2), 1, r2 * c2);
            // Both operands have a row width of 1, so each result element is a single product of
            // one w1 value and one w2 value.
            ggml_tensor* outer = ggml_mul_mat(ctx, v2, v1);  // ne {r2·c2, r1·c1}
            ggml_tensor* k4 = ggml_reshape_4d(ctx, outer, c2, r2, c1, r1);
            // Swapping the middle axes puts w1[i][j] * w2[k][l] at row i * r2 + k and column j *
            // c2 + l once reshaped. With a 2 x 2 w2, w1[1][0] * w2[0][1] lands at row 2, column 1.
            // The copy makes the permuted data contiguous, which the reshape requires.
            ggml_tensor* kron = ggml_cont(ctx, ggml_permute(ctx, k4, 0, 2, 1, 3));  // ne {c2, c1, r2, r1}
            adapter_delta_build d;
            d.delta = ggml_reshape_2d(ctx, kron, in, out);
            // Only the factors this module's form created are non-null, and just those are
            // written.
            d.upload = [=, &f1, &f2, &f2a, &f2b] {
                put(t1, f1);
                if (t2) put(t2, f2);
                if (ta) put(ta, f2a);
                if (tb) put(tb, f2b);
            };
            return d;
        };
        // With magnitudes the result is renormalized row by row; without them the scaled delta is
        // simply added.
        if (!adapter_merge_on_backend(w, index, gf_tensor_data(file, *t), t->type, in, out,
                                      mag.empty() ? nullptr : mag.data(), backend, scale, t->name.c_str(), build)) {
            ++skipped;
            continue;
        }
        ++merged;
        ++(split ? factorized : monolithic);
        if (!mag.empty()) ++dora;
    }
    std::fprintf(stderr,
                 "[Adapter] LoKr merged %d modules (%d factorized, %d monolithic, %d with DoRA, skipped %d), "
                 "scale=%.2f\n",
                 merged, factorized, monolithic, dora, skipped, double(scale));
    return merged;
}

}  // namespace

// Converts n stored values to floats. Returns false for a negative count or a type other than F32,
// F16 and BF16, leaving dst untouched.
bool adapter_to_f32(const void* src, float* dst, int64_t n, const char* dtype) {
    const std::string d = dtype;
    if (n < 0) return false;
    if (d == "F32") {
        // memcpy must not be given null pointers even for zero bytes, so an empty tensor skips the
        // call.
        if (n) std::memcpy(dst, src, size_t(n) * sizeof(float));
        return true;
    }
    if (d != "F16" && d != "BF16") return false;
    // Adapter data start wherever the header ends: copy out before converting.
    std::vector<uint16_t> halves(static_cast<size_t>(n));
    if (n) std::memcpy(halves.data(), src, size_t(n) * 2);
    if (d == "F16") {
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(halves.data()), dst, n);
    } else {
        ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(halves.data()), dst, n);
    }
    return true;
}

// Maps an adapter entry name to the GGUF weight it changes:
// "base_model.model.layers.0.q.lora_A.weight" becomes "decoder.layers.0.q.weight". At most one
// wrapper prefix is removed, and an existing "decoder." is kept. An empty result means the name
// has no ".lora_" part.
std::string lora_base_name(const std::string& name) {
    std::string n = name;
    if (n.rfind("base_model.model.", 0) == 0) {
        n = n.substr(17);
    } else if (n.rfind("diffusion_model.", 0) == 0) {
        n = n.substr(16);
    }
    const size_t at = n.find(".lora_");
    if (at == std::string::npos) return "";
    n = n.substr(0, at);
    if (n.rfind("decoder.", 0) != 0) n = "decoder." + n;
    return n + ".weight";
}

// Host-side conversion for types the backend cannot write. src holds ne1 rows of ne0 floats, and
// ne0 must be a whole number of the type's blocks. Returns false for an empty weight or a type
// without a usable converter.
bool adapter_requant(const float* src, ggml_type type, int64_t ne0, int64_t ne1, std::vector<float>* out) {
    const size_t row = ggml_row_size(type, ne0), nbytes = size_t(ne1) * row;
    // The float vector serves as raw storage, rounded up to whole floats: 34 bytes need (34 + 3) /
    // 4 = 9 of them. Readers must use the byte count, not the vector's size.
    out->assign((nbytes + 3) / 4, 0.0f);
    if (type == GGML_TYPE_F32) {
        std::memcpy(out->data(), src, nbytes);
        return nbytes > 0;
    }
    const ggml_type_traits* tr = ggml_get_type_traits(type);
    if (!tr || !tr->from_float_ref) return false;
    if (ggml_is_quantized(type)) {
        // These types cannot be quantized without an importance matrix, and none is available
        // here.
        if (ggml_quantize_requires_imatrix(type)) return false;
        return ggml_quantize_chunk(type, src, out->data(), 0, ne1, ne0, nullptr) == nbytes && nbytes > 0;
    }
    auto* dst = reinterpret_cast<uint8_t*>(out->data());
    // Types such as F16 and BF16 are not block-quantized and are converted one row at a time.
    for (int64_t i = 0; i < ne1; ++i) tr->from_float_ref(src + i * ne0, dst + size_t(i) * row, ne0);
    return nbytes > 0;
}

// Recomputes one weight and redirects its pending upload. base is both the source of the old
// values and the key into the index, so it must be the address the copy was registered with. On
// failure the pending copy is left as it was and the base weight is uploaded.
bool adapter_merge_on_backend(WeightCtx* w, const AdapterPendingIndex& index, const void* base, ggml_type type,
                              int64_t ne0, int64_t ne1, const float* magnitudes, ggml_backend_t backend, float strength,
                              const char* name, const AdapterDeltaBuilder& build) {
    const auto it = index.find(base);
    if (it == index.end()) {
        std::fprintf(stderr, "[Adapter] WARNING: no PendingCopy for %s, skipping\n", name);
        return false;
    }
    WeightCtx::PendingCopy& pc = w->pending[it->second];
    const size_t nbytes = size_t(ne1) * ggml_row_size(type, ne0);
    if (pc.nbytes != nbytes) {
        // Only a whole 2-D weight is recomputed; anything else keeps its upload.
        std::fprintf(stderr, "[Adapter] WARNING: upload of %s is %zu bytes, not %lld rows of %lld, skipping\n", name,
                     pc.nbytes, (long long)ne1, (long long)ne0);
        return false;
    }
    // Decides where the result returns to the weight's type: in the graph when the backend can,
    // otherwise on the host after reading back floats.
    const bool cast_back = can_cast_back(backend, type, ne0);

    // Holds descriptions only, with room for the graph and about 64 tensors. A builder that adds
    // many more nodes needs a larger figure here.
    ggml_init_params ip{ggml_graph_overhead() + 64 * ggml_tensor_overhead() + 32768, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* W = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    ggml_tensor* Wf = type == GGML_TYPE_F32 ? W : ggml_cast(ctx, W, GGML_TYPE_F32);
    // One value per row, shaped {1, ne1} so that it lines up with the row norms below and spreads
    // across each row when multiplied.
    ggml_tensor* M = magnitudes ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, ne1) : nullptr;
    adapter_delta_build b = build(ctx);
    ggml_tensor* d = through_bf16(ctx, b.delta);
    ggml_tensor* R = nullptr;
    if (!M) {
        if (strength != 1.0f) d = ggml_scale(ctx, d, strength);
        R = ggml_add(ctx, Wf, d);
    } else {
        ggml_tensor* E = ggml_add(ctx, Wf, d);
        // Sums the squares along ne[0], giving the length of each output row of the changed
        // weight.
        ggml_tensor* norm = ggml_sqrt(ctx, ggml_sum_rows(ctx, ggml_sqr(ctx, E)));
        // The small constant added to the norm keeps an all-zero row from dividing by zero.
        ggml_tensor* f = ggml_div(ctx, M, ggml_scale_bias(ctx, norm, 1.0f, 0.0078125f));
        // Moves the row factor between 1 and its full value: a factor of 1.2 at strength 0.5
        // becomes 0.5 * 1.2 + 0.5 = 1.1. The delta inside E is not scaled by strength.
        if (strength != 1.0f) f = ggml_scale_bias(ctx, f, strength, 1.0f - strength);
        R = ggml_mul(ctx, E, f);
    }
    if (cast_back && type != GGML_TYPE_F32) R = ggml_cast(ctx, R, type);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, R);
    // Has to follow the graph's construction, since it gives memory to the tensors that exist in
    // the context at this moment. They do not share memory, so inputs can be written beforehand
    // and R read after the run.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buf) {
        std::fprintf(stderr, "[Adapter] WARNING: cannot allocate the merge of %s, skipping\n", name);
        ggml_free(ctx);
        return false;
    }
    // Uploads start only now that the tensors have memory; the builder's factors follow through
    // its callback.
    ggml_backend_tensor_set(W, base, 0, nbytes);
    if (M) ggml_backend_tensor_set(M, magnitudes, 0, size_t(ne1) * sizeof(float));
    if (b.upload) b.upload();
    bool ok = ggml_backend_graph_compute(backend, gf) == GGML_STATUS_SUCCESS;
    if (!ok) std::fprintf(stderr, "[Adapter] WARNING: merge of %s failed to compute, skipping\n", name);

    std::vector<float> merged;
    // R already has the weight's type, so its bytes are taken as they are.
    if (ok && cast_back) {
        merged.assign((nbytes + 3) / 4, 0.0f);
        ggml_backend_tensor_get(R, merged.data(), 0, nbytes);
    } else if (ok) {
        // R is still F32 here; it is read in full and converted by adapter_requant.
        std::vector<float> rf(size_t(ne0 * ne1));
        ggml_backend_tensor_get(R, rf.data(), 0, rf.size() * sizeof(float));
        ok = adapter_requant(rf.data(), type, ne0, ne1, &merged);
        if (!ok) std::fprintf(stderr, "[Adapter] WARNING: no requant for type %d\n", int(type));
    }
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    if (!ok) return false;
    // The staging list takes ownership, and the pointer is taken from the stored vector. That
    // entry must stay in place until the pending copy has been carried out.
    w->staging.push_back(std::move(merged));
    pc.src = w->staging.back().data();
    pc.nbytes = nbytes;
    return true;
}

// Accepts a PEFT directory or a single safetensors file. Returns true only if at least one weight
// was changed, so an adapter that matches nothing counts as a failure.
bool adapter_merge(WeightCtx* w, const GGUFModel& file, const char* path, float scale, ggml_backend_t backend) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        std::fprintf(stderr, "[Adapter] path does not exist: %s\n", path);
        return false;
    }
    std::string st_path, dir;
    if (S_ISDIR(st.st_mode)) {
        dir = path;
        st_path = dir + "/adapter_model.safetensors";
        if (!file_exists(st_path)) {
            std::fprintf(stderr, "[Adapter] directory %s is not a PEFT layout, missing adapter_model.safetensors\n",
                         path);
            return false;
        }
        if (!file_exists(dir + "/adapter_config.json")) {
            std::fprintf(stderr,
                         "[Adapter] WARNING: PEFT directory %s missing adapter_config.json, alpha falls back to rank "
                         "(scaling=1.0). If training used lora_alpha != rank, the merge will be under or over "
                         "scaled.\n",
                         path);
        }
    } else {
        st_path = path;
        // Either slash style ends the directory part, and a bare file name means the current
        // directory, so adapter_config.json is looked for beside the file.
        const size_t sep = st_path.find_last_of("/\\");
        dir = sep == std::string::npos ? "." : st_path.substr(0, sep);
    }
    STFile f;
    if (!st_open(&f, st_path.c_str())) return false;
    bool lokr = false;
    // A single LoKr factor sends the whole file down the LoKr path, where plain LoRA pairs are not
    // merged.
    for (const STEntry& e : f.entries) lokr |= contains(e.name, ".lokr_w1") || contains(e.name, ".lokr_w2");

    AdapterPendingIndex index;
    index.reserve(w->pending.size());
    // Keyed by source address before anything is redirected, so lookups by a tensor's data in the
    // GGUF still work after earlier merges. If two copies share a source, the first is kept.
    for (size_t i = 0; i < w->pending.size(); ++i) index.emplace(w->pending[i].src, i);

    const int merged = lokr ? adapter_merge_lokr(w, file, f, scale, backend, index)
                            : adapter_merge_lora(w, file, f, dir, scale, backend, index);
    // Closed only after merging, because the modules point at its entries and read its data. The
    // merged weights lie in staging and do not depend on it.
    st_close(&f);
    return merged > 0;
}
