/*
 * Turns captions, lyrics and metadata into token prompts for a chat language model, and reads its
 * text answers back into an AcePrompt. Each function that returns tokens goes through
 * PromptBuilder, which sets control tokens between separately encoded texts and leaves the
 * assistant turn open. build_cot_yaml writes metadata that build_lm_prompt_with_cot wraps in a
 * thought block, and parse_cot_and_lyrics reads the same keys from an answer.
 */
#include "prompt.h"

#include <cstdlib>

// The role name is part of this text, so it goes to chat() directly. The two instructions below
// have none, because build_custom_prompt adds "system\n" before them and a second newline after
// them.
const char* const LM_SYSTEM_TEXT =
    "system\n# Instruction\nGenerate audio semantic tokens based on the given conditions:\n\n";
const char* const LM_INSPIRE_INSTRUCTION =
    "# Instruction\nExpand the user's input into a more detailed and specific musical description:\n";
const char* const LM_FORMAT_INSTRUCTION =
    "# Instruction\nFormat the user's input into a more detailed and specific musical description:\n";
const char* const LM_INSTRUMENTAL_NOTE = "\n\ninstrumental: true";

namespace {
// Text pieces are encoded one by one so that no token spans two pieces.
struct PromptBuilder {
    const BPETokenizer& tok;
    std::vector<int32_t> ids;
    PromptBuilder& id(int32_t t) {
        ids.push_back(t);
        return *this;
    }
    PromptBuilder& text(const std::string& s) {
        std::vector<int32_t> part = bpe_encode(&tok, s);
        ids.insert(ids.end(), part.begin(), part.end());
        return *this;
    }
    // system turn, user turn, and the opening of the assistant turn
    PromptBuilder& chat(const std::string& system_piece, const std::string& user_piece) {
        // No TOKEN_IM_END follows the last piece, so whatever is appended next counts as the
        // assistant's own words.
        return id(TOKEN_IM_START)
            .text(system_piece)
            .id(TOKEN_IM_END)
            .text("\n")
            .id(TOKEN_IM_START)
            .text(user_piece)
            .id(TOKEN_IM_END)
            .text("\n")
            .id(TOKEN_IM_START)
            .text("assistant\n");
    }
};

std::string caption_lyric_user(const std::string& caption, const std::string& lyrics) {
    return "user\n# Caption\n" + caption + "\n\n# Lyric\n" + lyrics + "\n";
}
}  // namespace

std::vector<int32_t> build_lm_prompt(const BPETokenizer& tok, const AcePrompt& a) {
    return PromptBuilder{tok, {}}.chat(LM_SYSTEM_TEXT, caption_lyric_user(a.caption, a.lyrics)).ids;
}

std::vector<int32_t> build_phase1_uncond_prompt(const BPETokenizer& tok, const std::string& lyrics,
                                                const std::string& negative) {
    // An empty negative drops the caption section altogether instead of leaving an empty heading;
    // the lyrics stay in either case.
    std::string user = negative.empty() ? "user\n# Lyric\n" + lyrics + "\n" : caption_lyric_user(negative, lyrics);
    return PromptBuilder{tok, {}}.chat(LM_SYSTEM_TEXT, user).ids;
}

std::vector<int32_t> build_phase2_uncond_prompt(const BPETokenizer& tok, const std::string& negative) {
    // The lyrics take no part here. The thought block is closed as in build_lm_prompt_with_cot, so
    // generation continues from the same place in the turn.
    return PromptBuilder{tok, {}}
        .chat(LM_SYSTEM_TEXT, "user\n" + negative)
        .id(TOKEN_THINK)
        .text("\n\n")
        .id(TOKEN_THINK_END)
        .text("\n\n")
        .ids;
}

std::vector<int32_t> build_custom_prompt(const BPETokenizer& tok, const char* system, const char* user) {
    return PromptBuilder{tok, {}}
        .chat(std::string("system\n") + system + "\n", std::string("user\n") + user + "\n")
        .ids;
}

std::vector<int32_t> build_inspire_prompt(const BPETokenizer& tok, const std::string& caption,
                                          const std::string& lyrics) {
    std::string user = caption;
    if (lyrics == "[Instrumental]") user += LM_INSTRUMENTAL_NOTE;
    return build_custom_prompt(tok, LM_INSPIRE_INSTRUCTION, user.c_str());
}

std::vector<int32_t> build_format_prompt(const BPETokenizer& tok, const std::string& caption,
                                         const std::string& lyrics) {
    std::string user = "# Caption\n" + caption + "\n\n# Lyric\n" + lyrics;
    return build_custom_prompt(tok, LM_FORMAT_INSTRUCTION, user.c_str());
}

std::string build_cot_yaml(const AcePrompt& a) {
    std::string out;
    if (a.bpm >= 1) out += "bpm: " + std::to_string(a.bpm) + "\n";
    if (!a.caption.empty()) {
        // Long captions are folded at spaces. The length is tested before a word is added, so a
        // line may pass 80 bytes: at len 80 a 10-byte word still joins and gives 91, and the next
        // word starts a new line whose two-space indent is the len of 2.
        std::string line = "caption:";
        size_t len = line.size();
        size_t pos = 0;
        const std::string& c = a.caption;
        while (pos < c.size()) {
            size_t sp = c.find(' ', pos);
            // Two spaces in a row give an empty word that still writes its separator; a single
            // space at the very end is dropped.
            std::string word = c.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
            pos = sp == std::string::npos ? c.size() : sp + 1;
            if (len < 81) {
                line += ' ';
                len += 1;
            } else {
                line += "\n  ";
                len = 2;
            }
            line += word;
            len += word.size();
        }
        out += line + "\n";
    }
    // The fraction is cut off: 95.7 is written as 95.
    if (a.duration > 0) out += "duration: " + std::to_string(int(a.duration)) + "\n";
    if (!a.keyscale.empty()) out += "keyscale: " + a.keyscale + "\n";
    if (!a.vocal_language.empty()) out += "language: " + a.vocal_language + "\n";
    if (!a.timesignature.empty()) out += "timesignature: " + a.timesignature + "\n";
    return out;
}

std::vector<int32_t> build_lm_prompt_with_cot(const BPETokenizer& tok, const AcePrompt& a, const std::string& cot) {
    // The builder starts from the finished prompt, so the thought block lands directly after
    // "assistant\n".
    PromptBuilder b{tok, build_lm_prompt(tok, a)};
    return b.id(TOKEN_THINK).text("\n" + cot).id(TOKEN_THINK_END).text("\n\n").ids;
}

// ---------------------------------------------------------------------------
// Phase-1 answers

static std::string field_value(const std::string& meta, const std::string& key) {
    // Takes the rest of the line after the first "key:" and trims spaces, single quotes and a
    // final carriage return: "keyscale: 'C major'\r" gives "C major". A missing key and an empty
    // value both give an empty string.
    size_t at = meta.find(key + ":");
    if (at == std::string::npos) return {};
    size_t b = at + key.size() + 1;
    while (b < meta.size() && (meta[b] == ' ' || meta[b] == '\'')) b++;
    size_t e = meta.find('\n', b);
    if (e == std::string::npos) e = meta.size();
    while (e > b && (meta[e - 1] == ' ' || meta[e - 1] == '\r' || meta[e - 1] == '\'')) e--;
    return meta.substr(b, e - b);
}

static std::string collapse_whitespace(const std::string& s) {
    std::string out;
    bool in_run = false;
    for (char ch : s) {
        if (ch == '\n' || ch == '\r' || ch == ' ') {
            in_run = true;
            continue;
        }
        // A run is written only once another character follows, and not at the start, so " a \n b"
        // gives "a b". Tabs are kept.
        if (in_run && !out.empty()) out += ' ';
        in_run = false;
        out += ch;
    }
    return out;  // a trailing run is never written
}

void parse_cot_and_lyrics(const std::string& text, AcePrompt* out) {
    static const std::string open = "<think>", close = "</think>";
    std::string meta, rest;
    const size_t o = text.find(open), c = text.find(close);
    if (c == std::string::npos) {
        // Without a closing tag the whole answer is metadata and the lyrics stay empty.
        meta = text;
    } else {
        // An opening tag only counts before the closing one.
        size_t start = (o != std::string::npos && o < c) ? o + open.size() : 0;
        meta = text.substr(start, c - start);
        rest = text.substr(c + close.size());
    }

    *out = AcePrompt{};
    std::string v = field_value(meta, "bpm");
    out->bpm = v.empty() ? 0 : atoi(v.c_str());
    v = field_value(meta, "duration");
    out->duration = v.empty() ? 0.0f : float(atof(v.c_str()));
    out->keyscale = field_value(meta, "keyscale");
    out->timesignature = field_value(meta, "timesignature");
    out->vocal_language = field_value(meta, "language");

    // field_value stops at the line's end, but a caption may be folded over several lines, so here
    // it only tests for one. The text runs up to duration, else keyscale, else the end, and
    // collapse_whitespace undoes the folding.
    if (!field_value(meta, "caption").empty()) {
        size_t b = meta.find("caption:") + 8;
        size_t e = meta.find("\nduration:", b);
        if (e == std::string::npos) e = meta.find("\nkeyscale:", b);
        if (e == std::string::npos) e = meta.size();
        out->caption = collapse_whitespace(meta.substr(b, e - b));
    }

    size_t b = rest.find_first_not_of("\t\n\r ");
    std::string lyr = b == std::string::npos ? std::string() : rest.substr(b);
    // A heading that starts within the first 64 bytes is dropped with whatever precedes it; one
    // further on stays part of the lyrics. 8 is the length of "# Lyric\n".
    size_t h = lyr.find("# Lyric\n");
    if (h != std::string::npos && h < 64) lyr = lyr.substr(h + 8);
    size_t e = lyr.find_last_not_of("\n\r ");
    lyr = e == std::string::npos ? std::string() : lyr.substr(0, e + 1);
    out->lyrics = lyr;
}
