/*
 * Tests a state machine that masks a language model's logits so that the metadata block it writes
 * (bpm, caption, duration, keyscale, language, timesignature) stays parseable. The usual path is
 * init, then reset, then a loop of apply_mask, choice of a token and update. The machines come
 * from a cache and are copied, so a test may force fields or change state without touching the
 * others. The small tests pin single transitions with hand-picked tokens. The last one runs the
 * whole loop with random logits and reads the text back through the prompt parser.
 */
#include "fsm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "prompt.h"
#include "sampling.h"
#include "support/tiny_vocab.h"

namespace {

using M = MetadataFSM;
using Ids = std::vector<int32_t>;

// Returned by reference because callers take its address; each call must name the same long-lived
// tokenizer.
const BPETokenizer& tok() {
    return fixture::tiny_tokenizer(false);
}

Ids enc(const std::string& s) {
    return bpe_encode(&tok(), s);
}
// For strings that must be a single token of the tiny vocabulary. The check is not fatal: with
// several ids the first is returned, and with none -1, so the test goes on after the failure.
int32_t one(const std::string& s) {
    Ids ids = enc(s);
    EXPECT_EQ(ids.size(), 1u) << s;
    return ids.empty() ? -1 : ids[0];
}

// A machine as the store caches it, built once.
const M& cached(int32_t vocab) {
    // A std::map keeps references to its elements valid when others are added, so a machine
    // returned for one vocabulary size outlives the building of the next.
    static std::map<int32_t, M> machines;
    auto it = machines.find(vocab);
    if (it == machines.end()) {
        // init prints its tree sizes to stderr; capturing keeps that line out of the test output.
        testing::internal::CaptureStderr();
        M m;
        m.init(&tok(), vocab);
        testing::internal::GetCapturedStderr();
        it = machines.emplace(vocab, std::move(m)).first;
    }
    return it->second;
}

// Returns a copy, so forced values and moves stay out of the cache. A vocab of 0 stands for the
// tokenizer's own size.
M fresh(bool skip_caption = false, int32_t vocab = 0) {
    M m = cached(vocab ? vocab : tok().vocab_size);
    m.reset(skip_caption);
    return m;
}

// Ids the mask leaves open.
Ids allowed(M& m) {
    // Closed ids end near -1e9 and open ones keep their 0, so a threshold of -1e8 tells them
    // apart. The ids come out in ascending order, which is why expected lists with several ids are
    // sorted before they are compared.
    std::vector<float> row(size_t(m.vocab_size), 0.0f);
    m.apply_mask(row.data());
    Ids out;
    for (int32_t i = 0; i < m.vocab_size; i++)
        if (row[size_t(i)] > -1e8f) out.push_back(i);
    return out;
}

// Goes straight to update without asking the mask, so a test can also feed ids that the mask would
// have closed.
void feed(M& m, const Ids& ids) {
    for (int32_t t : ids) m.update(t);
}

// Walks the forced name and the value of "bpm:" so the machine sits in the caption.
void to_caption(M& m) {
    feed(m, m.name_tokens[0]);
    feed(m, enc("90"));
    m.update(m.newline_id);
    feed(m, m.name_tokens[1]);
    // A fatal assertion in a helper returns only from the helper; the calling test still runs on.
    ASSERT_EQ(m.state, M::CAPTION_VALUE);
}

TEST(Fsm, InitReportsTreesAndStartsWithTheForcedBpmName) {
    const BPETokenizer& t = tok();
    testing::internal::CaptureStderr();
    M m;
    EXPECT_EQ(m.state, M::NONE);
    m.init(&t, t.vocab_size);
    std::string err = testing::internal::GetCapturedStderr();
    // The report pins the order of value_trees: 0 bpm, 1 duration, 2 keyscale, 3 language, 4
    // timesignature. The caption has no tree.
    EXPECT_EQ(err, "[FSM] Prefix trees: bpm=" + std::to_string(m.value_trees[0].nodes.size()) +
                       ", dur=" + std::to_string(m.value_trees[1].nodes.size()) +
                       ", key=" + std::to_string(m.value_trees[2].nodes.size()) +
                       ", lang=" + std::to_string(m.value_trees[3].nodes.size()) +
                       ", tsig=" + std::to_string(m.value_trees[4].nodes.size()) + " nodes\n");
    EXPECT_EQ(m.newline_id, one("\n"));
    EXPECT_EQ(m.name_tokens[0], (Ids{one("bpm"), one(":")}));
    // one digit per token: the root, 1..9, 10..99 and 100..300 (each then takes "\n")
    EXPECT_EQ(m.value_trees[0].nodes.size(), 1u + 9u + 90u + 201u);
    // The root, which is the empty prefix, and four longer prefixes.
    EXPECT_EQ(m.value_trees[4].nodes.size(), 5u);

    m.reset(false);
    for (size_t k = 0; k < m.name_tokens[0].size(); k++) {
        EXPECT_EQ(allowed(m), Ids{m.name_tokens[0][k]});
        m.update(12345);  // the token is not compared with the name
    }
    EXPECT_EQ(m.state, M::BPM_VALUE);
}

TEST(Fsm, ValueTreeAllowsOnlyListedValuesThenTheLineEnd) {
    // Leaving the caption out changes only where the bpm line leads, so the mask checks are the
    // same in both rounds.
    for (bool skip : {false, true}) {
        M m = fresh(skip);
        feed(m, m.name_tokens[0]);
        Ids digits;
        // No bpm starts with 0, while 1 and 2 are open as the first digits of 100 to 299.
        for (char d = '1'; d <= '9'; d++) digits.push_back(one(std::string(1, d)));
        std::sort(digits.begin(), digits.end());
        EXPECT_EQ(allowed(m), digits);
        feed(m, enc("30"));
        Ids after30 = {one("0"), m.newline_id};  // 30 is complete, 300 goes on
        std::sort(after30.begin(), after30.end());
        EXPECT_EQ(allowed(m), after30);
        m.update(one("0"));
        EXPECT_EQ(allowed(m), Ids{m.newline_id});
        m.update(m.newline_id);
        EXPECT_EQ(m.state, skip ? M::DURATION_NAME : M::CAPTION_NAME);
        // The position in the name and the collected value must start from zero again, or the next
        // field would be matched from the middle.
        EXPECT_EQ(m.name_pos, 0);
        EXPECT_TRUE(m.value_tokens.empty());
    }
    // 2 and 20..29 are no bpm: after "2" only a digit of 200..299 may follow, after
    // "25" only a third digit, and a prefix no value has allows only the line end
    M m = fresh();
    feed(m, m.name_tokens[0]);
    m.update(one("2"));
    Ids want;
    for (char d = '0'; d <= '9'; d++) want.push_back(one(std::string(1, d)));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(allowed(m), want);
    m.update(one("5"));
    EXPECT_EQ(allowed(m), want);
    // After these two the collected value is "2555", which is no key of the tree. The line end
    // stays open there, so a mask never closes every id and decoding can leave the field.
    m.update(one("5"));
    m.update(one("5"));
    EXPECT_EQ(allowed(m), Ids{m.newline_id});
}

TEST(Fsm, ForcedValuesAreEmittedWhateverTheLogitsAndEvenOutOfRange) {
    struct Case {
        M::State state;
        std::string value;
        // Index into name_tokens, which counts the caption as 1. forced_values has no slot for it,
        // so duration is name 2 but forced value 1.
        int name;
    };
    for (const Case& c : {Case{M::BPM_VALUE, "120", 0}, Case{M::BPM_VALUE, "20", 0}, Case{M::DURATION_VALUE, "700", 2},
                          Case{M::KEYSCALE_VALUE, "A major", 3}, Case{M::LANGUAGE_VALUE, "xx", 4}}) {
        M m = fresh(true);
        m.force_field(&tok(), c.state, c.value);
        EXPECT_EQ(m.forced_values[c.state == M::BPM_VALUE        ? 0
                                  : c.state == M::DURATION_VALUE ? 1
                                  : c.state == M::KEYSCALE_VALUE ? 2
                                                                 : 3],
                  c.value);
        // walk to the field through the fixed order
        while (m.state != c.state) {
            // Stops the walk if it passes the wanted field, which would otherwise never be met
            // again.
            ASSERT_LT(m.state, M::THINK_END);
            // Name states are even and value states odd. In a name any id moves the position on,
            // so 0 will do; in a value the lowest open id is taken until the tree runs out. The
            // caption, which has no such end, is skipped here.
            if (m.state % 2 == 0) {
                m.update(0);
            } else {
                Ids open = allowed(m);
                m.update(open.front());
            }
        }
        // The expected ids are cut from the whole line, because the tokenizer may join the colon
        // with the start of the value.
        Ids want = M::tokenize_strip(&tok(),
                                     std::string(c.name == 0   ? "bpm:"
                                                 : c.name == 2 ? "duration:"
                                                 : c.name == 3 ? "keyscale:"
                                                               : "language:") +
                                         c.value + "\n",
                                     c.name == 0   ? "bpm:"
                                     : c.name == 2 ? "duration:"
                                     : c.name == 3 ? "keyscale:"
                                                   : "language:");
        Ids got;
        std::mt19937 rng(1);
        while (m.state == c.state) {
            std::vector<float> row(size_t(m.vocab_size));
            // Logits from 0 to 999 favour arbitrary ids, so the forced sequence can only come from
            // the mask leaving one id open at each step.
            for (float& v : row) v = float(rng() % 1000);
            m.apply_mask(row.data());
            int32_t t = sample_top_k_p(row.data(), m.vocab_size, 1.0f, 1.0f, 0, rng);
            got.push_back(t);
            m.update(t);
        }
        EXPECT_EQ(got, want) << c.value;
        EXPECT_EQ(got.back(), m.newline_id);
        // State + 1 is the name that follows a value. Bpm is the exception, as the caption's two
        // states come next and are skipped.
        EXPECT_EQ(m.state, c.state == M::BPM_VALUE ? M::DURATION_NAME : M::State(c.state + 1)) << c.value;
    }
}

TEST(Fsm, ForceFieldIgnoresOtherStatesAndAnEmptyValueLeavesOnlyTheLineEnd) {
    M m = fresh();
    for (M::State s : {M::BPM_NAME, M::CAPTION_VALUE, M::THINK_END, M::NONE}) m.force_field(&tok(), s, "99");
    for (const std::string& v : m.forced_values) EXPECT_TRUE(v.empty());
    // An unchanged node count shows that the ignored calls did not rebuild the bpm tree.
    EXPECT_EQ(m.value_trees[0].nodes.size(), cached(tok().vocab_size).value_trees[0].nodes.size());

    m.force_field(&tok(), M::TIMESIG_VALUE, "");
    ASSERT_EQ(m.value_trees[4].nodes.size(), 1u);
    // The tree shrinks to its root, whose only continuation is the line end, so the field is
    // written as a name with nothing after it.
    EXPECT_EQ(m.value_trees[4].nodes.at(Ids{}), Ids{m.newline_id});
}

TEST(Fsm, CaptionLinesContinueOrJumpToTheNamedField) {
    {  // a space-led line continues the caption
        M m = fresh();
        to_caption(m);
        m.update(m.newline_id);
        // A line feed does not leave the caption by itself; the token after it decides between
        // more caption and a field name.
        EXPECT_TRUE(m.caption_newline);
        m.update(one(" world"));
        EXPECT_EQ(m.state, M::CAPTION_VALUE);
        EXPECT_FALSE(m.reading_name);
    }
    for (const char* name_c : {"duration:", "duration :", "keyscale:", "language:", "timesignature:"}) {
        const std::string name = name_c;
        M m = fresh();
        to_caption(m);
        m.update(m.newline_id);
        feed(m, enc(name));
        // Cuts at the first space or colon, so "duration :" also gives "duration". The colon takes
        // the machine straight to the value state, without the forced name in between.
        std::string bare = name.substr(0, name.find_first_of(" :"));
        EXPECT_EQ(m.state, m.field_name_to_value_state(bare)) << name;
        EXPECT_FALSE(m.reading_name);
        EXPECT_TRUE(m.name_buffer.empty());
    }
    {  // only the four later names are known: "bpm:" keeps collecting for good
        M m = fresh();
        to_caption(m);
        m.update(m.newline_id);
        feed(m, enc("bpm:"));
        feed(m, enc("duration:"));
        EXPECT_EQ(m.state, M::CAPTION_VALUE);
        EXPECT_TRUE(m.reading_name);
    }
    {  // a second line-feed token spoils the name buffer
        M m = fresh();
        to_caption(m);
        m.update(m.newline_id);
        m.update(m.newline_id);
        feed(m, enc("duration:"));
        EXPECT_EQ(m.state, M::CAPTION_VALUE);
        EXPECT_EQ(m.name_buffer.substr(0, 1), "\n");
    }
    {  // one token holding two line feeds does not end the line
        M m = fresh();
        to_caption(m);
        // The line end is recognised by its token id, and this token has another one. The
        // "duration:" that follows is therefore plain caption text.
        m.update(one("\n\n"));
        EXPECT_FALSE(m.caption_newline);
        feed(m, enc("duration:"));
        EXPECT_EQ(m.state, M::CAPTION_VALUE);
        EXPECT_FALSE(m.reading_name);
    }
}

TEST(Fsm, CaptionBansAudioCodesBelowTheVocabularySize) {
    // The first size ends 31 ids into the audio codes, so the ban has to stop at the end of the
    // row and not at the last code.
    for (int32_t vocab : {TOKEN_AUDIO_CODE0 + 31, LM_FULL_VOCAB}) {
        M m = fresh(false, vocab);
        to_caption(m);
        std::vector<float> row(size_t(vocab), 1.0f);
        m.apply_mask(row.data());
        for (int32_t i = 0; i < vocab; i++) ASSERT_EQ(row[size_t(i)], i >= TOKEN_AUDIO_CODE0 ? -1e9f : 1.0f) << i;
    }
}

TEST(Fsm, ThinkEndAllowsOnlyTheClosingTagThenNothingIsConstrained) {
    // The full vocabulary is needed because the closing tag's id lies beyond the tiny one.
    M m = fresh(true, LM_FULL_VOCAB);
    m.force_field(&tok(), M::TIMESIG_VALUE, "4");
    // Set by hand to skip the walk through the earlier fields; the two updates below then finish
    // the forced value and its line end.
    m.state = M::TIMESIG_VALUE;
    std::vector<float> row(size_t(LM_FULL_VOCAB), 0.0f);
    m.apply_mask(row.data());
    m.update(0);
    m.update(0);
    ASSERT_EQ(m.state, M::THINK_END);
    std::fill(row.begin(), row.end(), 0.5f);
    m.apply_mask(row.data());
    // The open id keeps its 0.5: the mask closes the others and does not raise the one it wants.
    for (int32_t i = 0; i < LM_FULL_VOCAB; i++) ASSERT_EQ(row[size_t(i)], i == TOKEN_THINK_END ? 0.5f : -1e9f);
    // The id is not compared with the closing tag, so any token ends the block. DONE is final, and
    // even a line feed does not start a new field.
    m.update(7);
    EXPECT_EQ(m.state, M::DONE);
    std::fill(row.begin(), row.end(), 0.5f);
    m.apply_mask(row.data());
    EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](float v) { return v == 0.5f; }));
    m.update(m.newline_id);
    EXPECT_EQ(m.state, M::DONE);
}

TEST(Fsm, TokenizeStripHandlesAColonJoinedWithTheValue) {
    // ":A" is one token, ":B" is not; both give the value's own tokens.
    Ids a = enc("keyscale:A major\n");
    Ids prefix = enc("keyscale:");
    // The joined ":A" means the prefix's ids are not the first ids of the whole line. Dropping as
    // many ids as the prefix has would lose the "A" with the colon.
    EXPECT_FALSE(std::equal(prefix.begin(), prefix.end(), a.begin()));
    EXPECT_EQ(M::tokenize_strip(&tok(), "keyscale:A major\n", "keyscale:"), enc("A major\n"));
    Ids b = enc("keyscale:B major\n");
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), b.begin()));
    EXPECT_EQ(M::tokenize_strip(&tok(), "keyscale:B major\n", "keyscale:"), enc("B major\n"));
    EXPECT_EQ(M::tokenize_strip(&tok(), "keyscale:A major\n", "keyscale:").size(),
              M::tokenize_strip(&tok(), "keyscale:B major\n", "keyscale:").size());
}

TEST(Fsm, DecodeTokenAndValueLists) {
    M m = fresh();
    EXPECT_EQ(m.decode_token(one(" world")), " world");
    // Ids below 0 or from vocab_size on decode to empty text, as does any id on a machine that was
    // never initialised.
    EXPECT_EQ(m.decode_token(-1), "");
    EXPECT_EQ(m.decode_token(tok().vocab_size), "");
    M blank;
    EXPECT_EQ(blank.decode_token(one("a")), "");
    std::vector<std::string> keys = fsm_keyscale_values();
    ASSERT_EQ(keys.size(), 70u);
    EXPECT_EQ(keys.front(), "A major");
    EXPECT_EQ(keys.back(), "G\xE2\x99\xAD minor");
    EXPECT_EQ(fsm_language_values().size(), 51u);
}

// Random logits through the real sampler: every block that closes parses back into
// allowed values, and a forced field shows its forced value.
TEST(Fsm, RandomDecodingAlwaysYieldsInRangeMetadata) {
    const M& base = cached(tok().vocab_size);
    const int32_t V = base.vocab_size;
    // lists, odd, forced, vstates and got share one field order; a change in one must be made in
    // all five.
    const std::vector<std::string> lists[5] = {fsm_bpm_values(), fsm_duration_values(), fsm_keyscale_values(),
                                               fsm_language_values(), fsm_timesig_values()};
    const std::string odd[5] = {"20", "700", "H major", "xx", "5"};
    const std::vector<std::string> jumps = {"duration:", "keyscale:", "language:", "timesignature:", " more"};
    int finished = 0, finished_skip = 0, runs_skip = 0;
    const int runs = 3000;
    for (int seed = 0; seed < runs; seed++) {
        // The seed fixes the options, the forced values and the noise, so the seed in a failure
        // message is enough to replay that run.
        std::mt19937 rng{uint32_t(seed)};
        // A new copy for each run, because force_field replaces trees and reset alone is not
        // relied on to bring them back.
        M m = base;
        const bool skip = seed % 2 == 0;
        runs_skip += skip;
        m.reset(skip);
        std::string forced[5];
        const M::State vstates[5] = {M::BPM_VALUE, M::DURATION_VALUE, M::KEYSCALE_VALUE, M::LANGUAGE_VALUE,
                                     M::TIMESIG_VALUE};
        for (int f = 0; f < 5; f++) {
            // About one field in four is forced, and a third of those take the odd value, which
            // need not be in the lists.
            if (rng() % 4 != 0) continue;
            forced[f] = rng() % 3 == 0 ? odd[f] : lists[f][rng() % lists[f].size()];
            m.force_field(&tok(), vstates[f], forced[f]);
        }
        std::string text;
        Ids script;
        std::normal_distribution<float> noise(0.0f, 3.0f);
        std::vector<float> row(static_cast<size_t>(V));
        // A caption can run on for as long as the sampler likes, so a run is given up after 400
        // tokens.
        for (int step = 0; step < 400 && m.state != M::DONE; step++) {
            int32_t t;
            if (m.state == M::THINK_END) {
                t = TOKEN_THINK_END;  // beyond this small vocabulary
                text += "</think>";
            } else {
                for (float& v : row) v = noise(rng);
                // Random logits would hardly ever spell a field name, so about one caption step in
                // twelve starts a scripted line feed and name. It waits until no name is being
                // read and no script is pending.
                if (m.state == M::CAPTION_VALUE && !m.reading_name && script.empty() && rng() % 12 == 0) {
                    script = {m.newline_id};
                    Ids name = enc(jumps[rng() % jumps.size()]);
                    script.insert(script.end(), name.begin(), name.end());
                }
                if (!script.empty()) {
                    // Against noise with a deviation of 3 this makes the scripted id win. The mask
                    // comes afterwards, so an id it closes still loses.
                    row[size_t(script.front())] += 1000.0f;
                    script.erase(script.begin());
                }
                m.apply_mask(row.data());
                t = sample_top_k_p(row.data(), V, 1.0f, seed % 3 ? 0.95f : 1.0f, seed % 5 ? 0 : 40, rng);
                text += m.decode_token(t);
            }
            m.update(t);
        }
        if (m.state != M::DONE) continue;
        finished++;
        finished_skip += skip;
        AcePrompt p;
        parse_cot_and_lyrics(text, &p);
        // A duration that was never written cannot be told from its number alone, so the text is
        // searched for the name. The cast drops the decimals to match the listed whole numbers.
        const std::string got[5] = {std::to_string(p.bpm),
                                    text.find("duration:") != std::string::npos ? std::to_string(int(p.duration)) : "",
                                    p.keyscale, p.vocal_language, p.timesignature};
        for (int f = 0; f < 5; f++) {
            if (f > 0 && got[f].empty()) {
                // A jump out of the caption may pass over fields: "language:" leaves out duration
                // and keyscale. Without a caption the order is fixed and every field must be
                // there. Bpm comes before the caption and cannot be missed.
                ASSERT_FALSE(skip) << "seed " << seed << " misses field " << f << " in:\n" << text;
                continue;
            }
            if (!forced[f].empty()) {
                ASSERT_EQ(got[f], forced[f]) << "seed " << seed << ":\n" << text;
            } else {
                ASSERT_NE(std::find(lists[f].begin(), lists[f].end(), got[f]), lists[f].end())
                    << "seed " << seed << " field " << f << ":\n"
                    << text;
            }
        }
        ASSERT_TRUE(text.ends_with("\n</think>")) << text;
    }
    // Without a caption each value is finite, so all 1500 even seeds must finish. The total must
    // exceed 2250, so more than 750 of the 1500 captioned runs have to close as well, which keeps
    // the checks above from passing on too few blocks.
    EXPECT_EQ(finished_skip, runs_skip);
    EXPECT_GT(finished, runs * 3 / 4);
}

}  // namespace
