// The generation driver over a tiny generated language model loaded through
// the real store: phase selection, what is written back, refusals, the KV
// room of long prompts, and phase 2 on the real network.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend.h"
#include "bpe.h"
#include "gguf_writer.h"
#include "lm.h"
#include "loaders.h"
#include "qwen3_lm.h"
#include "sampling.h"
#include "store.h"
#include "test_files.h"
#include "tiny_lm.h"

namespace {

// Holds the shared backend pair on one CPU thread for the whole process, so
// every model the store loads runs on it.
void one_thread_backend() {
    // The static pair outlives the call, so once its backend is set later calls return here,
    // before a second backend_init or thread change.
    static BackendPair pair;
    if (pair.backend) return;
    pair = backend_init("test");
    fixture::set_cpu_threads(pair.cpu, 1);
}

const std::string& models_dir() {
    static const std::string d = fixture::make_temp_dir("lm");
    return d;
}

// The model file is written on the first call and its path reused. As the default argument of
// generate, this runs before the load, so the file exists by then.
const std::string& steered_path() {
    static const std::string p = fixture::write_tiny_lm(fixture::tiny_lm_steered(3), {}, models_dir(), "lm.gguf");
    return p;
}

// Splits at commas, with at moving one past each. For "5,6,7" it takes 0, 2, 4 and then 6, which
// ends the loop; an empty string gives no codes. strtol turns an unreadable piece into 0.
std::vector<long> parse_codes(const std::string& s) {
    std::vector<long> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        out.push_back(std::strtol(s.substr(at, comma - at).c_str(), nullptr, 10));
        at = comma + 1;
    }
    return out;
}

// Leaves bpm, keyscale and timesignature as request_init sets them, so phase 1 has gaps to fill.
// Tests that want to skip phase 1 set those fields themselves.
AceRequest host_request() {
    AceRequest r;
    request_init(&r);
    r.caption = "warm synth pads";
    r.lyrics = "[Instrumental]";
    r.duration = 27.0f;
    r.seed = 7;
    r.lm_seed = 7;
    return r;
}

struct Calls {
    int n = 0;
    int stop_at = -1;  // answer true on this call
};

// Compares the count before raising it: stop_at 0 cancels on the first call and 200 on the 201st.
// The default -1 matches no call, since n starts at 0. Afterwards n is the number of calls made.
bool count_calls(void* p) {
    Calls* c = static_cast<Calls*>(p);
    return c->n++ == c->stop_at;
}

struct Generation {
    int rc = 0;
    std::vector<AceRequest> outs;
    Calls calls;
    std::string log;
};

// One ace_lm_generate on a fresh STRICT store, as the host runs it.
Generation generate(const std::vector<AceRequest>& reqs, int mode = 0, int max_batch = 1, int max_seq = 4096,
                    int stop_at = -1, const char* logits_dump = nullptr, const char* tokens_dump = nullptr,
                    const std::string& path = steered_path()) {
    one_thread_backend();
    ModelStore* store = store_create(STRICT, engine_store_table());
    AceLmParams p;
    ace_lm_default_params(&p);
    // A raw pointer into path, which stays alive until this function has freed the handle.
    p.model_path = path.c_str();
    p.max_batch = max_batch;
    p.max_seq = max_seq;
    // Loading the handle does not open the model: an absent path gets its error from
    // ace_lm_generate, inside the capture below.
    AceLm* lm = ace_lm_load(store, &p);
    Generation g;
    g.outs.resize(reqs.size());
    // The marker caption makes a write visible: a refused run must leave "untouched" in place, and
    // a successful one must replace it.
    for (AceRequest& o : g.outs) {
        request_init(&o);
        o.caption = "untouched";
    }
    g.calls.stop_at = stop_at;
    testing::internal::CaptureStderr();
    g.rc = ace_lm_generate(lm, reqs.data(), int(reqs.size()), g.outs.data(), logits_dump, tokens_dump, count_calls,
                           &g.calls, mode);
    g.log = testing::internal::GetCapturedStderr();
    // Counted before the handle and the store are freed, so the unloading must have been done by
    // the generation itself, on failed runs too.
    EXPECT_EQ(store_gpu_module_count(store), 0) << "the model is given back and unloaded";
    ace_lm_free(lm);
    store_free(store);
    return g;
}

bool has(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

}  // namespace

// Calls phase 2 directly on a model loaded without the store, so the test owns both the model and
// the tokenizer and deletes them at the end.
TEST(LmPhaseTwo, RealModelCodesStayInRangeAndFollowTheSeed) {
    one_thread_backend();
    ModelKey key;
    key.kind = STORE_KIND_LM;
    key.path = steered_path();
    key.max_seq = 1024;
    // With guidance each sequence takes two KV sets, so the batch of two seeds below needs 2 x 2 =
    // 4.
    key.kv_sets = 4;
    uint64_t bytes = 0;
    Qwen3LM* m = qw3lm_load(key, &bytes);
    ASSERT_TRUE(m);
    ASSERT_TRUE(qw3lm_build_partial_head(m));
    BPETokenizer* bpe = bpe_load(steered_path().c_str());
    ASSERT_TRUE(bpe);
    AcePrompt a;
    a.caption = "calm piano";
    a.lyrics = "[Instrumental]";
    a.duration = 10.0f;
    // Makes one copy of the same prompt per seed, which keeps the two lists equally long and
    // leaves the seed as the one thing that differs between runs.
    auto run = [&](std::vector<uint32_t> seeds) {
        std::vector<AcePrompt> prompts(seeds.size(), a);
        return run_phase2_batch(qw3lm_source(m), *bpe, prompts, 0.85f, 0.9f, 0, seeds, 2.0f, "", true, nullptr,
                                nullptr);
    };
    // The second run with seed 42 reuses the model the first one ran on, so anything left over in
    // its KV sets that changed the result would show here.
    const std::vector<std::string> first = run({42}), again = run({42}), other = run({43});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    const std::vector<long> codes = parse_codes(first[0]);
    EXPECT_GT(codes.size(), 10u);
    EXPECT_LE(codes.size(), 151u);  // the first draw and 150 steps
    for (long c : codes) {
        EXPECT_GE(c, 0);
        EXPECT_LE(c, 65534);
    }
    // Two sequences in one batch: the shared prefill serves both, each follows its own seed.
    const std::vector<std::string> pair = run({42, 43});
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_NE(pair[0], pair[1]);
    delete bpe;
    del_lm(m);
}

// Phase 1 must invent what the request lacks, such as bpm, and hand back the given duration,
// lyrics and seed unchanged. A second run on a fresh store must then give the same values.
TEST(LmGenerate, HostShapedInstrumentalFillsTheMetadataAndCodes) {
    const Generation g = generate({host_request()});
    ASSERT_EQ(g.rc, 0) << g.log;
    const AceRequest& o = g.outs[0];
    EXPECT_GT(o.bpm, 0);
    EXPECT_FLOAT_EQ(o.duration, 27.0f);
    EXPECT_EQ(o.lyrics, "[Instrumental]");
    EXPECT_FALSE(o.caption.empty());
    EXPECT_EQ(o.lm_batch_size, 1);
    EXPECT_EQ(o.seed, 7);
    const std::vector<long> codes = parse_codes(o.audio_codes);
    EXPECT_GT(codes.size(), 50u);
    for (long c : codes) EXPECT_TRUE(c >= 0 && c <= 65534);
    // The callback is asked in both phases, so its count cannot be below the number of codes.
    EXPECT_GE(g.calls.n, int(codes.size()));
    // Phase 1 without guidance under the machine, phase 2 with guidance.
    EXPECT_TRUE(has(g.log, "[LM-Generate] mode=fill lyrics=keep metas=fill gaps |")) << g.log;
    EXPECT_TRUE(has(g.log, "CFG: 1.00, N=1")) << g.log;
    // 27 s at 5 codes a second is 135, plus 100 spare makes 235. The 10 s prompt of the phase 2
    // test gives 50 + 100 = 150 in the same way.
    EXPECT_TRUE(has(g.log, "[LM-Phase2] max_tokens: 235, CFG: 2.00, N=1")) << g.log;
    // The head covers the token range up to the end of the vocabulary: 217204 - 151645 = 65559
    // rows.
    EXPECT_TRUE(has(g.log, "[LM] Partial head: 65559 rows (151645..217204)")) << g.log;

    const Generation again = generate({host_request()});
    ASSERT_EQ(again.rc, 0);
    EXPECT_EQ(again.outs[0].audio_codes, o.audio_codes);
    EXPECT_EQ(again.outs[0].bpm, o.bpm);
    EXPECT_EQ(again.outs[0].caption, o.caption);
}

// Each block takes another route: complete metadata goes straight to phase 2, given codes skip the
// model, mode 1 runs phase 1 and keeps the given codes, and mode 2 ends without codes.
TEST(LmGenerate, PhasesFollowWhatTheRequestAlreadyHas) {
    AceRequest complete = host_request();
    complete.bpm = 120;
    complete.duration = 10.0f;
    complete.keyscale = "C major";
    complete.timesignature = "4";
    const std::string tokens_path = models_dir() + "/tokens.txt", logits_path = models_dir() + "/logits.bin";
    {
        const Generation g = generate({complete}, 0, 1, 4096, -1, logits_path.c_str(), tokens_path.c_str());
        ASSERT_EQ(g.rc, 0) << g.log;
        EXPECT_FALSE(has(g.log, "[LM-Phase1]")) << "complete metadata skips phase 1";
        EXPECT_TRUE(has(g.log,
                        "bpm: 120\ncaption: warm synth pads\nduration: 10\nkeyscale: C major\n"
                        "timesignature: 4\n"))
            << g.log;
        EXPECT_EQ(g.outs[0].bpm, 120);
        EXPECT_EQ(g.outs[0].keyscale, "C major");
        EXPECT_FALSE(g.outs[0].audio_codes.empty());
        const std::string tokens = read_file_bytes(tokens_path);
        // Stops the test on an empty dump, because back() on an empty string is undefined.
        ASSERT_FALSE(tokens.empty());
        EXPECT_EQ(tokens.back(), '\n');
        // rfind with position 0 can match only at the start, so this is a test that the dump
        // begins with that token id.
        EXPECT_EQ(tokens.rfind(std::to_string(TOKEN_IM_START), 0), 0u);
        // The dump is one row of raw floats over the full vocabulary, with no header: 217204 x 4 =
        // 868816 bytes.
        EXPECT_EQ(read_file_bytes(logits_path).size(), size_t(LM_FULL_VOCAB) * sizeof(float));
        EXPECT_TRUE(has(g.log, "[LM-Debug] Logits -> " + logits_path + " (217204 floats, argmax="));
    }
    AceRequest coded = host_request();
    coded.audio_codes = "5,6,7";
    {
        const Generation g = generate({coded});
        ASSERT_EQ(g.rc, 0);
        // No callback at all means that neither phase took a step. The outputs are still filled,
        // as copies of the request.
        EXPECT_EQ(g.calls.n, 0);
        EXPECT_TRUE(has(g.log, "[LM-Generate] audio_codes present, skip LM"));
        EXPECT_EQ(g.outs[0].audio_codes, "5,6,7");
        EXPECT_EQ(g.outs[0].caption, coded.caption);
        EXPECT_EQ(g.outs[0].duration, coded.duration);
    }
    {
        // Cleared here so that the true expected in the output can only come from the inspire run,
        // not from the copied request.
        coded.use_cot_caption = false;
        const Generation g = generate({coded}, 1);
        ASSERT_EQ(g.rc, 0) << g.log;
        EXPECT_TRUE(has(g.log, "[LM-Phase1]")) << "inspire runs phase 1 even with codes";
        EXPECT_TRUE(has(g.log, "[LM-Generate] Inspire mode, no audio code generation"));
        EXPECT_FALSE(has(g.log, "[LM-Phase2]"));
        EXPECT_EQ(g.outs[0].audio_codes, "5,6,7");
        EXPECT_TRUE(g.outs[0].use_cot_caption);
    }
    {
        const Generation g = generate({host_request()}, 2);
        ASSERT_EQ(g.rc, 0) << g.log;
        EXPECT_TRUE(has(g.log, "mode=format lyrics=generate"));
        EXPECT_TRUE(has(g.log, "[LM-Generate] Format mode, no audio code generation"));
        EXPECT_TRUE(g.outs[0].audio_codes.empty());
    }
}

// Every row must return -1, log its own message and leave all outputs alone. The calls after the
// loop cover what is refused at load time or for bad arguments.
TEST(LmGenerate, RefusalsLeaveTheOutputsUntouched) {
    AceRequest no_caption = host_request();
    no_caption.caption.clear();
    AceRequest no_lyrics = host_request();
    no_lyrics.lyrics.clear();
    struct Case {
        const char* what;
        std::vector<AceRequest> reqs;
        int max_batch;
        int stop_at;
        std::string path;
        const char* message;
    } cases[] = {
        {"more requests than the batch",
         {host_request(), host_request()},
         1,
         -1,
         steered_path(),
         "[Rer-ID] ERROR: n_req 2 > max_batch 1"},
        {"empty caption",
         {host_request(), no_caption},
         2,
         -1,
         steered_path(),
         "[Rer-ID] ERROR: caption is empty (batch 1)"},
        {"requests of different shape",
         {host_request(), no_lyrics},
         2,
         -1,
         steered_path(),
         "[Rer-ID] ERROR: incompatible request shape (batch 1)"},
        {"no model file",
         {host_request()},
         1,
         -1,
         models_dir() + "/absent.gguf",
         "[Rer-ID] ERROR: store_require_lm failed"},
        {"cancelled in phase 1", {host_request()}, 1, 0, steered_path(), "[LM-Phase1] Cancelled at step 0"},
        {"cancelled in phase 2", {host_request()}, 1, 200, steered_path(), "[LM-Phase2] Cancelled at step"},
    };
    for (const Case& c : cases) {
        const Generation g = generate(c.reqs, 0, c.max_batch, 4096, c.stop_at, nullptr, nullptr, c.path);
        EXPECT_EQ(g.rc, -1) << c.what;
        EXPECT_TRUE(has(g.log, c.message)) << c.what << "\n" << g.log;
        // This holds for the phase 2 cancellation too: the metadata from phase 1 exists by then,
        // but must not have reached the outputs.
        for (const AceRequest& o : g.outs) EXPECT_EQ(o.caption, "untouched") << c.what;
    }
    ModelStore* store = store_create(STRICT, engine_store_table());
    AceLmParams p;
    ace_lm_default_params(&p);
    // The default parameters name no model, which is refused. The steps below reuse p and change
    // one thing at a time, so the order of these lines matters.
    EXPECT_EQ(ace_lm_load(store, &p), nullptr);
    p.model_path = "lm.gguf";
    EXPECT_EQ(ace_lm_load(nullptr, &p), nullptr);
    p.max_batch = QW3LM_MAX_SETS / 2 + 1;
    EXPECT_EQ(ace_lm_load(store, &p), nullptr) << "more requests than the model has KV sets for";
    p.max_batch = QW3LM_MAX_SETS / 2;
    AceLm* lm = ace_lm_load(store, &p);
    ASSERT_NE(lm, nullptr);
    const ModelKey* key = static_cast<const ModelKey*>(ace_lm_lm_key(lm));
    // Two sets per request: the largest batch, QW3LM_MAX_SETS / 2, uses up exactly all sets.
    EXPECT_EQ(key->kv_sets, QW3LM_MAX_SETS);
    EXPECT_EQ(key->path, "lm.gguf");
    AceRequest r = host_request();
    EXPECT_EQ(ace_lm_generate(lm, &r, 0, &r, nullptr, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(ace_lm_generate(nullptr, &r, 1, &r, nullptr, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(ace_lm_lm_key(nullptr), nullptr);
    ace_lm_free(lm);
    ace_lm_free(nullptr);
    store_free(store);
}

TEST(LmGenerate, SetsTooShortForThePromptsGrowInsteadOfOverflowing) {
    // 64 positions cannot hold phase 1's prompt and its 2048 steps.
    const Generation g = generate({host_request()}, 0, 1, 64);
    ASSERT_EQ(g.rc, 0) << g.log;
    EXPECT_TRUE(has(g.log, "[Rer-ID] KV sets hold 64 positions")) << g.log;
    EXPECT_FALSE(g.outs[0].audio_codes.empty());

    AceRequest endless = host_request();  // 5 codes a second: more than the model's context
    // With the metadata complete phase 1 is skipped, so the refusal comes from phase 2's length:
    // 7000 s x 5 = 35000 codes, before counting the prompt.
    endless.bpm = 100;
    endless.duration = 7000.0f;
    endless.keyscale = "A minor";
    endless.timesignature = "4";
    const Generation too_long = generate({endless});
    EXPECT_EQ(too_long.rc, -1);
    EXPECT_TRUE(has(too_long.log, "[Rer-ID] ERROR: generation needs")) << too_long.log;
}

TEST(LmGenerate, AModelCaptionIsBoundedAtAWordOrCharacterBoundary) {
    EXPECT_EQ(lm_bound_caption("calm piano"), "calm piano");
    std::string words;
    while (words.size() < 3000) words += "sparkling ";
    const std::string cut = lm_bound_caption(words);
    EXPECT_LE(cut.size(), LM_CAPTION_MAX_BYTES);
    // Backing up to the end of a word loses at most about one "sparkling " of 10 bytes, so 12
    // bytes of slack show that no more than that was dropped.
    EXPECT_GT(cut.size(), LM_CAPTION_MAX_BYTES - 12);
    EXPECT_EQ(cut.substr(cut.size() - 9), "sparkling");
    std::string accents;
    while (accents.size() < 3000) accents += "\xC3\xA9";
    // This text has no spaces to cut at, and each character takes two bytes, so an odd length
    // would mean half a character at the end.
    const std::string cut2 = lm_bound_caption(accents);
    EXPECT_LE(cut2.size(), LM_CAPTION_MAX_BYTES);
    EXPECT_EQ(cut2.size() % 2, 0u) << "never inside a character";
}

TEST(LmMerge, ParsedValuesFillOnlyWhatIsMissing) {
    const std::string answer =
        "bpm: 90\ncaption: bright brass\nduration: 900\nkeyscale: D minor\nlanguage: en\ntimesignature: 3\n"
        "</think>\n\n# Lyric\nla la\nlo lo\n\n";
    AcePrompt base;
    base.caption = "given";
    base.duration = 45.7f;
    base.vocal_language = "unknown";
    // A duration of 0 counts as missing and a bpm of 70 as given, the reverse of base. The same
    // answer must therefore fill different fields in the two prompts.
    AcePrompt no_duration = base;
    no_duration.duration = 0.0f;
    no_duration.bpm = 70;
    std::vector<AcePrompt> out;
    testing::internal::CaptureStderr();
    parse_phase1_into_aces({answer, answer, "nothing useful"}, {base, no_duration, base}, out, {1, 2, 3}, "fill", true,
                           false);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].bpm, 90);
    EXPECT_FLOAT_EQ(out[0].duration, 45.7f);
    EXPECT_EQ(out[0].keyscale, "D minor");
    EXPECT_EQ(out[0].timesignature, "3");
    EXPECT_EQ(out[0].vocal_language, "en");
    EXPECT_EQ(out[0].caption, "given");
    EXPECT_EQ(out[0].lyrics, "la la\nlo lo");
    EXPECT_EQ(out[1].bpm, 70);
    // The answer's 900 is used because none was given, but limited to 600. The first prompt keeps
    // its own 45.7, unrounded.
    EXPECT_FLOAT_EQ(out[1].duration, 600.0f);
    EXPECT_FLOAT_EQ(out[2].duration, 45.7f);
    EXPECT_TRUE(has(log, "[fill Batch0] seed=1:\n" + answer + "\n"));
    EXPECT_TRUE(has(log, "WARNING: batch 2 CoT parse incomplete"));

    // The two flags are swapped here: the answer's caption now replaces the given one, and its
    // lyrics are not taken. out still holds three entries from the first call and must be
    // overwritten.
    parse_phase1_into_aces({answer, ""}, {base, AcePrompt{}}, out, {1, 2}, "inspire", false, true);
    EXPECT_EQ(out[0].caption, "bright brass");
    EXPECT_TRUE(out[0].lyrics.empty());
    EXPECT_FLOAT_EQ(out[1].duration, 120.0f);
}
