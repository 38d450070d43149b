// The conditioning: prompt texts, the text encoder and the condition encoder
// against a double-precision reference, their loaders' refusals, and the
// packing of a batch's encoder states.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "backend.h"
#include "bpe.h"
#include "cond.h"
#include "dit.h"
#include "gguf_writer.h"
#include "loaders.h"
#include "music_models.h"
#include "ops.h"
#include "qwen3_reference.h"
#include "store.h"
#include "synth.h"
#include "panel_forms.h"
#include "panel_gemm.h"

// One CPU thread for every network of this program (see held_backend_references).
[[maybe_unused]] static const int kHeld = fixture::held_backend_references();

namespace {

using fixture::TensorValues;

// Rows of a [in, out] file tensor applied to rows of x (each `in` wide).
std::vector<double> linear_rows(const std::vector<float>& w, const std::vector<float>* b, int out,
                                const std::vector<double>& x, int in) {
    std::vector<double> y;
    // x is a flat run of rows, so r steps by whole row widths and the bound stops before a partial
    // row at the end could be read past x. The output is flat too, with `out` values for each
    // input row.
    for (size_t r = 0; r + (size_t)in <= x.size(); r += (size_t)in) {
        std::vector<double> row(x.begin() + (std::ptrdiff_t)r, x.begin() + (std::ptrdiff_t)(r + (size_t)in));
        std::vector<double> o = fixture::qwen3_ref_matvec(w, out, row);
        // A null b means a projection without a bias. The condition encoder's text projector is
        // applied this way, while the lyric and timbre embeddings pass theirs.
        if (b)
            for (int i = 0; i < out; ++i) o[(size_t)i] += (*b)[(size_t)i];
        y.insert(y.end(), o.begin(), o.end());
    }
    return y;
}

// Additive n by n attention mask: 0 where row i may see column j, minus infinity where it may not.
// With window 128 and n = 140, row 0 sees columns 0 to 128 and loses the last 11. Up to n = 129
// the mask is all zeros, so a shorter sequence would not exercise the window.
std::vector<float> sliding(int n, int window) {
    std::vector<float> m((size_t)n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            m[(size_t)i * n + j] = std::abs(i - j) <= window ? 0.0f : -std::numeric_limits<float>::infinity();
    return m;
}

// Positions 0 to n - 1, which the reference layer takes as one position for each row.
std::vector<int> iota(int n) {
    std::vector<int> p((size_t)n);
    for (int i = 0; i < n; ++i) p[(size_t)i] = i;
    return p;
}

// One encoder stack with the even/odd mask rule, then the final norm.
std::vector<double> ref_stack(const TensorValues& v, const char* fmt, const Qwen3Config& cfg, std::vector<double> x,
                              int n, const std::vector<float>& mask, const std::string& norm) {
    // Each layer's output replaces x and feeds the next layer. fmt holds one %d for the layer
    // number and must expand to the tensor name prefix under which the writers recorded the
    // weights in v.
    for (int k = 0; k < cfg.n_layers; ++k) {
        char p[96];
        std::snprintf(p, sizeof p, fmt, k);
        // A causal stack gets the mask in every layer. A stack that is not causal gets it in
        // layers 0, 2, 4 and so on, and an empty vector in the odd ones, so windowed and
        // unwindowed attention alternate. Applying the mask in every layer would only show up on
        // sequences longer than the window.
        x = fixture::qwen3_ref_layer(fixture::qwen3_ref_weights(v, p, cfg), x, iota(n),
                                     cfg.causal || k % 2 == 0 ? mask : std::vector<float>{});
    }
    return fixture::qwen3_ref_norm_rows(x, cfg.hidden_size, v.at(norm), cfg.rms_norm_eps);
}

// A temporary directory with the two model files the conditioning needs: the text encoder in one,
// the DiT with the condition encoder and the silence latent in the other. The writers record the
// floats they wrote in `values`, so the reference computes from the same weights as the loaded
// networks. dir must stay declared before text and dit, because their initializers use it.
struct Files {
    std::string dir = fixture::make_temp_dir("cond");
    std::string text = dir + "/text.gguf";
    std::string dit = dir + "/dit.gguf";
    TensorValues values;
    fixture::TinyEncoderSpec spec;
    // null_values: size of the DiT's unconditional row (2048 is the real one).
    explicit Files(bool special = true, int64_t vocab_ids = 0, int64_t null_values = 2048) {
        // Set before either writer runs, since the same spec goes to both. The text encoder's
        // hidden size must match the width the condition encoder takes in.
        spec.special_token = special;
        fixture::GGUFWriter t;
        fixture::add_text_encoder(t, spec, &values, vocab_ids);
        t.write(text);
        fixture::GGUFWriter d;
        fixture::TinyDiT dit_values;
        fixture::TinyDiTSpec ds;
        // The tiny DiT writes its own unconditional row only at the real size. For another size it
        // leaves the tensor out, and the else branch below adds one of the wanted length, so the
        // name is never written twice.
        ds.null_condition = null_values == 2048;
        fixture::add_tiny_dit(d, ds, &dit_values);
        if (ds.null_condition) {
            // The DiT's weights go to a map of their own, and just this row is copied to `values`,
            // where the padding checks look it up.
            values["null_condition_emb"] = dit_values.at("null_condition_emb");
        } else {
            d.add_tensor("null_condition_emb", GGML_TYPE_F32, {null_values},
                         std::vector<float>((size_t)null_values, 0.5f));
        }
        // The condition encoder and the silence latent go into the DiT's file, so f.dit is the
        // path for STORE_KIND_COND_ENC as well as STORE_KIND_DIT.
        fixture::add_cond_encoder(d, spec, &values);
        fixture::add_silence_latent(d, 3, &values);
        d.write(dit);
    }
    ~Files() {
        // The files go before the directory, because removing a directory fails while it still
        // holds anything.
        std::remove(text.c_str());
        std::remove(dit.c_str());
        std::remove(dir.c_str());
    }
};

// Sets only the kind and the path; whatever else a ModelKey holds keeps its default.
ModelKey key(int32_t kind, const std::string& path) {
    ModelKey k;
    k.kind = kind;
    k.path = path;
    return k;
}

}  // namespace

TEST(Conditioning, PromptTexts) {
    // The first row holds the fallbacks: bpm 0 and empty strings are written as N/A, but an empty
    // language becomes "unknown". Its duration of 30.9 must come out as 30, so the seconds are cut
    // off and not rounded.
    struct Case {
        const char* what;
        int bpm;
        const char *key, *ts, *lang;
        float duration;
        const char *metas, *language;
    } cases[] = {
        {"nothing known", 0, "", "", "", 30.9f,
         "- bpm: N/A\n- timesignature: N/A\n- keyscale: N/A\n- duration: 30 seconds\n", "unknown"},
        {"everything known", 120, "C major", "4", "en", 12.0f,
         "- bpm: 120\n- timesignature: 4\n- keyscale: C major\n- duration: 12 seconds\n", "en"},
    };
    for (const Case& c : cases) {
        AceRequest r;
        request_init(&r);
        r.caption = "warm pads";
        r.lyrics = "[Instrumental]";
        r.bpm = c.bpm;
        r.keyscale = c.key;
        r.timesignature = c.ts;
        r.vocal_language = c.lang;
        std::string text, lyric;
        build_prompt_strings(r, "Do it:", c.duration, &text, &lyric);
        // Both texts are compared in full because whitespace changes the token ids. The prompt has
        // a newline after its end marker and the lyric text has none.
        EXPECT_EQ(text, std::string("# Instruction\nDo it:\n\n# Caption\nwarm pads\n\n# Metas\n") + c.metas +
                            "<|endoftext|>\n")
            << c.what;
        EXPECT_EQ(lyric, std::string("# Languages\n") + c.language + "\n\n# Lyric\n[Instrumental]<|endoftext|>")
            << c.what;
    }
}

// Runs the loaded encoder and the reference stack on the same ids. The configuration is checked
// first, since the loader has to arrive at the same sizes the file was written with and the
// reference takes its layer count and head sizes from that configuration.
TEST(Conditioning, TextEncoderMatchesReference) {
    Files f;
    ModelStore* store = store_create(STRICT, engine_store_table());
    Qwen3GGML* te = store_require_text_enc(store, key(STORE_KIND_TEXT_ENC, f.text));
    ASSERT_NE(te, nullptr);
    const Qwen3Config& c = te->config;
    EXPECT_EQ(c.hidden_size, f.spec.text_hidden);
    EXPECT_EQ(c.n_layers, f.spec.text_layers);
    EXPECT_EQ(c.n_heads, f.spec.text_heads);
    EXPECT_EQ(c.n_kv_heads, f.spec.text_kv_heads);
    EXPECT_EQ(c.head_dim, f.spec.text_head_dim);
    EXPECT_EQ(c.intermediate_size, f.spec.text_ffn);
    EXPECT_TRUE(c.causal);

    // Low and high ids are mixed so that the lookup is tried near both ends of a table of about
    // 151,000 rows, not only in its first few.
    const std::vector<int32_t> ids = {3, 77, 151643, 250, 9, 151000, 42};
    const int n = (int)ids.size(), H = c.hidden_size;
    const std::vector<float>& emb = f.values.at("embed_tokens.weight");
    // The reference input: row id of the table is the H floats from id * H on, appended in the
    // order of ids.
    std::vector<double> x;
    for (int32_t id : ids)
        x.insert(x.end(), emb.begin() + (std::ptrdiff_t)id * H, emb.begin() + (std::ptrdiff_t)(id + 1) * H);

    std::vector<float> rows((size_t)n * H);
    ASSERT_TRUE(qwen3_embed_lookup(te, ids.data(), n, rows.data()));
    EXPECT_EQ(fixture::max_abs_diff(rows, x), 0.0) << "the lyrics take the table rows as they are";

    // The causal mask: row i sees columns 0 to i, and everything to its right is minus infinity.
    // With the 7 ids here the last row sees all 7 and the first row only itself.
    std::vector<float> causal((size_t)n * n, 0.0f);
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) causal[(size_t)i * n + j] = -std::numeric_limits<float>::infinity();
    const std::vector<double> want = ref_stack(f.values, "layers.%d", c, x, n, causal, "norm.weight");
    std::vector<float> got((size_t)n * H);
    ASSERT_TRUE(qwen3_forward(te, ids.data(), n, got.data()));
    EXPECT_LT(fixture::max_abs_diff(got, want), 2e-4);

    // Valid ids run from 0 to vocab_rows - 1, so vocab_rows is the first one out of range. It
    // comes second, after a valid id, so checking only the first id would not be enough to pass.
    const int32_t bad[2] = {5, te->vocab_rows};
    EXPECT_FALSE(qwen3_forward(te, bad, 2, got.data())) << "an id past the table is refused";
    EXPECT_FALSE(qwen3_embed_lookup(te, bad, 2, got.data()));
    store_release(store, te);
    // Under STRICT a released module does not stay loaded, so the count is back at 0 as soon as
    // the only user lets go.
    EXPECT_EQ(store_gpu_module_count(store), 0);
    store_free(store);
}

// With its layers' Q8_0 matrices rearranged for the CPU's many-column kernels
// the text encoder gives the hidden states of ggml's products (the same blocks
// and integer sums, only the float additions in another order), as close to
// the reference; the embedding table stays in rows for the lyrics' lookups.
class ConditioningKernels : public fixture::PanelFormTest {};

TEST_P(ConditioningKernels, TextEncoderMatchesGgmlsProducts) {
    const std::string dir = fixture::make_temp_dir("cond-kernel"), path = dir + "/text.gguf";
    fixture::TinyEncoderSpec spec;
    // Every fused projection a whole number of 32-row passes: q+k+v 128, o 64, gate+up 128.
    spec.text_hidden = 64;
    spec.text_ffn = 64;
    // With 2 heads of 32 the q projection has 64 rows, and the single key/value head gives k and v
    // 32 rows each, which makes the 128 of the fused q+k+v.
    spec.text_heads = 2;
    spec.text_kv_heads = 1;
    spec.text_head_dim = 32;
    spec.matrix_type = GGML_TYPE_Q8_0;
    TensorValues values;
    fixture::GGUFWriter t;
    fixture::add_text_encoder(t, spec, &values);
    t.write(path);
    const std::vector<int32_t> ids = {3, 77, 151643, 250, 9, 151000, 42, 1000, 5};
    const int n = (int)ids.size(), H = spec.text_hidden;
    ModelStore* store = store_create(STRICT, engine_store_table());
    std::vector<float> got[2], rows[2];
    Qwen3Config c;
    // The index doubles as the switch: got[1] comes from the rearranged matrices and got[0] from
    // ggml's own products. The form is chosen before the encoder is required, because the packing
    // is already in place when the load returns. Each pass must release its encoder, or the second
    // would get the one packed by the first.
    for (int kernel : {1, 0}) {
        use(kernel ? form() : PanelForm::none);
        Qwen3GGML* te = store_require_text_enc(store, key(STORE_KIND_TEXT_ENC, path));
        ASSERT_NE(te, nullptr);
        // Four packed matrices for each layer with a kernel form, none without. The embedding
        // table must not be among them, as the lyric lookup reads it row by row.
        EXPECT_EQ(te->cpu_packed.size(), kernel ? size_t(4 * spec.text_layers) : 0u);
        EXPECT_FALSE(te->cpu_packed.count(te->embed_tokens));
        got[kernel].resize((size_t)n * H);
        rows[kernel].resize((size_t)n * H);
        EXPECT_TRUE(qwen3_forward(te, ids.data(), n, got[kernel].data()));
        EXPECT_TRUE(qwen3_embed_lookup(te, ids.data(), n, rows[kernel].data()));
        // Copied while the encoder is still held; the reference below needs the configuration
        // after both encoders have been released.
        c = te->config;
        store_release(store, te);
    }
    store_free(store);
    // The lookups must agree exactly, since the choice of kernel does not touch the table. The
    // hidden states on the next line get a small tolerance for the different order of additions.
    EXPECT_EQ(rows[1], rows[0]);
    EXPECT_LT(fixture::max_abs_diff(got[1], std::vector<double>(got[0].begin(), got[0].end())), 1e-5);

    std::vector<float> causal((size_t)n * n, 0.0f);
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) causal[(size_t)i * n + j] = -std::numeric_limits<float>::infinity();
    // The reference starts from the rows the encoder itself looked up, so the comparison measures
    // the layers and the final norm and not the table.
    const std::vector<double> x(rows[0].begin(), rows[0].end());
    const std::vector<double> want = ref_stack(values, "layers.%d", c, x, n, causal, "norm.weight");
    // The activations' 8-bit codes: both about as far from the exact stack.
    EXPECT_LT(fixture::max_abs_diff(got[1], want), 2 * fixture::max_abs_diff(got[0], want) + 1e-5);
    std::remove(path.c_str());
    std::remove(dir.c_str());
}

PANEL_FORM_TESTS(ConditioningKernels);

// Builds the expected rows in the encoder's output order, lyric, then one timbre row, then text,
// and compares them all at once. Running with and without the special token covers both sources of
// the timbre row.
TEST(Conditioning, ConditionEncoderMatchesReference) {
    for (bool special : {true, false}) {
        Files f(special);
        ModelStore* store = store_create(STRICT, engine_store_table());
        CondGGML* ce = store_require_cond_enc(store, key(STORE_KIND_COND_ENC, f.dit));
        ASSERT_NE(ce, nullptr);
        EXPECT_EQ(ce->has_special_token, special);
        EXPECT_EQ(ce->lyric_config.n_layers, f.spec.lyric_layers);
        EXPECT_EQ(ce->timbre_config.n_layers, f.spec.timbre_layers);
        EXPECT_EQ(ce->text_width, f.spec.text_hidden);
        const int X = 5, L = 140, M = 3, W = f.spec.text_hidden, E = 2048;  // L spans the 128-row window
        const std::vector<float> text = fixture::random_floats((size_t)X * W, 1),
                                 lyric = fixture::random_floats((size_t)L * W, 2),
                                 timbre = fixture::random_floats((size_t)M * 64, 3);
        std::vector<float> got;
        int rows = 0;
        ASSERT_TRUE(cond_ggml_forward(ce, text.data(), X, lyric.data(), L, timbre.data(), M, &got, &rows));
        // 140 lyric rows, 1 timbre row and 5 text rows make 146. The 3 timbre frames count as a
        // single row whether or not the special token is there.
        ASSERT_EQ(rows, L + 1 + X);
        ASSERT_EQ(got.size(), (size_t)rows * E);

        const TensorValues& v = f.values;
        // The lyric rows are widened from W to E by the embedding with its bias, then go through
        // the masked stack. This is the only part long enough for the window of 128 to hide
        // anything.
        std::vector<double> want = ref_stack(v, "encoder.lyric_encoder.layers.%d", ce->lyric_config,
                                             linear_rows(v.at("encoder.lyric_encoder.embed_tokens.weight"),
                                                         &v.at("encoder.lyric_encoder.embed_tokens.bias"), E,
                                                         std::vector<double>(lyric.begin(), lyric.end()), W),
                                             L, sliding(L, 128), "encoder.lyric_encoder.norm.weight");
        std::vector<double> tx = linear_rows(v.at("encoder.timbre_encoder.embed_tokens.weight"),
                                             &v.at("encoder.timbre_encoder.embed_tokens.bias"), E,
                                             std::vector<double>(timbre.begin(), timbre.end()), 64);
        int R = M;
        if (special) {
            const std::vector<float>& st = v.at("encoder.timbre_encoder.special_token");
            // The token goes in front of the frames and becomes row 0, so the timbre stack runs
            // over 4 rows here and not 3. R must grow with it, because the positions and the mask
            // are sized from R.
            tx.insert(tx.begin(), st.begin(), st.end());
            R += 1;
        }
        tx = ref_stack(v, "encoder.timbre_encoder.layers.%d", ce->timbre_config, tx, R, sliding(R, 128),
                       "encoder.timbre_encoder.norm.weight");
        // After the stack, row 0 is the special token's output if the file has one and the first
        // frame's output if not. The other rows only matter through attention.
        want.insert(want.end(), tx.begin(), tx.begin() + E);  // the first row only
        // Text rows pass through the projector alone, with no bias, no layers and no norm.
        std::vector<double> px = linear_rows(v.at("encoder.text_projector.weight"), nullptr, E,
                                             std::vector<double>(text.begin(), text.end()), W);
        want.insert(want.end(), px.begin(), px.end());
        EXPECT_LT(fixture::max_abs_diff(got, want), 5e-4) << (special ? "with" : "without") << " the special token";

        // No timbre: lyric rows then text rows.
        ASSERT_TRUE(cond_ggml_forward(ce, text.data(), X, lyric.data(), L, nullptr, 0, &got, &rows));
        // A null timbre with 0 frames drops the timbre row altogether and leaves 140 + 5 = 145
        // rows.
        EXPECT_EQ(rows, L + X);
        store_release(store, ce);
        store_free(store);
    }
}

TEST(Conditioning, LoadersRefuseInconsistentFiles) {
    const std::string dir = fixture::make_temp_dir("cond_bad");
    // Each case writes one file with a single inconsistency and gives the exact message it must
    // cause. A loader that refused for some other reason would return null too, so the null result
    // alone would prove little.
    struct Case {
        const char* what;
        int kind;
        std::function<void(fixture::GGUFWriter&)> write;
        const char* line;
    } cases[] = {
        {"text encoder whose tokenizer outgrows its table", STORE_KIND_TEXT_ENC,
         [](fixture::GGUFWriter& w) { fixture::add_text_encoder(w, {}, nullptr, fixture::kTextEncoderRows + 5); },
         "[Load] FATAL: TextEncoder: tokenizer has 151674 ids, embedding table 151669 rows"},
        {"text encoder with a k projection of the wrong width", STORE_KIND_TEXT_ENC,
         [](fixture::GGUFWriter& w) {
             fixture::TinyEncoderSpec s;
             // Key/value projections of the default spec are 16 wide, as the expected message
             // shows. The change is made in layer 1, so the check must go beyond the first layer.
             s.reshape["layers.1.self_attn.k_proj.weight"] = {32, 24};
             fixture::add_text_encoder(w, s, nullptr);
         },
         "[Load] FATAL: TextEncoder: tensor 'layers.1.self_attn.k_proj.weight' is [32, 24, 1, 1], expected [32, 16]"},
        {"text encoder without its final norm", STORE_KIND_TEXT_ENC,
         [](fixture::GGUFWriter& w) {
             fixture::TinyEncoderSpec s;
             s.omit.insert("norm.weight");
             fixture::add_text_encoder(w, s, nullptr);
         },
         "[Load] FATAL: TextEncoder: tensor 'norm.weight' not found"},
        {"condition encoder whose text projector disagrees with the lyric embedding", STORE_KIND_COND_ENC,
         [](fixture::GGUFWriter& w) {
             fixture::TinyEncoderSpec s;
             // The lyric embedding is left at an input width of 32 and sets what the projector is
             // held to, since both take the text encoder's hidden states.
             s.reshape["encoder.text_projector.weight"] = {16, 2048};
             fixture::add_cond_encoder(w, s, nullptr);
             w.add_tensor("null_condition_emb", GGML_TYPE_F32, {2048}, std::vector<float>(2048));
         },
         "[Load] FATAL: CondEncoder: tensor 'encoder.text_projector.weight' is [16, 2048, 1, 1], expected [32, 2048]"},
        {"condition encoder with a lyric layer of another MLP width", STORE_KIND_COND_ENC,
         [](fixture::GGUFWriter& w) {
             fixture::TinyEncoderSpec s;
             s.reshape["encoder.lyric_encoder.layers.1.mlp.up_proj.weight"] = {2048, 40};
             fixture::add_cond_encoder(w, s, nullptr);
             w.add_tensor("null_condition_emb", GGML_TYPE_F32, {2048}, std::vector<float>(2048));
         },
         "[Load] FATAL: LyricEncoder: tensor 'encoder.lyric_encoder.layers.1.mlp.up_proj.weight' is [2048, 40, 1, 1], "
         "expected "
         "[2048, 32]"},
        {"condition encoder whose timbre embedding takes other channels", STORE_KIND_COND_ENC,
         [](fixture::GGUFWriter& w) {
             fixture::TinyEncoderSpec s;
             // Timbre frames have a fixed 64 channels, so this width is checked against a constant
             // and not against another tensor.
             s.reshape["encoder.timbre_encoder.embed_tokens.weight"] = {32, 2048};
             fixture::add_cond_encoder(w, s, nullptr);
         },
         "[Load] FATAL: CondEncoder: timbre embedding takes 32 channels, expected 64"},
    };
    for (const Case& c : cases) {
        fixture::GGUFWriter w;
        c.write(w);
        const std::string path = dir + "/bad.gguf";
        ASSERT_TRUE(w.write(path));
        // Each case gets a new store because the files all share one path; nothing kept from an
        // earlier case can then stand in for the file just written.
        ModelStore* store = store_create(STRICT, engine_store_table());
        testing::internal::CaptureStderr();
        // The two loaders return different pointer types, and the conditional needs one common
        // type. Only whether the result is null matters here.
        void* m = c.kind == STORE_KIND_TEXT_ENC ? (void*)store_require_text_enc(store, key(c.kind, path))
                                                : (void*)store_require_cond_enc(store, key(c.kind, path));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(m, nullptr) << c.what;
        EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
        // A refused load must leave nothing behind: no module counted in the store, and no backend
        // reference beyond the kHeld ones this program took at its start.
        EXPECT_EQ(store_gpu_module_count(store), 0) << c.what;
        EXPECT_EQ(backend_refcount(), kHeld) << c.what;
        store_free(store);
        std::remove(path.c_str());
    }
    std::remove(dir.c_str());
}

TEST(Conditioning, TextStagePacksAndPadsTheBatch) {
    Files f;
    // The DiT's unconditional row pads the shorter item.
    ModelStore* store = store_create(STRICT, engine_store_table());
    AceSynthParams p;
    ace_synth_default_params(&p);
    p.text_encoder_path = f.text.c_str();
    p.dit_path = f.dit.c_str();
    // No such file is written. Loading the synth has to succeed without opening the VAE.
    p.vae_path = "unused-vae.gguf";
    AceSynth* synth = ace_synth_load(store, &p);
    ASSERT_NE(synth, nullptr);
    AceRequest req[2];
    for (AceRequest& r : req) {
        request_init(&r);
        r.lyrics = "[Instrumental]";
    }
    req[0].caption = "a";
    // The longer caption gives item 1 more text tokens, so item 0 is the one that gets padded.
    req[1].caption = "hello world hello world hello world";
    SynthState* job = synth_job_create(synth, req, 2);
    job->instruction = "Fill the audio semantic mask based on the given conditions:";
    job->duration_s = 10.0f;
    // With no source given, the timbre falls back to one frame of silence, the first 64 values of
    // the silence latent. This comes before the text stage, which feeds the frame to the condition
    // encoder.
    ops_encode_timbre(synth, nullptr, 0, nullptr, 0, *job);
    ASSERT_EQ(job->timbre_frames, 1);
    EXPECT_EQ(job->timbre_feats,
              std::vector<float>(synth->meta->silence_latent.begin(), synth->meta->silence_latent.begin() + 64));
    ASSERT_EQ(ops_encode_text(synth, req, 2, *job), 0);
    EXPECT_EQ(store_gpu_module_count(store), 0) << "both encoders released";

    // Counts the tokens again with the tokenizer from the same text encoder file, so the expected
    // lengths do not depend on what the text stage stored.
    const BPETokenizer* tok = store_bpe(store, f.text.c_str());
    ASSERT_NE(tok, nullptr);
    for (int i = 0; i < 2; ++i) {
        std::string text, lyric;
        build_prompt_strings(req[i], job->instruction, 10.0f, &text, &lyric);
        const int n_text = (int)bpe_encode(tok, text).size(), n_lyric = (int)bpe_encode(tok, lyric).size();
        EXPECT_EQ(job->enc_S[(size_t)i], n_lyric + 1 + n_text) << "lyric + one timbre row + text";
    }
    // Without a real difference in length the padding loop below would run zero times and pass
    // without checking anything.
    ASSERT_GT(job->enc_S[1], job->enc_S[0]);
    EXPECT_EQ(job->max_enc_S, job->enc_S[1]);
    ASSERT_EQ(job->enc_packed.size(), (size_t)2 * job->max_enc_S * 2048);
    const std::vector<float>& null_row = f.values.at("null_condition_emb");
    for (int r = job->enc_S[0]; r < job->max_enc_S; ++r)
        EXPECT_TRUE(std::equal(null_row.begin(), null_row.end(), job->enc_packed.begin() + (std::ptrdiff_t)r * 2048))
            << r;
    // Items lie max_enc_S rows apart, whatever their own length, so item 1 starts at max_enc_S *
    // 2048. Being the longest, it fills its part with no padding.
    EXPECT_TRUE(std::equal(job->enc_hidden[1].begin(), job->enc_hidden[1].end(),
                           job->enc_packed.begin() + (std::ptrdiff_t)job->max_enc_S * 2048));
    EXPECT_TRUE(job->enc_packed_noncover.empty());
    ace_synth_job_free(job);
    ace_synth_free(synth);
    store_free(store);
}

TEST(Conditioning, AnUnconditionalRowOfAnotherSizeIsNotUsed) {
    // The file is sound except for an unconditional row of 100 values in place of 2048.
    Files f(true, 0, 100);
    ModelStore* store = store_create(STRICT, engine_store_table());
    testing::internal::CaptureStderr();
    const DiTMeta* meta = store_dit_meta(store, f.dit.c_str());
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(meta, nullptr);
    EXPECT_TRUE(meta->null_condition_emb.empty()) << "no guidance rather than a read past the row";
    EXPECT_NE(log.find("[Store] WARNING: null_condition_emb holds 100 values, expected 2048: no guidance"),
              std::string::npos)
        << log;

    AceSynthParams p;
    ace_synth_default_params(&p);
    p.text_encoder_path = f.text.c_str();
    p.dit_path = f.dit.c_str();
    p.vae_path = "unused-vae.gguf";
    AceSynth* synth = ace_synth_load(store, &p);
    ASSERT_NE(synth, nullptr);
    AceRequest req[2];
    for (AceRequest& r : req) {
        request_init(&r);
        r.lyrics = "[Instrumental]";
    }
    req[1].caption = "hello world hello world";
    SynthState* job = synth_job_create(synth, req, 2);
    job->instruction = "Fill the audio semantic mask based on the given conditions:";
    ops_encode_timbre(synth, nullptr, 0, nullptr, 0, *job);
    ASSERT_EQ(ops_encode_text(synth, req, 2, *job), 0);
    ASSERT_GT(job->max_enc_S, job->enc_S[0]);
    // Without a usable row the job gets 2048 zeros, and the padding of the shorter item below is
    // zero as well.
    EXPECT_EQ(job->null_cond, std::vector<float>(2048, 0.0f));
    for (size_t i = (size_t)job->enc_S[0] * 2048; i < (size_t)job->max_enc_S * 2048; ++i)
        ASSERT_EQ(job->enc_packed[i], 0.0f);
    ace_synth_job_free(job);
    ModelKey k = key(STORE_KIND_DIT, f.dit);
    DiTGGML* dit = store_require_dit(store, k);
    ASSERT_NE(dit, nullptr) << "the DiT still loads, without guidance";
    EXPECT_EQ(dit->null_condition_emb, nullptr);
    store_release(store, dit);
    ace_synth_free(synth);
    store_free(store);
}
