// Context latents: the FSQ code layout, the detokenizer against a
// double-precision reference, and the context rows a job gets from codes or
// from silence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "context.h"
#include "dit.h"
#include "gguf_writer.h"
#include "loaders.h"
#include "music_models.h"
#include "ops.h"
#include "qwen3_reference.h"
#include "store.h"
#include "synth.h"

// One CPU thread for every network of this program (see held_backend_references).
[[maybe_unused]] static const int kHeld = fixture::held_backend_references();

namespace {

using fixture::TensorValues;

// A DiT file with a detokenizer and a silence latent. Only the last two record their weights in
// `values`, since the DiT's own layers are never compared here.
struct DitFile {
    std::string dir = fixture::make_temp_dir("context");
    std::string path = dir + "/dit.gguf";
    TensorValues values;
    DitFile() {
        fixture::GGUFWriter w;
        fixture::add_tiny_dit(w, fixture::TinyDiTSpec{});
        fixture::add_detokenizer(w, {}, &values);
        fixture::add_silence_latent(w, 9, &values);
        w.write(path);
    }
    ~DitFile() {
        std::remove(path.c_str());
        std::remove(dir.c_str());
    }
};

// Decodes one code to 5 frames of 64 values, 320 in all. Since it sees a single code, comparing it
// with a batch result also shows that codes decoded together do not influence each other.
std::vector<double> ref_detok(const TensorValues& v, const Qwen3Config& cfg, int32_t code) {
    float d[FSQ_DIGITS];
    fsq_code_values(code, d);
    const int E = 2048;
    // The six digit values are widened to 2048 by the quantizer's output projection, then go
    // through the detokenizer's embedding. Both steps add a bias.
    std::vector<double> x = fixture::qwen3_ref_matvec(v.at("tokenizer.quantizer.project_out.weight"), E,
                                                      std::vector<double>(d, d + FSQ_DIGITS));
    for (int i = 0; i < E; ++i) x[(size_t)i] += v.at("tokenizer.quantizer.project_out.bias")[(size_t)i];
    x = fixture::qwen3_ref_matvec(v.at("detokenizer.embed_tokens.weight"), E, x);
    for (int i = 0; i < E; ++i) x[(size_t)i] += v.at("detokenizer.embed_tokens.bias")[(size_t)i];
    std::vector<double> rows;
    const std::vector<float>& sp = v.at("detokenizer.special_tokens");
    // The one embedded code is repeated as 5 rows that differ only by the special token added to
    // each. Those tokens are what lets the layers produce 5 different frames.
    for (int k = 0; k < 5; ++k)
        for (int i = 0; i < E; ++i) rows.push_back(x[(size_t)i] + sp[(size_t)k * E + i]);
    // Positions 0 to 4 and an empty mask, so the 5 rows of a code attend to each other in both
    // directions.
    for (int l = 0; l < 2; ++l)
        rows = fixture::qwen3_ref_layer(fixture::qwen3_ref_weights(v, "detokenizer.layers." + std::to_string(l), cfg),
                                        rows, {0, 1, 2, 3, 4}, {});
    rows = fixture::qwen3_ref_norm_rows(rows, E, v.at("detokenizer.norm.weight"), cfg.rms_norm_eps);
    std::vector<double> out;
    for (int k = 0; k < 5; ++k) {
        std::vector<double> r(rows.begin() + (std::ptrdiff_t)k * E, rows.begin() + (std::ptrdiff_t)(k + 1) * E);
        std::vector<double> o = fixture::qwen3_ref_matvec(v.at("detokenizer.proj_out.weight"), 64, r);
        for (int i = 0; i < 64; ++i) o[(size_t)i] += v.at("detokenizer.proj_out.bias")[(size_t)i];
        out.insert(out.end(), o.begin(), o.end());
    }
    return out;
}

}  // namespace

TEST(Context, CodeLayout) {
    // The digits have 8, 8, 8, 5, 5 and 5 levels, lowest first, with steps 1, 8, 64, 512, 2560 and
    // 12800. A digit d maps to d / 3.5 - 1 or d / 2 - 1, both from -1 to 1. For 65534: 65534 % 8 =
    // 6, then 7, 7, then 127 % 5 = 2, which gives 0, then 25 % 5 = 0 and 5 % 5 = 0, which give -1.
    struct Case {
        int32_t code;
        std::vector<float> values;
    } cases[] = {
        {0, {-1, -1, -1, -1, -1, -1}},
        {63999, {1, 1, 1, 1, 1, 1}},
        {1, {1 / 3.5f - 1, -1, -1, -1, -1, -1}},
        {8 * 3, {-1, 3 / 3.5f - 1, -1, -1, -1, -1}},
        {64 * 7, {-1, -1, 1, -1, -1, -1}},
        {512 * 2, {-1, -1, -1, 0, -1, -1}},
        {2560 * 4 + 12800 * 1, {-1, -1, -1, -1, 1, -0.5f}},
        // The language model samples codes up to 65,534: the top digit wraps.
        {64000, {-1, -1, -1, -1, -1, -1}},
        {65534, {6 / 3.5f - 1, 1, 1, 0, -1, -1}},
        // Negative codes give truncated, negative digits.
        {-1, {-1 / 3.5f - 1, -1, -1, -1, -1, -1}},
        {INT32_MIN, {-1, -1, -1, -3, -1, -2}},
    };
    for (const Case& c : cases) {
        float got[FSQ_DIGITS];
        fsq_code_values(c.code, got);
        for (int k = 0; k < FSQ_DIGITS; ++k) EXPECT_FLOAT_EQ(got[k], c.values[(size_t)k]) << c.code << " digit " << k;
    }
}

TEST(Context, DetokenizerMatchesReference) {
    DitFile f;
    ModelStore* store = store_create(STRICT, engine_store_table());
    ModelKey k;
    k.kind = STORE_KIND_FSQ_DETOK;
    k.path = f.path;
    DetokGGML* dt = store_require_fsq_detok(store, k);
    ASSERT_NE(dt, nullptr);
    // Codes are decoded in groups: one short list, and one that fills two
    // groups and part of a third (each code still on its own).
    std::vector<int32_t> many;
    // Steps through the code range, 11, 7930, 15849 and on, so that neighbours differ in most
    // digits and a result placed at the wrong index would show. The two fixed entries put the
    // highest code inside the list and the lowest at its very end.
    for (int i = 0; i < 70; ++i) many.push_back(int32_t((i * 7919 + 11) % 64000));
    many[33] = 63999;
    many[69] = 0;
    const std::vector<int32_t> lists[] = {{0, 12345, 63999, 64000, 65534, -1}, many};
    for (const std::vector<int32_t>& codes : lists) {
        std::vector<float> got(codes.size() * 5 * 64);
        // The return value counts frames, 5 for each code, not codes.
        ASSERT_EQ(detok_ggml_decode(dt, codes.data(), (int)codes.size(), got.data()), 5 * (int)codes.size());
        for (size_t i = 0; i < codes.size(); ++i) {
            std::vector<float> item(got.begin() + (std::ptrdiff_t)(i * 320),
                                    got.begin() + (std::ptrdiff_t)((i + 1) * 320));
            EXPECT_LT(fixture::max_abs_diff(item, ref_detok(f.values, dt->config, codes[i])), 2e-4)
                << i << ": " << codes[i];
        }
    }
    store_release(store, dt);
    EXPECT_EQ(store_gpu_module_count(store), 0);
    store_free(store);
}

TEST(Context, RowsFromCodesThenSilence) {
    DitFile f;
    ModelStore* store = store_create(STRICT, engine_store_table());
    AceSynthParams p;
    ace_synth_default_params(&p);
    p.text_encoder_path = "text.gguf";
    p.dit_path = f.path.c_str();
    p.vae_path = "vae.gguf";
    AceSynth* synth = ace_synth_load(store, &p);
    ASSERT_NE(synth, nullptr);
    const std::vector<float>& silence = f.values.at("silence_latent");
    AceRequest req;
    request_init(&req);

    // At 5 frames a code, 20 codes fill all 100 frames, 8 codes fill 40 and leave 60 to silence,
    // and no codes leave everything to silence.
    struct Case {
        const char* what;
        int codes;
        int T;
    } cases[] = {{"codes cover every frame", 20, 100}, {"codes then silence", 8, 100}, {"no codes", 0, 60}};
    for (const Case& c : cases) {
        SynthState* job = synth_job_create(synth, &req, 2);
        job->T = c.T;
        job->use_source_context = c.codes > 0;
        job->has_codes = c.codes > 0;
        // Two items, but only the first gets codes below. The second must come out as silence even
        // though has_codes is set for the whole job.
        job->codes.assign(2, {});
        for (int i = 0; i < c.codes; ++i) job->codes[0].push_back((i * 7919) % 64000);
        ASSERT_EQ(ops_build_context(synth, &req, 2, *job), 0) << c.what;
        EXPECT_EQ(store_gpu_module_count(store), 0);
        // A context row has 128 values: 64 latent channels, then 64 that are 1 throughout, in
        // decoded and silent frames alike.
        ASSERT_EQ(job->context.size(), (size_t)2 * c.T * 128);
        std::vector<float> decoded((size_t)c.codes * 320);
        if (c.codes > 0) {
            ModelKey k;
            k.kind = STORE_KIND_FSQ_DETOK;
            k.path = f.path;
            DetokGGML* dt = store_require_fsq_detok(store, k);
            ASSERT_EQ(detok_ggml_decode(dt, job->codes[0].data(), c.codes, decoded.data()), 5 * c.codes);
            store_release(store, dt);
        }
        for (int b = 0; b < 2; ++b) {
            // Frames that come from codes, cut off at T.
            const int valid = b == 0 ? std::min(5 * c.codes, c.T) : 0;
            for (int j = 0; j < c.T; ++j) {
                // Silence is read from its own start at the first frame after the codes, not from
                // frame j. With 8 codes, frame 40 must equal silence frame 0 and frame 99 silence
                // frame 59.
                const float* row = job->context.data() + ((size_t)b * c.T + j) * 128;
                const float* want =
                    j < valid ? decoded.data() + (size_t)j * 64 : silence.data() + (size_t)(j - valid) * 64;
                ASSERT_TRUE(std::equal(row, row + 64, want)) << c.what << " item " << b << " frame " << j;
                for (int m = 64; m < 128; ++m) ASSERT_EQ(row[m], 1.0f);
            }
        }
        ops_build_context_silence(synth, 2, *job);
        EXPECT_EQ(job->cover_switch_step, -1) << "cover strength 1 builds no silence context";
        EXPECT_TRUE(job->context_silence.empty());
        ace_synth_job_free(job);
    }

    // A cover that follows its source for half the steps switches to silence at step 4 of 8.
    req.audio_cover_strength = 0.5f;
    // Created after the strength is set on the request. With strength 0.5 and 8 steps the switch
    // falls at 0.5 * 8 = 4, and the silence context must then exist for all 10 frames.
    SynthState* job = synth_job_create(synth, &req, 1);
    job->T = 10;
    job->steps = 8;
    job->use_source_context = true;
    ops_build_context_silence(synth, 1, *job);
    EXPECT_EQ(job->cover_switch_step, 4);
    ASSERT_EQ(job->context_silence.size(), (size_t)10 * 128);
    EXPECT_TRUE(
        std::equal(silence.begin() + 64 * 9, silence.begin() + 64 * 10, job->context_silence.begin() + 9 * 128));
    ace_synth_job_free(job);
    ace_synth_free(synth);
    store_free(store);
}
