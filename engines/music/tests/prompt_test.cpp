/*
 * Checks the prompt builders, the writer of the chain-of-thought block and the parser of the
 * model's answers on one tiny tokenizer. Built id lists go through render, which spells out the
 * marker ids, so expectations are plain strings. The block from build_cot_yaml is compared as
 * text, and parse_cot_and_lyrics is fed hand-written answers. The last test joins the two by
 * writing a block and reading it back.
 */
#include "prompt.h"

#include <gtest/gtest.h>

#include "support/tiny_vocab.h"

namespace {

using Ids = std::vector<int32_t>;

const BPETokenizer& tok() {
    return fixture::tiny_tokenizer(false);
}

// render spells whatever this admits beyond the first three ids as </T>, so a fifth id here needs
// its own branch there.
bool special(int32_t id) {
    return id == TOKEN_IM_START || id == TOKEN_IM_END || id == TOKEN_THINK || id == TOKEN_THINK_END;
}

// The prompt as text with the four marker ids spelled <S>, <E>, <T>, </T>; every
// run of ordinary ids must be exactly the encoding of its own text.
std::string render(const Ids& ids) {
    std::string out;
    Ids run;
    // Ends the current run of ordinary ids. Encoding the decoded text again must give the same
    // ids, which catches text split where the tokenizer would have merged, although it decodes
    // correctly. Before a prompt's first marker the run is empty, so empty text has to encode to
    // no ids.
    auto flush = [&] {
        std::string text = fixture::decode_ids(tok(), run);
        EXPECT_EQ(bpe_encode(&tok(), text), run) << "piece: " << text;
        out += text;
        run.clear();
    };
    for (int32_t id : ids) {
        if (!special(id)) {
            run.push_back(id);
            continue;
        }
        flush();
        out += id == TOKEN_IM_START ? "<S>" : id == TOKEN_IM_END ? "<E>" : id == TOKEN_THINK ? "<T>" : "</T>";
    }
    flush();
    return out;
}

const std::string SYS =
    "<S>system\n# Instruction\nGenerate audio semantic tokens based on the given conditions:\n\n<E>\n";

TEST(Prompt, GenerationAndUnconditionalPromptsAreByteExact) {
    AcePrompt a;
    a.caption = "calm piano";
    a.lyrics = "[Instrumental]";
    EXPECT_EQ(render(build_lm_prompt(tok(), a)),
              SYS + "<S>user\n# Caption\ncalm piano\n\n# Lyric\n[Instrumental]\n<E>\n<S>assistant\n");
    EXPECT_EQ(render(build_phase1_uncond_prompt(tok(), "la la", "noise")),
              SYS + "<S>user\n# Caption\nnoise\n\n# Lyric\nla la\n<E>\n<S>assistant\n");
    // An empty caption argument removes the heading and its blank line as well, not just the text.
    EXPECT_EQ(render(build_phase1_uncond_prompt(tok(), "la la", "")),
              SYS + "<S>user\n# Lyric\nla la\n<E>\n<S>assistant\n");
    // Here the text stands bare after "user\n", with no heading and no newline before the end
    // marker, and the think block is already closed.
    EXPECT_EQ(render(build_phase2_uncond_prompt(tok(), "noise")),
              SYS + "<S>user\nnoise<E>\n<S>assistant\n<T>\n\n</T>\n\n");
    EXPECT_EQ(render(build_phase2_uncond_prompt(tok(), "")), SYS + "<S>user\n<E>\n<S>assistant\n<T>\n\n</T>\n\n");

    a.bpm = 120;
    a.duration = 30.0f;
    const std::string cot = build_cot_yaml(a);
    EXPECT_EQ(render(build_lm_prompt_with_cot(tok(), a, cot)),
              SYS +
                  "<S>user\n# Caption\ncalm piano\n\n# Lyric\n[Instrumental]\n<E>\n<S>assistant\n<T>\nbpm: 120\n"
                  "caption: calm piano\nduration: 30\n</T>\n\n");
}

TEST(Prompt, CustomInspireAndFormatPrompts) {
    EXPECT_EQ(render(build_custom_prompt(tok(), "S", "U")), "<S>system\nS\n<E>\n<S>user\nU\n<E>\n<S>assistant\n");
    const std::string inspire_sys =
        "<S>system\n# Instruction\nExpand the user's input into a more detailed and specific musical "
        "description:\n\n<E>\n";
    EXPECT_EQ(render(build_inspire_prompt(tok(), "lofi", "[Instrumental]")),
              inspire_sys + "<S>user\nlofi\n\ninstrumental: true\n<E>\n<S>assistant\n");
    // The match is by exact case: the lower-case form adds no instrumental line, and its text does
    // not show up either.
    EXPECT_EQ(render(build_inspire_prompt(tok(), "lofi", "[instrumental]")),
              inspire_sys + "<S>user\nlofi\n<E>\n<S>assistant\n");
    EXPECT_EQ(render(build_format_prompt(tok(), "lofi", "la\nla")),
              "<S>system\n# Instruction\nFormat the user's input into a more detailed and specific musical "
              "description:\n\n<E>\n<S>user\n# Caption\nlofi\n\n# Lyric\nla\nla\n<E>\n<S>assistant\n");
}

TEST(Prompt, ChainOfThoughtBlock) {
    AcePrompt a;
    a.bpm = 120;
    a.duration = 30.0f;
    a.caption = "calm piano";
    a.keyscale = "C major";
    a.vocal_language = "en";
    a.timesignature = "4";
    EXPECT_EQ(build_cot_yaml(a),
              "bpm: 120\ncaption: calm piano\nduration: 30\nkeyscale: C major\nlanguage: en\ntimesignature: 4\n");

    AcePrompt b;
    EXPECT_EQ(build_cot_yaml(b), "");
    b.caption = "word";
    // Duration is cut to a whole number, not rounded: 29.9 gives 29.
    b.duration = 29.9f;
    b.vocal_language = "unknown";
    EXPECT_EQ(build_cot_yaml(b), "caption: word\nduration: 29\nlanguage: unknown\n");
    b.caption = "a  b ";  // an empty word between the spaces, none after the last
    // Zero and empty values drop their key instead of writing a blank one.
    b.duration = 0;
    b.vocal_language.clear();
    EXPECT_EQ(build_cot_yaml(b), "caption: a  b\n");

    // "caption:" + 71 more characters reaches 80: one more word still follows a space,
    // after which the line is past 80 and the next word wraps.
    AcePrompt w;
    // "caption: " is 9 wide, so 70 or 71 characters bring the line to 79 or 80. Neither is past
    // 80, so yy stays; zz then finds 82 or 83 and wraps.
    w.caption = std::string(70, 'x') + " yy zz";
    EXPECT_EQ(build_cot_yaml(w), "caption: " + std::string(70, 'x') + " yy\n  zz\n");
    w.caption = std::string(71, 'x') + " yy zz";
    EXPECT_EQ(build_cot_yaml(w), "caption: " + std::string(71, 'x') + " yy\n  zz\n");
    // 9 + 72 = 81 is already past the limit, so yy wraps, and zz follows it on the new line.
    w.caption = std::string(72, 'x') + " yy zz";
    EXPECT_EQ(build_cot_yaml(w), "caption: " + std::string(72, 'x') + "\n  yy zz\n");
}

TEST(Prompt, ParsesPhaseOneAnswers) {
    struct Case {
        std::string text;
        AcePrompt want;
    };
    auto P = [](std::string caption, std::string lyrics, float duration, int bpm, std::string key, std::string tsig,
                std::string lang) {
        AcePrompt p;
        p.caption = caption;
        p.lyrics = lyrics;
        p.duration = duration;
        p.bpm = bpm;
        p.keyscale = key;
        p.timesignature = tsig;
        p.vocal_language = lang;
        return p;
    };
    // Rules held by the table: the space after a colon is optional, a quoted word leaves bpm at 0,
    // indented lines join a caption with one space but cannot start one, and trailing blanks are
    // cut while a leading tab stays. A language line right after the caption is both joined to it
    // and read as the language. The first </think> ends the block, so a second block is lyrics. A
    // "# Lyric" heading near the start is dropped; after 70 other characters it is ordinary text.
    const std::vector<Case> cases = {
        {"bpm:120\ncaption:calm piano\nduration:30\nkeyscale:C major\nlanguage:en\ntimesignature:4\n</think>",
         P("calm piano", "", 30, 120, "C major", "4", "en")},
        {"<think>\nbpm: 90\nduration: 45.5\n</think>\n\n# Lyric\nline one\nline two\n\n",
         P("", "line one\nline two", 45.5f, 90, "", "", "")},
        {"bpm: 'ninety'\nkeyscale: D minor \r\n", P("", "", 0, 0, "D minor", "", "")},
        {"bpm: 100\ncaption: a long caption that\n  goes on over\n  three lines\nduration: 60\n</think>",
         P("a long caption that goes on over three lines", "", 60, 100, "", "", "")},
        {"caption: synth pop\nlanguage: fr\n</think>", P("synth pop language: fr", "", 0, 0, "", "", "fr")},
        {"caption:\n  indented only\nduration: 20\n</think>", P("", "", 20, 0, "", "", "")},
        {"bpm: 80\n</think>\n\nverse\n", P("", "verse", 0, 80, "", "", "")},
        {"x</think><think>bpm: 70</think>", P("", "<think>bpm: 70</think>", 0, 0, "", "", "")},
        {"caption: \tspaced\tout  \nkeyscale: E major\n</think>", P("\tspaced\tout", "", 0, 0, "E major", "", "")},
        {std::string("</think>") + std::string(70, 'z') + "# Lyric\nnope",
         P("", std::string(70, 'z') + "# Lyric\nnope", 0, 0, "", "", "")},
    };
    for (const Case& c : cases) {
        AcePrompt got;
        // Cases without a caption line expect an empty caption, so the parser has to overwrite
        // this value even when it finds nothing.
        got.caption = "stale";
        parse_cot_and_lyrics(c.text, &got);
        EXPECT_EQ(got.caption, c.want.caption) << c.text;
        EXPECT_EQ(got.lyrics, c.want.lyrics) << c.text;
        EXPECT_EQ(got.duration, c.want.duration) << c.text;
        EXPECT_EQ(got.bpm, c.want.bpm) << c.text;
        EXPECT_EQ(got.keyscale, c.want.keyscale) << c.text;
        EXPECT_EQ(got.timesignature, c.want.timesignature) << c.text;
        EXPECT_EQ(got.vocal_language, c.want.vocal_language) << c.text;
    }
    // Without "</think>" there are no lyrics, whatever follows.
    AcePrompt got;
    parse_cot_and_lyrics("bpm: 100\n\n# Lyric\nla", &got);
    EXPECT_EQ(got.lyrics, "");
    EXPECT_EQ(got.bpm, 100);
}

TEST(Prompt, BlockWrittenForPhaseTwoReadsBack) {
    AcePrompt a;
    a.bpm = 96;
    a.duration = 42;
    // Long enough to wrap: the line is 76 wide after "field", so "recordings" still goes on it and
    // takes it to 87, and "and" opens the next. Reading back has to fold that break into one
    // space.
    a.caption =
        "a rather long description of an ambient piece with soft pads, field recordings and a slow "
        "evolving bass line";
    a.keyscale = "F# minor";
    a.vocal_language = "ja";
    a.timesignature = "3";
    AcePrompt back;
    parse_cot_and_lyrics(build_cot_yaml(a) + "</think>", &back);
    EXPECT_EQ(back.caption, a.caption);
    EXPECT_EQ(back.bpm, a.bpm);
    EXPECT_EQ(back.duration, a.duration);
    EXPECT_EQ(back.keyscale, a.keyscale);
    EXPECT_EQ(back.vocal_language, a.vocal_language);
    EXPECT_EQ(back.timesignature, a.timesignature);
}

}  // namespace
