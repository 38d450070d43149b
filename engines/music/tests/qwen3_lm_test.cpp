// The language model's forward passes on a tiny generated model: against a
// double-precision reference, prefill against single steps, batched steps
// against single steps, cache copies, graph reuse, and the load checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bpe.h"
#include "gguf_writer.h"
#include "qwen3_lm.h"
#include "sampling.h"
#include "tiny_lm.h"
#include "panel_forms.h"
#include "panel_gemm.h"

namespace {

using fixture::TinyLm;
using fixture::TinyLmFile;

struct ModelDeleter {
    void operator()(Qwen3LM* m) const { del_lm(m); }
};
using ModelPtr = std::unique_ptr<Qwen3LM, ModelDeleter>;

// Gives an empty pointer when the loader refuses the file, so callers check it first. max_seq and
// kv_sets go through unchanged; for zero the loader puts in its own values, 8192 positions and one
// set.
ModelPtr load(const std::string& path, int max_seq = 512, int kv_sets = 8) {
    ModelKey key;
    key.kind = STORE_KIND_LM;
    key.path = path;
    key.max_seq = max_seq;
    key.kv_sets = kv_sets;
    uint64_t bytes = 0;
    ModelPtr m(qw3lm_load(key, &bytes));
    if (m) fixture::set_cpu_threads(m->cpu_backend, 1);
    return m;
}

// All files share one temporary directory, made on the first call, so a name used twice means the
// same file. That matters for tied.gguf, whose path is kept for the whole run. how is a copy, so
// dropping the vocabulary here does not reach the caller.
std::string write(const TinyLm& lm, const std::string& name, TinyLmFile how = {}) {
    static const std::string dir = fixture::make_temp_dir("qwen3_lm");
    how.with_vocab = false;
    return fixture::write_tiny_lm(lm, how, dir, name);
}

// Two layers of width 16, with two heads sharing one kv head. It is generated once and shared
// between tests, so a test that needs another shape makes its own.
const TinyLm& tied_model() {
    static const TinyLm lm = fixture::tiny_lm_random(2, 16, 2, 1, 8, 32, true, 11);
    return lm;
}

const std::string& tied_path() {
    static const std::string p = write(tied_model(), "tied.gguf");
    return p;
}

// Appends toks to the set and returns the logits of the last position only. The set's kv_len grows
// by the number of tokens, so a later call on the same set continues the sequence instead of
// starting over.
std::vector<float> forward(Qwen3LM* m, const std::vector<int32_t>& toks, int set) {
    std::vector<float> out(size_t(m->vocab_size));
    qw3lm_forward(m, toks.data(), int(toks.size()), set, out.data());
    return out;
}

// One token per row: toks[i] extends sets[i], and row i of the result starts at i * width. With a
// partial head a row holds only the logits from TOKEN_IM_END up, so id t sits at t - TOKEN_IM_END.
std::vector<float> step(Qwen3LM* m, const std::vector<int32_t>& toks, const std::vector<int32_t>& sets,
                        int head_rows = 0) {
    // The short width applies only once qw3lm_build_partial_head has run; before that a row is
    // sized for the full vocabulary, whatever head_rows asks for.
    const int width = head_rows > 0 && m->lm_head_phase2 ? head_rows : m->vocab_size;
    std::vector<float> out(size_t(width) * toks.size());
    qw3lm_forward_batch(m, toks.data(), sets.data(), int(toks.size()), out.data(), head_rows > 0 ? TOKEN_IM_END : 0,
                        head_rows);
    return out;
}

float max_diff(const float* a, const float* b, size_t n) {
    float d = 0;
    for (size_t i = 0; i < n; ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

// Token ids from every region of the vocabulary.
const std::vector<int32_t> kPrompt = {TOKEN_IM_START, 12, 200, 77, TOKEN_IM_END, TOKEN_THINK, 151669 + 9, 3};

}  // namespace

TEST(Qwen3LM, ForwardMatchesADoublePrecisionReference) {
    const TinyLm untied = fixture::tiny_lm_random(2, 16, 4, 2, 8, 24, false, 23);
    const std::string untied_path = write(untied, "untied.gguf");
    struct Case {
        const char* what;
        const TinyLm* lm;
        const std::string* path;
        bool flash;
    } cases[] = {
        {"tied, one kv head for two", &tied_model(), &tied_path(), false},
        {"own output head, grouped heads", &untied, &untied_path, false},
        {"fused attention", &tied_model(), &tied_path(), true},
    };
    for (const Case& c : cases) {
        ModelPtr m = load(*c.path);
        ASSERT_TRUE(m) << c.what;
        m->use_flash = c.flash;
        // A tied model has no head of its own and takes the embedding table for the output.
        EXPECT_EQ(m->lm_head != nullptr, !c.lm->tied) << c.what;
        const std::vector<float> got = forward(m.get(), kPrompt, 0);
        const std::vector<double> want = fixture::tiny_lm_reference(*c.lm, kPrompt);
        // The bound is relative to the largest logit: if that is 5, an error of 0.01 is allowed,
        // about twenty times the expected rounding.
        double worst = 0, scale = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
            scale = std::max(scale, std::fabs(want[i]));
        }
        // Half-precision keys, values and attention weights: about 1e-4 of the largest logit.
        EXPECT_LT(worst, 0.002 * scale) << c.what << " (largest logit " << scale << ")";
        EXPECT_EQ(m->kv_len[0], int(kPrompt.size()));
    }
}

TEST(Qwen3LM, PrefillSingleStepsAndBatchedStepsAgree) {
    ModelPtr m = load(tied_path());
    ASSERT_TRUE(m);
    // Three sets take the same eight tokens: set 0 in one pass, set 1 token by token, set 2 token
    // by token through the batch path. Only the last logits are compared, but they draw on the
    // cached keys and values of every earlier position, so an error there shows as well.
    const std::vector<float> prefill = forward(m.get(), kPrompt, 0);
    std::vector<float> single, batched;
    for (int32_t t : kPrompt) {
        single = forward(m.get(), {t}, 1);
        batched = step(m.get(), {t}, {2});
    }
    const size_t V = size_t(m->vocab_size);
    EXPECT_LT(max_diff(prefill.data(), single.data(), V), 1e-4f);
    EXPECT_LT(max_diff(prefill.data(), batched.data(), V), 1e-4f);
    EXPECT_EQ(m->kv_len[1], int(kPrompt.size()));
    EXPECT_EQ(m->kv_len[2], int(kPrompt.size()));
}

TEST(Qwen3LM, BatchedRowsOverScatteredSetsMatchSingleSteps) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "fused attention" : "plain attention");
        ModelPtr m = load(tied_path());
        ASSERT_TRUE(m);
        m->use_flash = flash;
        ASSERT_TRUE(qw3lm_build_partial_head(m.get()));
        // Lengths 3, 2 and 6 put each row of the batch at a position of its own, so rows cannot
        // share one position or one mask.
        const std::vector<std::vector<int32_t>> prompts = {{5, 6, 7}, {TOKEN_IM_START, 40}, {9, 9, 9, 9, 9, 151700}};
        // Rows on sets 0, 2, 3 (two runs of consecutive sets); twins on 5, 6, 7 step one at a time.
        const std::vector<int32_t> rows = {0, 2, 3}, twins = {5, 6, 7};
        for (size_t i = 0; i < prompts.size(); ++i) {
            forward(m.get(), prompts[i], rows[i]);
            forward(m.get(), prompts[i], twins[i]);
        }
        const size_t V = size_t(m->vocab_size), W = size_t(m->vocab_size - TOKEN_IM_END);
        const std::vector<int32_t> toks = {11, TOKEN_AUDIO_CODE0 + 3, 151668};
        // Rows and twins have to take the same tokens in the same order: this moves all three rows
        // at once, and the loop below brings each twin level.
        const std::vector<float> full = step(m.get(), toks, rows);
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::vector<float> one = forward(m.get(), {toks[i]}, twins[i]);
            EXPECT_LT(max_diff(full.data() + i * V, one.data(), V), 1e-4f) << "row " << i;
        }
        // The partial head gives the rows from <|im_end|> up of the same step.
        const std::vector<float> part = step(m.get(), toks, rows, int(W));
        // The partial head was read from a second step with the same tokens, so each twin also
        // advances once more before it is compared.
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::vector<float> one = forward(m.get(), {toks[i]}, twins[i]);
            // Same rows of the same state; only the product's blocking may differ.
            EXPECT_LT(max_diff(part.data() + i * W, one.data() + TOKEN_IM_END, W), 1e-3f) << "row " << i;
        }
        // The lengths end at 5, 4 and 8: each prompt plus two steps.
        for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(m->kv_len[rows[i]], m->kv_len[twins[i]]);
    }
}

// With the layers' matrices rearranged for the CPU's many-column kernels,
// prefill, single decode steps and batched steps (two rows, as guidance takes
// them, with the full and the partial head) give the logits of ggml's
// products, in either form of the kernels: the same Q8_0 blocks and integer
// sums, only the float additions in another order (with two blocks a row, the
// same numbers here). The
// embedding table and the output head stay in rows.
class Qwen3LMKernels : public fixture::PanelFormTest {};

TEST_P(Qwen3LMKernels, ProductsGiveTheLogitsOfGgmlsOnEveryPass) {
    struct Case {
        const char* what;
        bool tied;
        int kv_heads;
    } cases[] = {
        {"tied, one kv head for two", true, 1},
        {"own output head, a kv head each", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every fused projection a whole number of 32-row passes (q+k+v 128 or 192, o 64, gate+up 128),
        // two blocks of 32 values per row.
        const TinyLm lm = fixture::tiny_lm_random(2, 64, 2, c.kv_heads, 32, 64, c.tied, 31);
        TinyLmFile how;
        how.matrix_type = GGML_TYPE_Q8_0;
        const std::string path = write(lm, std::string("kernel-") + (c.tied ? "tied" : "untied") + ".gguf", how);
        // The kernels in this case's form, then ggml's products.
        std::vector<std::vector<float>> runs[2];
        for (int kernel : {1, 0}) {
            // The form has to be chosen before load, because the rearranging is part of loading:
            // cpu_packed is already filled, or empty, when load returns.
            use(kernel ? form() : PanelForm::none);
            ModelPtr m = load(path);
            ASSERT_TRUE(m);
            // Four matrices a layer, so 8 for the two layers here.
            EXPECT_EQ(m->cpu_packed.size(), kernel ? size_t(4 * lm.layers) : 0u);
            EXPECT_FALSE(m->cpu_packed.count(m->embed_tokens));
            EXPECT_FALSE(m->lm_head && m->cpu_packed.count(m->lm_head));
            ASSERT_TRUE(qw3lm_build_partial_head(m.get()));
            const int W = m->vocab_size - TOKEN_IM_END;
            std::vector<std::vector<float>>& out = runs[kernel];
            // Both runs make the same calls in the same order, since each pass depends on what the
            // sets already hold. At the first two-row step set 0 has 9 positions and set 1 has 2,
            // so the rows differ in length.
            out.push_back(forward(m.get(), kPrompt, 0));
            out.push_back(forward(m.get(), {TOKEN_THINK}, 0));
            // Only fills set 1. Its logits are not kept, so passes[] has no name for it.
            forward(m.get(), {TOKEN_IM_START, 5}, 1);
            out.push_back(step(m.get(), {17, 17}, {0, 1}));
            out.push_back(step(m.get(), {TOKEN_AUDIO_CODE0 + 2, TOKEN_AUDIO_CODE0 + 2}, {0, 1}, W));
            out.push_back(step(m.get(), {9}, {1}));
        }
        const char* passes[] = {"prefill", "single step", "two rows", "two rows, partial head", "one row"};
        for (size_t i = 0; i < runs[0].size(); ++i) {
            ASSERT_EQ(runs[1][i].size(), runs[0][i].size());
            float scale = 0;
            for (float v : runs[0][i]) scale = std::max(scale, std::fabs(v));
            // All-zero logits would agree in both runs and prove nothing.
            EXPECT_GT(scale, 0.0f);
            EXPECT_LT(max_diff(runs[1][i].data(), runs[0][i].data(), runs[0][i].size()), 1e-5f * std::max(1.0f, scale))
                << passes[i];
        }
    }
}

// A TEST_P body runs only for the parameter values its suite is instantiated with.
PANEL_FORM_TESTS(Qwen3LMKernels);

TEST(Qwen3LM, SharedPrefillCopyEqualsAnIndependentPrefill) {
    ModelPtr m = load(tied_path());
    ASSERT_TRUE(m);
    forward(m.get(), kPrompt, 0);
    forward(m.get(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1);  // stale contents that the copy must overwrite
    // Rewinds the length by hand and leaves the cells alone, so the next ten tokens land on
    // positions 0 to 9 again.
    m->kv_len[1] = 0;
    forward(m.get(), {99, 98, 97, 96, 95, 94, 93, 92, 91, 90}, 1);
    qw3lm_copy_set(m.get(), 0, 1);
    // The length drops from 10 to 8, so two positions of the old sequence now lie past the end and
    // must not count.
    EXPECT_EQ(m->kv_len[1], m->kv_len[0]);
    forward(m.get(), kPrompt, 4);
    // Both rows take the same token through one graph, so a difference can only come from what the
    // two sets hold, and the bound is exactly zero.
    const std::vector<float> both = step(m.get(), {42, 42}, {1, 4});
    const size_t V = size_t(m->vocab_size);
    EXPECT_EQ(max_diff(both.data(), both.data() + V, V), 0.0f);
}

// The cache is not cleared at load: every cell a pass reads past a set's
// length must have been cleared by the pass itself. A model whose cache holds
// NaN everywhere must give exactly the logits of one whose cache starts zeroed.
TEST(Qwen3LM, StaleCacheMemoryNeverReachesTheLogits) {
    struct Case {
        const char* what;
        bool flash_first;  // layout of the first pass
        bool flash;        // layout of the compared passes
    } cases[] = {
        {"plain attention", false, false},
        {"fused attention", true, true},
        {"layout changed after a pass", true, false},
    };
    std::vector<int32_t> long_prompt(300);  // crosses the 256-position padding
    for (size_t i = 0; i < long_prompt.size(); ++i) long_prompt[i] = int32_t((i * 53) % 271);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelPtr zeroed = load(tied_path(), 1024, 4), stale = load(tied_path(), 1024, 4);
        ASSERT_TRUE(zeroed && stale);
        ggml_backend_buffer_clear(zeroed->kv_buf, 0);
        // Masking alone would not keep these out: a weight of zero times NaN is still NaN, so one
        // uncleared cell inside the window is enough to reach the logits.
        ggml_backend_buffer_clear(stale->kv_buf, 0xFF);  // every half a NaN
        // The first pass fills 300 positions in its own layout and the reset then empties the set.
        // In the third case the cells were written in the fused layout when the plain one starts
        // to use them.
        for (Qwen3LM* m : {zeroed.get(), stale.get()}) {
            m->use_flash = c.flash_first;
            forward(m, long_prompt, 0);
            m->use_flash = c.flash;
            qw3lm_reset_set(m, 0);
        }
        // An ASSERT leaves only the lambda, so a mismatch ends that one comparison and the later
        // passes still run.
        auto same = [&](const std::vector<float>& a, const std::vector<float>& b, const char* pass) {
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); ++i) {
                ASSERT_TRUE(std::isfinite(b[i])) << pass << ", logit " << i;
                ASSERT_EQ(a[i], b[i]) << pass << ", logit " << i;
            }
        };
        same(forward(zeroed.get(), kPrompt, 0), forward(stale.get(), kPrompt, 0), "prefill");
        same(forward(zeroed.get(), {7}, 0), forward(stale.get(), {7}, 0), "single step");
        // Set 1 gets its contents by copy alone, so the next step also tests what a copied set
        // holds past its length.
        for (Qwen3LM* m : {zeroed.get(), stale.get()}) qw3lm_copy_set(m, 0, 1);
        same(step(zeroed.get(), {5, 6}, {0, 1}), step(stale.get(), {5, 6}, {0, 1}), "batched step after a copy");
        same(forward(zeroed.get(), long_prompt, 2), forward(stale.get(), long_prompt, 2), "long prefill");
        // Set 3 is still empty when it joins set 2, which holds 300 positions, so apart from its
        // own new token its part of the window has never been written by a pass.
        same(step(zeroed.get(), {9, 9}, {2, 3}), step(stale.get(), {9, 9}, {2, 3}), "step over a set never used");
    }
}

TEST(Qwen3LM, BatchGraphIsReusedUntilThePaddingBoundary) {
    ModelPtr m = load(tied_path(), 1024, 2);
    ASSERT_TRUE(m);
    std::vector<int32_t> prompt(250);
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = int32_t((i * 37) % 277);
    forward(m.get(), prompt, 0);
    // Set 1 starts from the same 250 positions and follows by single steps, which gives each
    // batched step its reference.
    qw3lm_copy_set(m.get(), 0, 1);
    const size_t V = size_t(m->vocab_size);
    for (int i = 0; i < 10; ++i) {  // positions 250..259: the step at 256 needs a 512-wide window
        const int32_t t = 100 + i;
        const uint32_t before = m->batch_builds;
        const int32_t len = m->kv_len[0];
        const std::vector<float> b = step(m.get(), {t}, {0});
        // With 256 positions held, the new token is the 257th and no longer fits a window of 256.
        const bool crossing = len == 256;
        // The first round has to build the graph in any case, so it says nothing about reuse.
        if (i > 0) {
            EXPECT_EQ(m->batch_builds, before + (crossing ? 1u : 0u)) << "kv_len " << len;
        }
        EXPECT_EQ(m->batch.padded, len + 1 <= 256 ? 256 : 512);
        EXPECT_TRUE(m->batch.own_alloc);  // single steps in between leave it alone
        const std::vector<float> s = forward(m.get(), {t}, 1);
        EXPECT_LT(max_diff(b.data(), s.data(), V), 1e-4f) << "kv_len " << len;
    }
    // One build at i = 0 and one at i = 6, where 250 + 6 reaches 256.
    EXPECT_EQ(m->batch_builds, 2u);
}

TEST(Qwen3LM, ConfigurationTextIsReadByKeySearch) {
    // Empty text has no keys, so these are the defaults, which a key that is not found keeps.
    const Qwen3LMConfig d = qw3lm_parse_config("");
    EXPECT_EQ(d.n_layers, 28);
    EXPECT_EQ(d.hidden_size, 1024);
    EXPECT_EQ(d.n_heads, 16);
    EXPECT_EQ(d.n_kv_heads, 8);
    EXPECT_EQ(d.head_dim, 128);
    EXPECT_EQ(d.vocab_size, 217204);
    EXPECT_FLOAT_EQ(d.rope_theta, 1000000.0f);
    EXPECT_FLOAT_EQ(d.rms_norm_eps, 1e-6f);
    EXPECT_TRUE(d.tied);

    // The text need not be valid JSON. A tab before a number is skipped, a number too large for 32
    // bits stops at INT32_MAX, and a key without a colon counts as absent.
    const Qwen3LMConfig c = qw3lm_parse_config(
        "{\"hidden_size\":\t 64, \"num_hidden_layers\": 3, \"rms_norm_eps\": 1e-5, "
        "\"tie_word_embeddings\": false, \"vocab_size\": 99999999999, \"rope_theta\"}");
    EXPECT_EQ(c.hidden_size, 64);
    EXPECT_EQ(c.n_layers, 3);
    EXPECT_FLOAT_EQ(c.rope_theta, 1000000.0f);  // no ':' after it
    EXPECT_FLOAT_EQ(c.rms_norm_eps, 1e-5f);
    EXPECT_FALSE(c.tied);
    EXPECT_EQ(c.vocab_size, INT32_MAX);
    EXPECT_TRUE(qw3lm_parse_config("{\"tie_word_embeddings\": true}").tied);
    // Only the word true counts: a 1 reads as false, although leaving the key out means tied.
    EXPECT_FALSE(qw3lm_parse_config("{\"tie_word_embeddings\": 1}").tied);
}

TEST(Qwen3LM, LoadRefusesFilesThatContradictTheirConfiguration) {
    const TinyLm& lm = tied_model();
    // Swaps one value in the generated text. The value starts key.size() + 4 characters after the
    // opening quote, for two quotes, a colon and a space: 21 for num_hidden_layers. The key has to
    // be in the text in just this form, or find gives npos and the offsets mean nothing.
    auto config_with = [&](const std::string& key, const std::string& value) {
        std::string c = fixture::tiny_lm_config(lm);
        const size_t at = c.find("\"" + key + "\": ");
        const size_t from = at + key.size() + 4, to = c.find_first_of(",}", from);
        return c.substr(0, from) + value + c.substr(to);
    };
    TinyLm small_vocab = fixture::tiny_lm_random(1, 16, 2, 1, 8, 32, true, 5);
    // The embedding is resized along with the count, to 151700 rows of 16, so the file agrees with
    // its configuration and the refusal comes from the missing audio codes.
    small_vocab.vocab = 151700;
    small_vocab.embed.resize(size_t(small_vocab.vocab) * 16);
    TinyLm untied = fixture::tiny_lm_random(1, 16, 2, 1, 8, 32, false, 6);

    struct Case {
        const char* what;
        const TinyLm* lm;
        TinyLmFile how;
        int kv_sets;
        bool loads;
    } cases[] = {
        {"as configured", &lm, {}, 2, true},
        {"no layers", &lm, {GGML_TYPE_F32, true, config_with("num_hidden_layers", "0")}, 2, false},
        {"65 layers", &lm, {GGML_TYPE_F32, true, config_with("num_hidden_layers", "65")}, 2, false},
        {"wider than its tensors", &lm, {GGML_TYPE_F32, true, config_with("hidden_size", "32")}, 2, false},
        {"more heads than q_proj has", &lm, {GGML_TYPE_F32, true, config_with("num_attention_heads", "4")}, 2, false},
        {"heads not a multiple of kv heads",
         &lm,
         {GGML_TYPE_F32, true, config_with("num_key_value_heads", "3")},
         2,
         false},
        {"larger vocabulary than the embedding",
         &lm,
         {GGML_TYPE_F32, true, config_with("vocab_size", "217300")},
         2,
         false},
        {"vocabulary without the audio codes", &small_vocab, {}, 2, false},
        {"no configuration: the 0.6B shape", &lm, {GGML_TYPE_F32, false, std::string()}, 2, false},
        {"untied with its head", &untied, {}, 2, true},
        {"untied without a head", &untied, {GGML_TYPE_F32, true, std::string(), false, false}, 2, false},
        {"more KV sets than views", &lm, {}, QW3LM_MAX_SETS + 1, false},
        {"no KV sets asked: one", &lm, {}, 0, true},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string path = write(*c.lm, "refuse" + std::to_string(k++) + ".gguf", c.how);
        ModelPtr m = load(path, 0, c.kv_sets);
        EXPECT_EQ(bool(m), c.loads) << c.what;
        if (m) {
            EXPECT_EQ(m->max_seq, 8192) << c.what;
            EXPECT_EQ(m->n_sets, std::max(1, c.kv_sets)) << c.what;
        }
    }
    EXPECT_FALSE(load("/nonexistent/lm.gguf"));
    // Models that did load are released at the end of each round, so a count left over here means
    // that a refused load kept its hold on the backend.
    EXPECT_EQ(backend_refcount(), 0) << "every refusal gives the backend back";
}

// A tensor the configuration needs but the file lacks ends the process with
// the tensor loaders' line, before anything is uploaded.
TEST(Qwen3LMDeathTest, AMissingTensorEndsTheProcess) {
    // The threadsafe style runs the test again in a fresh process up to the death statement,
    // instead of going on from a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TinyLm& lm = tied_model();
    std::string c = fixture::tiny_lm_config(lm);
    const std::string key = "\"num_hidden_layers\": ";
    const size_t from = c.find(key) + key.size(), to = c.find_first_of(",}", from);
    // The text now claims three layers while the file holds layers 0 and 1, so layer 2 is the one
    // not found.
    c = c.substr(0, from) + std::to_string(lm.layers + 1) + c.substr(to);
    const std::string path = write(lm, "one_layer_short.gguf", {GGML_TYPE_F32, true, c});
    // The message can name this tensor only if the loader asks for a layer's input norm before the
    // layer's other tensors.
    const std::string missing = "model.layers." + std::to_string(lm.layers) + ".input_layernorm.weight";
    EXPECT_EXIT(load(path), testing::ExitedWithCode(1), "\\[GGUF\\] FATAL: tensor '" + missing + "' not found");
}

TEST(Qwen3LMDeathTest, PassingTheSetLengthEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ModelPtr m = load(tied_path(), 16, 2);
    ASSERT_TRUE(m);
    std::vector<int32_t> sixteen(16, 7);
    forward(m.get(), sixteen, 0);  // ends exactly at max_seq
    EXPECT_EQ(m->kv_len[0], 16);
    // The exit happens in a child process, so this one still holds 16 positions and the batched
    // step below starts from the same full set.
    EXPECT_EXIT(forward(m.get(), {7}, 0), testing::ExitedWithCode(1), "kv_len 17 > max_seq 16");
    EXPECT_EXIT(step(m.get(), {7}, {0}), testing::ExitedWithCode(1), "kv_len 17 > max_seq 16 \\(set 0\\)");
}
