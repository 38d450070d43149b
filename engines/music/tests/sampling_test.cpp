/*
 * Checks token sampling and the two batched generation phases without a real network. A scripted
 * fake model keeps a token history per KV set and computes logits from that history alone, so
 * which tokens were fed, and into which set, decides what comes out. The phase tests hand its
 * callbacks to the batch generators, then judge the run by the returned text, the captured stderr
 * log, the recorded set lists and the number of set copies. Log capture has to be opened right
 * before a run and closed right after it, because GoogleTest permits one stderr capture at a time.
 */
#include "sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <sstream>

#include "support/tiny_vocab.h"

namespace {

using Ids = std::vector<int32_t>;

const BPETokenizer& tok() {
    return fixture::tiny_tokenizer(true);
}
Ids enc(const std::string& s) {
    return bpe_encode(&tok(), s);
}

// One splitmix64 step. Unsigned arithmetic wraps by definition, so a given history leads to the
// same logits on every run and platform.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Stands in for the network: each KV set remembers its tokens, and a row's logits
// are a function of that history only (so shared and copied prefills agree).
struct FakeLm {
    int32_t vocab = LM_FULL_VOCAB;
    // Advertised as has_partial_head. A narrow row is written only when the caller also asks for
    // one with head_rows above 0.
    bool partial = false;
    // Index is the KV set number. The callbacks go through at(), so a set number of 8 or more
    // throws instead of touching foreign memory.
    std::vector<Ids> sets = std::vector<Ids>(8);
    // Writes the full row for a history; the default spreads a few boosts over the codes.
    std::function<void(const Ids& hist, float* row)> fill;
    // Counts copy_set calls, which shows whether equal prompts were prefilled once and then
    // duplicated.
    int copies = 0;
    std::vector<std::vector<int32_t>> batch_sets;  // sets of every batched call

    // Needs room for vocab floats. The default hashes the tokens one after another, so their order
    // matters as well as their values. A test that sets fill takes over the whole row, including
    // the zeroing.
    void full_row(const Ids& hist, float* row) {
        if (fill) return fill(hist, row);
        std::fill(row, row + vocab, 0.0f);
        uint64_t h = 1469598103934665603ull;
        for (int32_t t : hist) h = mix(h ^ uint64_t(uint32_t(t)));
        for (int k = 0; k < 24; k++) {
            h = mix(h);
            // Boosts lie between 4.0 and 5.5. Two of the 24 picks may hit the same code, in which
            // case the later value stays.
            row[TOKEN_AUDIO_CODE0 + int32_t(h % AUDIO_CODE_COUNT)] = 4.0f + float(h % 7) * 0.25f;
        }
        // Written after the loop so that no random boost can overwrite it. It gives the highest
        // code a steady lead for the range check in phase 2.
        row[TOKEN_AUDIO_CODE0 + AUDIO_CODE_COUNT - 1] = 9.0f;
        // Puts the end token out of reach, so with the default row a sequence stops for some other
        // reason, such as the step bound.
        row[TOKEN_IM_END] = -1e9f;
    }

    LmSource source() {
        LmSource s;
        // The source keeps the address of this fake. The fake must stay alive and unmoved for as
        // long as the source is in use.
        s.model = this;
        s.vocab_size = vocab;
        s.has_partial_head = partial;
        s.reset_set = [](void* m, int set) { static_cast<FakeLm*>(m)->sets.at(size_t(set)).clear(); };
        // The destination's old history is replaced, not extended. After the copy both sets answer
        // the same next token with the same logits.
        s.copy_set = [](void* m, int src, int dst) {
            auto* f = static_cast<FakeLm*>(m);
            f->sets.at(size_t(dst)) = f->sets.at(size_t(src));
            f->copies++;
        };
        // Prefill: appends n tokens to one set and writes a single row, the one that follows the
        // last token. It leaves batch_sets alone, so tests can tell prefill from decoding.
        s.forward = [](void* m, const int32_t* t, int n, int set, float* logits) {
            auto* f = static_cast<FakeLm*>(m);
            Ids& h = f->sets.at(size_t(set));
            h.insert(h.end(), t, t + n);
            f->full_row(h, logits);
        };
        // Decode step: token i goes to set sets[i], and row i lands at logits + i * width. Rows
        // are packed by the width in use, so with head_rows = 100 the second row starts at 100,
        // not at vocab.
        s.forward_batch = [](void* m, const int32_t* t, const int32_t* sets, int n, float* logits, int head_start,
                             int head_rows) {
            auto* f = static_cast<FakeLm*>(m);
            f->batch_sets.emplace_back(sets, sets + n);
            const bool part = head_rows > 0 && f->partial;
            if (part) {
                EXPECT_EQ(head_start, TOKEN_IM_END);
            }
            const size_t width = part ? size_t(head_rows) : size_t(f->vocab);
            // Always full width, because full_row writes the complete vocabulary even when just a
            // window of it is copied out.
            std::vector<float> row(static_cast<size_t>(f->vocab));
            for (int i = 0; i < n; i++) {
                Ids& h = f->sets.at(size_t(sets[i]));
                // The token joins the history before the row is computed, so the logits are those
                // for the position after it.
                h.push_back(t[i]);
                f->full_row(h, row.data());
                std::copy(row.begin() + (part ? head_start : 0), row.begin() + (part ? head_start : 0) + long(width),
                          logits + size_t(i) * width);
            }
        };
        return s;
    }
};

// ---------------------------------------------------------------------------
// Sampler

TEST(Sampler, GreedyAnswersTheFirstLargestAndLeavesTheEngineAlone) {
    std::vector<float> row = {1, 7, 3, 7, 2};
    std::mt19937 a(1), b(2);
    // Both 7s are maxima and index 1 comes before index 3. Temperatures of 0 and below take this
    // path, where top_p and top_k have no say and neither the row nor the engine is touched.
    EXPECT_EQ(sample_top_k_p(row.data(), 5, 0.0f, 0.9f, 2, a), 1);
    EXPECT_EQ(sample_top_k_p(row.data(), 5, -1.0f, 1.0f, 0, b), 1);
    EXPECT_EQ(a, std::mt19937(1));
    EXPECT_EQ(b, std::mt19937(2));
    EXPECT_EQ(row, (std::vector<float>{1, 7, 3, 7, 2}));
}

TEST(Sampler, AdvancesTheEngineOncePerDraw) {
    std::vector<float> row(50, 0.5f);
    std::mt19937 rng(9), ref(9);
    sample_top_k_p(row.data(), 50, 0.7f, 0.5f, 10, rng);
    // One 32-bit output per draw is part of the contract. Using two, as a double-precision uniform
    // would, shifts every later token of a seeded run.
    ref.discard(1);
    EXPECT_EQ(rng, ref);
}

TEST(Sampler, FiltersSwitchOffAtTheirBounds) {
    const std::vector<float> base = {0.1f, 1.3f, -0.4f, 0.9f, 2.0f, -1.2f};
    struct Setting {
        float top_p;
        int top_k;
    };
    for (uint32_t seed = 0; seed < 300; seed++) {
        std::vector<float> plain = base;
        std::mt19937 r0(seed);
        const int want = sample_top_k_p(plain.data(), 6, 0.8f, 1.0f, 0, r0);
        // Filters are off for top_p at or below 0 and at or above 1, and for top_k at or below 0
        // and at or above the row length. Each setting must then pick the same index as the
        // unfiltered draw with the same seed. The row is copied afresh because sampling overwrites
        // it.
        for (Setting s : {Setting{0.0f, 0}, Setting{1.0f, 6}, Setting{1.5f, 100}, Setting{-1.0f, -3}}) {
            std::vector<float> row = base;
            std::mt19937 r(seed);
            ASSERT_EQ(sample_top_k_p(row.data(), 6, 0.8f, s.top_p, s.top_k, r), want);
        }
    }
}

// After a draw the row holds the unnormalised weights: zero marks a filtered index.
std::vector<bool> survivors(std::vector<float> row, float top_p, int top_k) {
    // The seed is irrelevant here, as only the filtered row is read back. The row is taken by
    // value so that the caller's logits survive the call.
    std::mt19937 rng(3);
    sample_top_k_p(row.data(), int(row.size()), 1.0f, top_p, top_k, rng);
    std::vector<bool> out;
    for (float v : row) out.push_back(v > 0.0f);
    return out;
}

TEST(Sampler, TopKKeepsTiesAtTheThresholdAndTopPCutsByCumulativeMass) {
    // With top_k = 2 the threshold is the second largest value, 3. All three 3s meet it, so four
    // entries stay instead of two.
    EXPECT_EQ(survivors({5, 3, 1, 3, 3, 0}, 1.0f, 2), (std::vector<bool>{1, 1, 0, 1, 1, 0}));
    // The mass ahead of a candidate decides: 0.5 + 0.3 = 0.8 is below 0.9, so the 0.15 entry
    // stays. Ahead of the last one lies 0.95, so it goes.
    EXPECT_EQ(survivors({std::log(0.5f), std::log(0.3f), std::log(0.15f), std::log(0.05f)}, 0.9f, 0),
              (std::vector<bool>{1, 1, 1, 0}));
    // Same rule with the masses out of order. 0.5 is ahead of the 0.3 entry and below 0.75, then
    // 0.8 cuts the other two, and the flags come back in index order.
    EXPECT_EQ(survivors({std::log(0.05f), std::log(0.15f), std::log(0.5f), std::log(0.3f)}, 0.75f, 0),
              (std::vector<bool>{0, 0, 1, 1}));
    // more than 16 below the maximum never survives top-p, however wide: with the
    // widest top_p below 1 the mass rule keeps 15.9 below, only the distance drops 16.5
    EXPECT_EQ(survivors({0.0f, -16.5f, -15.9f}, std::nextafter(1.0f, 0.0f), 0), (std::vector<bool>{1, 0, 1}));
    // the first candidate stays even when it alone passes top_p
    EXPECT_EQ(survivors({10.0f, 0.0f, 0.0f}, 0.1f, 0), (std::vector<bool>{1, 0, 0}));
}

// Compares the sampler's nucleus with a plain full sort on 5000 logits. At spread 0.5 they differ
// by at most 1 and the nucleus holds over a thousand entries. At spread 12 they can differ by up
// to 24, so the cutoff at 16 below the maximum also takes effect.
TEST(Sampler, NucleusOfLongRowsMatchesAFullRanking) {
    std::mt19937 gen(5);
    for (float spread : {0.5f, 3.0f, 12.0f}) {
        for (float top_p : {0.3f, 0.9f, 0.99f}) {
            std::uniform_real_distribution<float> u(-spread, spread);
            std::vector<float> row(5000);
            for (float& v : row) v = u(gen);
            // reference: rank every candidate, cut where the mass before reaches top_p
            const float m = *std::max_element(row.begin(), row.end());
            // Summed over the complete row, including entries the cutoff removes, so the masses
            // are shares of the full softmax.
            float sum = 0.0f;
            for (float v : row) sum += std::exp(v - m);
            std::vector<std::pair<float, int>> ranked;
            for (int i = 0; i < int(row.size()); i++)
                if (row[size_t(i)] >= m - 16.0f) ranked.push_back({(1.0f / sum) * std::exp(row[size_t(i)] - m), i});
            std::sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first > b.first; });
            std::vector<bool> want(row.size(), false);
            float cum = 0.0f;
            for (size_t k = 0; k < ranked.size(); k++) {
                // Tested before the candidate's own mass is added, so the one that crosses top_p
                // is still kept. The k > 0 condition keeps the leader in any case.
                if (k > 0 && cum >= top_p) break;
                want[size_t(ranked[k].second)] = true;
                cum += ranked[k].first;
            }
            EXPECT_EQ(survivors(row, top_p, 0), want) << spread << " " << top_p;
        }
    }
}

TEST(Sampler, DrawsInProportionToTheWeights) {
    int hits = 0;
    const int n = 20000;
    for (int seed = 0; seed < n; seed++) {
        // The third weight is exp(-1e9), which is 0 in float, so index 2 must never be drawn.
        std::vector<float> row = {std::log(0.25f), std::log(0.75f), -1e9f};
        std::mt19937 rng{uint32_t(seed)};
        int k = sample_top_k_p(row.data(), 3, 1.0f, 1.0f, 0, rng);
        ASSERT_NE(k, 2);
        hits += k == 1;
    }
    // The standard deviation of the share is sqrt(0.75 * 0.25 / 20000), about 0.003. The tolerance
    // is thus roughly five deviations, and the fixed seeds make the result repeatable.
    EXPECT_NEAR(double(hits) / n, 0.75, 0.015);
}

TEST(Sampler, AZeroDrawNeverPicksAMaskedLeadingToken) {
    // An engine whose next output is 0: state word 0 is 0 (tempering keeps 0) and
    // the position points at it, so no twist runs first.
    std::stringstream state;
    for (int i = 0; i < 624; i++) state << (i == 0 ? 0 : 12345 + i) << ' ';
    state << 0;
    std::mt19937 rng;
    state >> rng;
    // A copy is probed so that the engine under test still has its zero output to give. The assert
    // stops the test if the hand-written state was not read as intended.
    std::mt19937 probe = rng;
    ASSERT_EQ(probe(), 0u);
    // Index 0 has weight 0. A walk that stops as soon as the running sum reaches the draw would
    // stop there at 0 >= 0, so the answer has to be index 1, the first with any weight.
    std::vector<float> row = {-1e9f, 1.0f, 1.0f};
    EXPECT_EQ(sample_top_k_p(row.data(), 3, 1.0f, 1.0f, 0, rng), 1);
}

TEST(Sampler, GuidanceMixesConditionalAndUnconditionalRows) {
    std::vector<float> cond = {2.0f, 1.0f, -3.0f}, uncond = {1.0f, 1.0f, 0.0f};
    lm_guide(cond.data(), uncond.data(), 3, 2.5f);
    // The result is uncond + 2.5 * (cond - uncond), stored in the conditional row: 1 + 2.5 * 1 =
    // 3.5, 1 + 0 = 1 and 0 + 2.5 * -3 = -7.5.
    EXPECT_EQ(cond, (std::vector<float>{3.5f, 1.0f, -7.5f}));
}

// ---------------------------------------------------------------------------
// Phase 1

bool cancel_first(void* calls) {
    ++*static_cast<int*>(calls);
    return true;
}
bool count_calls(void* calls) {
    ++*static_cast<int*>(calls);
    return false;
}

// Initialises a machine against the tokenizer once, then hands out copies that are reset for the
// wanted caption mode. The first call opens a stderr capture of its own, so machine() must be
// called before a test starts capturing.
MetadataFSM machine(bool skip_caption) {
    static const MetadataFSM cached = [] {
        testing::internal::CaptureStderr();
        MetadataFSM m;
        m.init(&tok(), LM_FULL_VOCAB);
        testing::internal::GetCapturedStderr();
        return m;
    }();
    MetadataFSM m = cached;
    m.reset(skip_caption);
    return m;
}

TEST(PhaseOne, SharedPromptsUnderTheMachineCloseTheBlockWithForcedValues) {
    FakeLm lm;
    const Ids prompt = enc("a prompt");
    std::vector<MetadataFSM> fsm(3, machine(true));
    // Forced before the run, because the generator works on copies taken from these machines.
    for (MetadataFSM& m : fsm) m.force_field(&tok(), MetadataFSM::DURATION_VALUE, "30");
    std::vector<MetadataFSM*> ptrs = {&fsm[0], &fsm[1], &fsm[2]};
    int calls = 0;
    testing::internal::CaptureStderr();
    std::vector<std::string> out =
        generate_phase1_batch(lm.source(), &tok(), {prompt, prompt, prompt}, 2048, 1.0f, 0.95f, 0, {11, 12, 11}, &ptrs,
                              false, 1.0f, nullptr, true, count_calls, &calls);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NE(err.find("N=3, CFG=1.00, prompts=shared\n"), std::string::npos) << err;
    // One prefill serves all three prompts: set 0 is filled and then copied to sets 1 and 2.
    EXPECT_EQ(lm.copies, 2);
    EXPECT_EQ(out[0], out[2]);  // same seed, same shared row
    EXPECT_NE(out[0], out[1]);
    for (const std::string& text : out) {
        ASSERT_TRUE(text.ends_with("\n</think>")) << text;
        AcePrompt p;
        parse_cot_and_lyrics(text, &p);
        EXPECT_GE(p.bpm, 30);
        EXPECT_LE(p.bpm, 300);
        // Comes from the forced value, while the other fields are whatever the machine let the
        // random logits choose. That is why they are checked for range or presence only.
        EXPECT_EQ(p.duration, 30.0f) << text;
        EXPECT_NE(p.keyscale, "");
        EXPECT_NE(p.vocal_language, "");
        EXPECT_NE(p.timesignature, "");
        EXPECT_EQ(text.find("caption"), std::string::npos);
    }
    EXPECT_GT(calls, 10);
    // every step feeds all three sequences, finished or not
    for (const auto& sets : lm.batch_sets) EXPECT_EQ(sets, (std::vector<int32_t>{0, 1, 2}));
    // the machine handed in is copied, never advanced
    EXPECT_EQ(fsm[0].state, MetadataFSM::BPM_NAME);
}

TEST(PhaseOne, CaptionThenJumpToALaterField) {
    FakeLm lm;
    const Ids prompt = enc("p");
    // after bpm:120\n and caption: the model writes " calm piano\nlanguage:"
    Ids script = enc(" calm piano");
    // The newline is encoded by itself so that it stays a separate token and cannot merge with the
    // text around it.
    script.push_back(enc("\n")[0]);
    for (int32_t t : enc("language:")) script.push_back(t);
    MetadataFSM m = machine(false);
    m.force_field(&tok(), MetadataFSM::BPM_VALUE, "120");
    // History length at which the caption text begins. The 4 covers the tokens of 120 and its
    // newline, between the name tokens of bpm and those of caption.
    const size_t caption_at = prompt.size() + m.name_tokens[0].size() + 4 + m.name_tokens[1].size();
    lm.fill = [&](const Ids& hist, float* row) {
        std::fill(row, row + LM_FULL_VOCAB, 0.0f);
        // Wraps to a huge value while the history is shorter than caption_at. The size check in
        // the next line keeps that value from being used as an index.
        const size_t k = hist.size() - caption_at;
        // A lead of 50 over zeros makes the scripted token practically certain. Outside the script
        // the row is flat, so the machine and the seed decide alone.
        if (hist.size() >= caption_at && k < script.size()) row[script[k]] = 50.0f;
    };
    std::vector<MetadataFSM*> ptrs = {&m};
    testing::internal::CaptureStderr();
    std::vector<std::string> out = generate_phase1_batch(lm.source(), &tok(), {prompt}, 2048, 1.0f, 1.0f, 0, {5}, &ptrs,
                                                         false, 1.0f, nullptr, true, nullptr, nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 1u);
    AcePrompt p;
    parse_cot_and_lyrics(out[0], &p);
    EXPECT_TRUE(out[0].starts_with("bpm:120\ncaption: calm piano\nlanguage:")) << out[0];
    EXPECT_TRUE(out[0].ends_with("\n</think>")) << out[0];
    EXPECT_EQ(p.bpm, 120);
    EXPECT_EQ(p.duration, 0.0f);  // skipped by the jump
    EXPECT_NE(p.timesignature, "");
}

TEST(PhaseOne, EndOfTurnFirstGivesAnEmptyAnswer) {
    FakeLm lm;
    lm.fill = [](const Ids&, float* row) {
        std::fill(row, row + LM_FULL_VOCAB, 0.0f);
        row[TOKEN_IM_END] = 100.0f;
    };
    testing::internal::CaptureStderr();
    std::vector<std::string> out = generate_phase1_batch(lm.source(), &tok(), {enc("x")}, 2048, 1.0f, 1.0f, 0, {1},
                                                         nullptr, true, 1.0f, nullptr, false, nullptr, nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, std::vector<std::string>{""});
    // The first token is drawn from the prefill logits. As it already ends the only sequence, no
    // decode step runs.
    EXPECT_TRUE(lm.batch_sets.empty());
}

TEST(PhaseOne, AfterTheBlockOnlyEndOrCodesFollowUnlessLyricsAreWanted) {
    // The model wants "</think>", then ordinary text "hello", then <|im_end|> at the 6th step.
    auto make = [](FakeLm& lm, size_t prompt_len) {
        lm.fill = [prompt_len](const Ids& hist, float* row) {
            std::fill(row, row + LM_FULL_VOCAB, 0.0f);
            // Number of tokens generated so far: 0 asks for the closing tag, 1 to 4 for "hello",
            // and from 5 on for the end token. This gives four repeats when lyrics are on.
            const size_t k = hist.size() - prompt_len;
            if (k == 0)
                row[TOKEN_THINK_END] = 60.0f;
            else if (k < 5) {
                row[enc("hello")[0]] = 60.0f;
                // Runner-up for the case without lyrics. Once "hello" is barred, this code wins
                // and keeps the sequence going up to the end token.
                row[TOKEN_AUDIO_CODE0 + 7] = 30.0f;
            } else {
                row[TOKEN_IM_END] = 60.0f;
            }
        };
    };
    const Ids prompt = enc("q");
    for (bool lyrics : {false, true}) {
        FakeLm lm;
        make(lm, prompt.size());
        testing::internal::CaptureStderr();
        std::vector<std::string> out = generate_phase1_batch(lm.source(), &tok(), {prompt}, 2048, 1.0f, 1.0f, 0, {3},
                                                             nullptr, lyrics, 1.0f, nullptr, false, nullptr, nullptr);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(out.size(), 1u);
        // without lyrics "hello" is out of reach and the code the model ranks next is dropped from the text
        EXPECT_EQ(out[0], lyrics ? "</think>hellohellohellohello" : "</think>");
    }
    // Here the flag just before the callback is true. The run ends with the closing tag itself,
    // although lyrics are allowed.
    FakeLm lm;
    make(lm, prompt.size());
    testing::internal::CaptureStderr();
    std::vector<std::string> out = generate_phase1_batch(lm.source(), &tok(), {prompt}, 2048, 1.0f, 1.0f, 0, {3},
                                                         nullptr, true, 1.0f, nullptr, true, nullptr, nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, std::vector<std::string>{"</think>"});
}

TEST(PhaseOne, GuidanceRunsBothHalvesAndChangesTheChoice) {
    const Ids cond = enc("c"), uncond = enc("u");
    const int32_t a = enc("a")[0], b = enc("b")[0];
    // Both halves rate a at 2.0, but only the conditional one likes b, at 1.9. Unguided, a wins
    // with 2.0 against 1.9. At scale 2, a stays at 2.0 and b becomes 0 + 2 * 1.9 = 3.8.
    // Temperature 0 makes the choice independent of the seeds.
    auto fill = [&](const Ids& hist, float* row) {
        std::fill(row, row + LM_FULL_VOCAB, 0.0f);
        const bool is_cond = hist[0] == cond[0];
        row[a] = 2.0f;
        row[b] = is_cond ? 1.9f : 0.0f;
        // The prompts are one token long, so the end token takes over after three generated
        // tokens.
        if (hist.size() > 3) row[TOKEN_IM_END] = 100.0f;
    };
    for (float cfg : {1.0f, 2.0f}) {
        FakeLm lm;
        lm.fill = fill;
        std::vector<Ids> unconds = {uncond, uncond};
        testing::internal::CaptureStderr();
        std::vector<std::string> out =
            generate_phase1_batch(lm.source(), &tok(), {cond, cond}, 2048, 0.0f, 1.0f, 0, {1, 2}, nullptr, true, cfg,
                                  &unconds, false, nullptr, nullptr);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, std::vector<std::string>(2, cfg > 1 ? "bbb" : "aaa"));
        // Conditional sequences use sets 0 to N-1 and their unconditional partners N to 2N-1, fed
        // in one batched call.
        const std::vector<int32_t> want = cfg > 1 ? std::vector<int32_t>{0, 1, 2, 3} : std::vector<int32_t>{0, 1};
        for (const auto& sets : lm.batch_sets) EXPECT_EQ(sets, want);
    }
}

TEST(PhaseOne, StepLimitAndCancel) {
    FakeLm lm;
    lm.fill = [](const Ids&, float* row) {
        std::fill(row, row + LM_FULL_VOCAB, 0.0f);
        row[enc("a")[0]] = 50.0f;
    };
    testing::internal::CaptureStderr();
    // A limit of 120 runs past step 100, where the progress line is logged.
    std::vector<std::string> out = generate_phase1_batch(lm.source(), &tok(), {enc("x")}, 120, 1.0f, 1.0f, 0, {1},
                                                         nullptr, true, 1.0f, nullptr, false, nullptr, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], std::string(121, 'a'));  // the first token, then 120 steps
    EXPECT_NE(err.find("[LM-Phase1] Step 100, 1 active, "), std::string::npos) << err;
    EXPECT_NE(err.find("[LM-Phase1 Batch0] seed=1, 121 tokens\n"), std::string::npos) << err;

    int calls = 0;
    testing::internal::CaptureStderr();
    out = generate_phase1_batch(lm.source(), &tok(), {enc("x")}, 120, 1.0f, 1.0f, 0, {1}, nullptr, true, 1.0f, nullptr,
                                false, cancel_first, &calls);
    err = testing::internal::GetCapturedStderr();
    // Cancelling returns no entries at all, unlike an empty answer, which returns one empty string
    // per sequence.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(calls, 1);
    EXPECT_NE(err.find("[LM-Phase1] Cancelled at step 0\n"), std::string::npos);
}

TEST(PhaseOne, AnswerTextSpellsTheTagsAndDropsMarkersAndCodes) {
    Ids t = {TOKEN_THINK};
    for (int32_t x : enc("bpm:90\n")) t.push_back(x);
    t.insert(t.end(), {TOKEN_THINK_END, TOKEN_IM_START, TOKEN_IM_END, TOKEN_AUDIO_CODE0 + 3, TOKEN_ENDOFTEXT});
    // The turn markers and the audio code vanish, while the think tags and the end-of-text token
    // are spelled out.
    EXPECT_EQ(lm_phase1_text(tok(), t), "<think>bpm:90\n</think><|endoftext|>");
}

// ---------------------------------------------------------------------------
// Phase 2

AcePrompt song(float duration) {
    AcePrompt a;
    a.caption = "calm piano";
    a.lyrics = "[Instrumental]";
    a.duration = duration;
    a.bpm = 90;
    return a;
}

// Splits the comma-separated answer. An empty string gives an empty list, and an empty field
// between two commas makes stoi throw.
std::vector<int> codes_of(const std::string& s) {
    std::vector<int> out;
    size_t p = 0;
    while (p < s.size()) {
        size_t e = s.find(',', p);
        if (e == std::string::npos) e = s.size();
        out.push_back(std::stoi(s.substr(p, e - p)));
        p = e + 1;
    }
    return out;
}

// Keeps the fake together with the output, so a test can look at the set lists and copy count
// after the run.
struct Phase2Run {
    std::vector<std::string> out;
    std::string err;
    FakeLm lm;
};

Phase2Run phase2(const std::vector<AcePrompt>& prompts, const std::vector<uint32_t>& seeds, float cfg, bool partial,
                 bool batched, bool (*cb)(void*) = nullptr, void* user = nullptr) {
    Phase2Run r;
    r.lm.partial = partial;
    testing::internal::CaptureStderr();
    // top_p 0 and top_k 0 switch both filters off, so any allowed code can be drawn.
    r.out = run_phase2_batch(r.lm.source(), tok(), prompts, 1.0f, 0.0f, 0, seeds, cfg, "noise", batched, cb, user);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

TEST(PhaseTwo, CodesStayInRangeAndRunToTheStepBound) {
    Phase2Run r = phase2({song(30)}, {42}, 1.0f, true, true);
    ASSERT_EQ(r.out.size(), 1u);
    std::vector<int> codes = codes_of(r.out[0]);
    EXPECT_EQ(codes.size(), 251u);  // the first token and 250 decode steps
    EXPECT_TRUE(std::all_of(codes.begin(), codes.end(), [](int c) { return c >= 0 && c <= 65534; }));
    // The top code weighs exp(9), about 8100, against some 65500 codes at exp(0) = 1 plus the
    // boosts. That is about a tenth of the draws, so 251 of them should contain it many times.
    EXPECT_GT(std::count(codes.begin(), codes.end(), 65534), 0);  // the top code is reachable
    EXPECT_NE(r.err.find("[LM-Phase2] max_tokens: 250, CFG: 1.00, N=1, prompts=shared\n"), std::string::npos);
    EXPECT_NE(r.err.find("[LM-Phase2] N=1, CoT[0]:\nbpm: 90\ncaption: calm piano\nduration: 30\n"), std::string::npos);
    EXPECT_NE(r.err.find("[LM-Phase2 Batch0] seed=42, 251 codes\n"), std::string::npos);
}

TEST(PhaseTwo, SameSeedSameCodesWhicheverHeadAndGuidanceSplit) {
    const std::vector<AcePrompt> prompts = {song(10), song(10)};
    Phase2Run base = phase2(prompts, {7, 8}, 2.0f, true, true);
    ASSERT_EQ(base.out.size(), 2u);
    EXPECT_NE(base.out[0], base.out[1]);
    EXPECT_EQ(base.lm.copies, 2);  // one cond and one uncond prefill copied
    EXPECT_NE(base.err.find("(shared, 1 cond + 1 uncond)"), std::string::npos);
    for (const auto& sets : base.lm.batch_sets) EXPECT_EQ(sets, (std::vector<int32_t>{0, 1, 2, 3}));
    // Full-width rows must give the same codes as the narrow window, so the window offset has no
    // influence on the draw.
    EXPECT_EQ(phase2(prompts, {7, 8}, 2.0f, false, true).out, base.out);
    Phase2Run split = phase2(prompts, {7, 8}, 2.0f, true, false);
    EXPECT_EQ(split.out, base.out);
    // Unbatched guidance makes two calls per step, first the conditional sets and then the
    // unconditional ones. The codes still match the batched run.
    EXPECT_EQ(split.lm.batch_sets.front(), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(split.lm.batch_sets[1], (std::vector<int32_t>{2, 3}));
    // guidance changes the draw
    EXPECT_NE(phase2(prompts, {7, 8}, 1.0f, true, true).out, base.out);
}

TEST(PhaseTwo, IndependentPromptsFinishedSequencesAndAnEmptyFirstDraw) {
    AcePrompt other = song(10);
    other.caption = "loud drums";
    FakeLm lm;
    lm.partial = true;
    // the second prompt's sequence ends at once; the first one after five codes
    const Ids drums_ids = enc("drums");
    lm.fill = [&](const Ids& hist, float* row) {
        std::fill(row, row + LM_FULL_VOCAB, 0.0f);
        const bool drums = std::search(hist.begin(), hist.end(), drums_ids.begin(), drums_ids.end()) != hist.end();
        // Counts the codes generated so far by taking ids above the closing think tag. With 0 to 4
        // of them the model wants codes 100 to 104, and with 5 it wants the end token.
        const int32_t after =
            int32_t(std::count_if(hist.begin(), hist.end(), [](int32_t t) { return t > TOKEN_THINK_END; }));
        // 80 against 40 leaves a single candidate inside top_p = 0.9, so the seed plays no part.
        row[TOKEN_IM_END] = drums || after >= 5 ? 80.0f : -1e9f;
        row[TOKEN_AUDIO_CODE0 + 100 + after] = 40.0f;
    };
    testing::internal::CaptureStderr();
    std::vector<std::string> out = run_phase2_batch(lm.source(), tok(), {song(10), other}, 1.0f, 0.9f, 50, {1, 1}, 1.0f,
                                                    nullptr, true, nullptr, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, (std::vector<std::string>{"100,101,102,103,104", ""}));
    EXPECT_NE(err.find("prompts=independent"), std::string::npos);
    EXPECT_NE(err.find("(individual, 2 cond + 2 uncond)"), std::string::npos);
    // only running sequences are fed
    for (const auto& sets : lm.batch_sets) EXPECT_EQ(sets, std::vector<int32_t>{0});
}

TEST(PhaseTwo, CancelOnTheFirstCallbackAndLongPieceBound) {
    int calls = 0;
    Phase2Run r = phase2({song(600)}, {1}, 2.0f, true, true, cancel_first, &calls);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(calls, 1);
    // Both bounds checked here fit five codes a second plus 100: 600 * 5 + 100 = 3100, and 30 * 5
    // + 100 = 250 for the shorter song.
    EXPECT_NE(r.err.find("max_tokens: 3100, CFG: 2.00"), std::string::npos);
    EXPECT_NE(r.err.find("[LM-Phase2] Cancelled at step 0\n"), std::string::npos);
    EXPECT_TRUE(r.lm.batch_sets.empty());
}

TEST(PhaseTwo, RefusesAVocabularyWithoutTheCodeTokens) {
    FakeLm lm;
    // One id short of the full vocabulary is enough for a refusal, which shows as an empty result
    // and an error line.
    lm.vocab = LM_FULL_VOCAB - 1;
    testing::internal::CaptureStderr();
    std::vector<std::string> out =
        run_phase2_batch(lm.source(), tok(), {song(10)}, 1.0f, 0.0f, 0, {1}, 1.0f, nullptr, true, nullptr, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.empty());
    EXPECT_NE(err.find("[LM-Phase2] ERROR:"), std::string::npos);
}

}  // namespace
