/*
 * Builds a toy byte-level BPE vocabulary in memory, writes it as a GGUF file and loads it back
 * through bpe_load. Positions carry the meaning in both arrays: the id for tokens, the rank for
 * merges, so write_vocab stores them just as tiny_vocab ordered them. tiny_tokenizer chains the
 * two and keeps one loaded tokenizer per padding choice for the rest of the process. Text enters
 * through the byte encoder's table and leaves, in decode_ids, through the shared inverse.
 */
#include "tiny_vocab.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "bpe.h"
#include "gguf_writer.h"

namespace fixture {

std::string byte_encoded(const std::string& text) {
    std::string table[256];
    bpe_init_byte_encoder(table);
    std::string out;
    // Bytes are read as unsigned so that 0x80 and above index the upper half of the table instead
    // of going negative: the two bytes of "é" look up 0xC3 and 0xA9.
    for (unsigned char b : text) out += table[b];
    return out;
}

TinyVocab tiny_vocab(bool padded) {
    TinyVocab v;
    std::string table[256];
    bpe_init_byte_encoder(table);
    // A single byte's symbol has the byte itself as its id, so merged tokens start at 256.
    for (const std::string& s : table) v.tokens.push_back(s);

    // Merge rules in rank order (plain text; spaces inside a symbol are written as
    // the byte-encoded space). A result marked false gets no vocabulary entry.
    struct Rule {
        std::string left, right;
        bool in_vocab;
    };
    const std::vector<Rule> rules = {
        {"b", "c", true},                           // ranks below "a b": "abc" -> a, bc
        {"a", "b", true},        {"a", "a", true},  // "aaaa": left pair first, then aa+aa
        {"aa", "aa", true},      {"h", "e", true},  // cascade to "hello"
        {"l", "l", true},        {"he", "ll", true},  {"hell", "o", true},  {" ", "w", true},    {" w", "o", true},
        {" wo", "r", true},      {" wor", "l", true}, {" worl", "d", true}, {"b", "p", true},  // "bpm" as one token
        {"bp", "m", true},       {":", "A", true},  // joins the colon with a key's note
        {" ", "m", true},        {" m", "a", true},   {" ma", "j", true},   {" maj", "o", true}, {" majo", "r", true},
        {" ", "q", false},        // merged symbols missing from the vocabulary
        {"\xC3", "\xA9", false},  // "é"
        {"\n", "\n", true},
    };
    // Rank and id drift apart once a result is left out: "bc" has rank 0 and id 256, " major" rank
    // 20 and id 276, but the double newline rank 23 and id 277.
    for (const Rule& r : rules) {
        v.merges.push_back(byte_encoded(r.left) + " " + byte_encoded(r.right));
        if (r.in_vocab) v.tokens.push_back(byte_encoded(r.left + r.right));
    }
    if (padded) {
        const size_t full = size_t(LM_FULL_VOCAB);
        // Filling starts after the merged tokens, so ids up to 277 mean the same with and without
        // padding.
        for (size_t id = v.tokens.size(); id < full; id++) {
            std::string t;
            if (id == size_t(TOKEN_ENDOFTEXT))
                t = "<|endoftext|>";
            else if (id == size_t(TOKEN_IM_START))
                t = "<|im_start|>";
            else if (id == size_t(TOKEN_IM_END))
                t = "<|im_end|>";
            else if (id == size_t(TOKEN_THINK))
                t = "<think>";
            else if (id == size_t(TOKEN_THINK_END))
                t = "</think>";
            else if (id >= size_t(TOKEN_AUDIO_CODE0))
                t = "<|audio_code_" + std::to_string(id - size_t(TOKEN_AUDIO_CODE0)) + "|>";
            else
                t = "<|reserved_" + std::to_string(id) + "|>";
            v.tokens.push_back(std::move(t));
        }
    }
    return v;
}

std::string write_vocab(const TinyVocab& v, const std::string& dir, const std::string& name) {
    GGUFWriter w;
    w.set_str("general.architecture", "qwen3");
    w.set_arr_str("tokenizer.ggml.tokens", v.tokens);
    w.set_arr_str("tokenizer.ggml.merges", v.merges);
    std::string path = dir + "/" + name;
    if (!w.write(path)) throw std::runtime_error("cannot write " + path);
    return path;
}

const BPETokenizer& tiny_tokenizer(bool padded) {
    static std::unique_ptr<BPETokenizer> cache[2];
    std::unique_ptr<BPETokenizer>& slot = cache[padded ? 1 : 0];
    if (!slot) {
        std::string dir = make_temp_dir("vocab");
        std::string path = write_vocab(tiny_vocab(padded), dir, "vocab.gguf");
        slot.reset(bpe_load(path.c_str()));
        // The file goes first because a directory can be removed only when empty, and both go
        // before the check, so a failed load leaves nothing on disk. The slot then stays null and
        // a later call tries again.
        std::remove(path.c_str());
        std::remove(dir.c_str());
        if (!slot) throw std::runtime_error("tiny vocabulary did not load");
    }
    return *slot;
}

std::string decode_ids(const BPETokenizer& tok, const std::vector<int32_t>& ids) {
    const BPEByteDecoder& dec = bpe_shared_byte_decoder();
    std::string out;
    for (int32_t id : ids) bpe_decode_append(tok, dec, id, out);
    return out;
}

}  // namespace fixture
