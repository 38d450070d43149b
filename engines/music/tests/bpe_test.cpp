/*
 * Checks the byte-level BPE tokenizer from raw bytes to ids and back. The tests follow the order
 * in which text is handled: the byte-to-symbol table, the split into pieces, the merges within a
 * piece, the lookup of ids with its fallback, and decoding. Most of them go through tok(), the
 * tokenizer over the small vocabulary, and name expected ids by their text through id_of. The last
 * group writes GGUF files into a temporary directory and loads them, both good and incomplete
 * ones. Messages on stderr are captured, since several of them are part of what is checked.
 */
#include "bpe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>

#include "support/gguf_writer.h"
#include "support/tiny_vocab.h"

namespace {

using Pieces = std::vector<std::string>;

// The small vocabulary, enough for the merge tests. Passing true instead gives the table of
// LM_FULL_VOCAB entries that the special-id checks need.
const BPETokenizer& tok() {
    return fixture::tiny_tokenizer(false);
}

// The vocabulary is keyed by byte-encoded text, so plain text has to be encoded before the lookup:
// a space is stored as U+0120, not as 0x20. Text without an entry of its own gives -1.
int32_t id_of(const std::string& plain) {
    auto it = tok().vocab.find(fixture::byte_encoded(plain));
    return it == tok().vocab.end() ? -1 : it->second;
}

TEST(BpeByteEncoder, MapsPrintableBytesToThemselvesAndTheRestAbove255) {
    std::string t[256];
    bpe_init_byte_encoder(t);
    EXPECT_EQ(t['A'], "A");
    EXPECT_EQ(t[0xA1], "\xC2\xA1");  // U+00A1 keeps its code
    EXPECT_EQ(t[0], "\xC4\x80");     // U+0100
    EXPECT_EQ(t[' '], "\xC4\xA0");   // U+0120, the 33rd unprintable byte
    EXPECT_EQ(t[0xAD], "\xC5\x83");  // U+0143, the last of the 68
    BPEByteDecoder dec = bpe_byte_decoder(tok());
    // The decoder is keyed by symbol, so 256 entries mean that no two bytes share one. A collision
    // would shrink the map and make some byte impossible to restore.
    EXPECT_EQ(dec.size(), 256u);
}

TEST(BpePreTokenize, SplitsAsTheHandWrittenRulesSay) {
    // Digits stand alone and take no leading space, while a word or a run of punctuation takes
    // one. Of several spaces before a word the last goes with the word: "a  b" gives "a", " ", "
    // b". One other character may also lead a word, as in ":A" or "\tx", but a whitespace run
    // holding a newline stays whole and leaves the next word bare. The last literal is written in
    // two parts because "\x80b" would be read as a single, longer hex escape.
    const std::vector<std::pair<std::string, Pieces>> cases = {
        {"", {}},
        {"2024", {"2", "0", "2", "4"}},
        {"don't", {"don", "'t"}},
        {"DON'T", {"DON", "'T"}},
        {"it'sy", {"it", "'sy"}},
        {"we'll go", {"we", "'ll", " go"}},
        {"o\xE2\x80\x99re", {"o", "\xE2\x80\x99re"}},
        {"Hello world", {"Hello", " world"}},
        {"a  b", {"a", " ", " b"}},
        {"a   ", {"a", "   "}},
        {"a \n b", {"a", " \n ", "b"}},
        {"\n\nx", {"\n\n", "x"}},
        {"x\xC2\xA0y", {"x", "\xC2\xA0y"}},
        {"bpm:120\n", {"bpm", ":", "1", "2", "0", "\n"}},
        {"keyscale:A major\n", {"keyscale", ":A", " major", "\n"}},
        {"a ,!? b", {"a", " ,!?", " b"}},
        {"!!\n\rz", {"!!\n\r", "z"}},
        {"a 7", {"a", " ", "7"}},
        {"x \xE2\x80\x80\xE2\x80\x81y", {"x", " \xE2\x80\x80\xE2\x80\x81", "y"}},
        {"caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87", {"caf\xC3\xA9", " \xE4\xB8\xAD\xE6\x96\x87"}},
        {"\t\tx", {"\t", "\tx"}},
        {"'", {"'"}},
        {"\xE4\xB8", {"\xE4\xB8"}},  // cut-short character stays whole
        {"a\x80"
         "b",
         {"a",
          "\x80"
          "b"}},  // stray continuation byte is punctuation
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(gpt2_pre_tokenize(text), want) << "text: " << text;
}

TEST(BpeEncode, AppliesMergesByRankLeftmostFirstAndInCascades) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"abc", {"a", "bc"}},  // "b c" outranks "a b"
        {"ab", {"ab"}},
        {"aaa", {"aa", "a"}},  // the left occurrence merges first
        {"aaaa", {"aaaa"}},    // two passes of "a a", then "aa aa"
        {"hello", {"hello"}},  // he, ll, hell, hello
        {"hello world", {"hello", " world"}},
        {"bpm:", {"bpm", ":"}},
        {"keyscale:A", {"k", "e", "y", "s", "c", "a", "l", "e", ":A"}},
        {"\n\n", {"\n\n"}},
    };
    for (const auto& [text, syms] : cases) {
        std::vector<int32_t> want;
        // A symbol missing from the vocabulary puts -1 into the expected list, so a mistake in the
        // table above shows up in the comparison.
        for (const std::string& s : syms) want.push_back(id_of(s));
        EXPECT_EQ(bpe_encode(&tok(), text), want) << "text: " << text;
    }
}

TEST(BpeEncode, RecognisesOnlyTheEndOfTextMarker) {
    EXPECT_TRUE(bpe_encode(&tok(), "").empty());
    EXPECT_EQ(bpe_encode(&tok(), "<|endoftext|>"), (std::vector<int32_t>{TOKEN_ENDOFTEXT}));
    std::vector<int32_t> a = bpe_encode(&tok(), "a");
    std::vector<int32_t> want = a;
    // Two markers in a row must give two ids with nothing between them, and the text before them
    // must encode as it does alone.
    want.push_back(TOKEN_ENDOFTEXT);
    want.push_back(TOKEN_ENDOFTEXT);
    EXPECT_EQ(bpe_encode(&tok(), "a<|endoftext|><|endoftext|>"), want);
    // One character short of the marker, the text is ordinary: it decodes back unchanged and the
    // end-of-text id does not appear in it.
    std::vector<int32_t> cut = bpe_encode(&tok(), "<|endoftext|");
    EXPECT_EQ(fixture::decode_ids(tok(), cut), "<|endoftext|");
    EXPECT_EQ(std::count(cut.begin(), cut.end(), TOKEN_ENDOFTEXT), 0);
    // Other special markers in the input are spelled out as plain text, which still decodes to the
    // same characters.
    EXPECT_EQ(fixture::decode_ids(tok(), bpe_encode(&tok(), "<think>")), "<think>");
}

TEST(BpeEncode, FallsBackPerEncodedCharacterWhenAMergedSymbolIsUnknown) {
    // " q" and "é" merge into symbols the vocabulary lacks; the space and both
    // bytes of "é" must survive the fallback.
    testing::internal::CaptureStderr();
    std::vector<int32_t> q = bpe_encode(&tok(), " q");
    std::vector<int32_t> e = bpe_encode(&tok(), "\xC3\xA9");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(q, (std::vector<int32_t>{id_of(" "), id_of("q")}));
    // The merged symbol for "é" is four bytes of UTF-8 but two encoded characters, one for each
    // input byte, so the fallback must give two ids. Stepping through it byte by byte would look
    // up halves of characters.
    EXPECT_EQ(e, (std::vector<int32_t>{id_of("\xC3"), id_of("\xA9")}));
    // The warning names the symbol in its byte-encoded form, so the space shows as U+0120.
    EXPECT_NE(err.find("[BPE] WARNING: unknown token '" + fixture::byte_encoded(" q") + "'\n"), std::string::npos);
    EXPECT_EQ(fixture::decode_ids(tok(), q), " q");
    EXPECT_EQ(fixture::decode_ids(tok(), e), "\xC3\xA9");
}

TEST(BpeRoundTrip, DecodeOfEncodeGivesBackRandomBytes) {
    // The fixed seed makes the case number in a failure message enough to reproduce it.
    std::mt19937 rng(7);
    const std::string alphabet[] = {"a",
                                    "b",
                                    "h",
                                    "e",
                                    "l",
                                    "o",
                                    " ",
                                    "  ",
                                    "\n",
                                    "\r",
                                    "\t",
                                    "'",
                                    "\xE2\x80\x99",
                                    "1",
                                    ":",
                                    "\xC2\xA0",
                                    "\xC3\xA9",
                                    "<|endoftext|>",
                                    "q",
                                    "A",
                                    "!"};
    for (int n = 0; n < 2000; n++) {
        std::string s;
        const int len = int(rng() % 24);
        for (int k = 0; k < len; k++) {
            // About a third of the steps add an arbitrary byte, zero bytes and broken UTF-8
            // included. The rest draw from strings that set off merges, contractions, whitespace
            // rules and the marker.
            if (rng() % 3 == 0)
                s += char(rng() % 256);
            else
                s += alphabet[rng() % std::size(alphabet)];
        }
        // Random bytes often form symbols the vocabulary lacks; the capture keeps those warnings
        // out of the test output.
        testing::internal::CaptureStderr();
        std::vector<int32_t> ids = bpe_encode(&tok(), s);
        testing::internal::GetCapturedStderr();
        std::string back;
        // Ids are decoded one at a time, so each must give its own bytes without its neighbours,
        // even where a character is split over two ids. The end-of-text id is turned back into its
        // marker here, not by decode_ids.
        for (int32_t id : ids)
            back += id == TOKEN_ENDOFTEXT ? std::string("<|endoftext|>") : fixture::decode_ids(tok(), {id});
        ASSERT_EQ(back, s) << "case " << n;
    }
}

TEST(BpeDecode, SpecialIdsOfTheFullVocabularyAndOutOfRangeIds) {
    const BPETokenizer& full = fixture::tiny_tokenizer(true);
    EXPECT_EQ(full.vocab_size, LM_FULL_VOCAB);
    EXPECT_EQ(fixture::decode_ids(full, {TOKEN_THINK_END}), "</think>");
    EXPECT_EQ(fixture::decode_ids(full, {TOKEN_THINK}), "<think>");
    EXPECT_EQ(fixture::decode_ids(full, {TOKEN_AUDIO_CODE0 + 65534}), "<|audio_code_65534|>");
    // Valid ids run from 0 to LM_FULL_VOCAB - 1. The values just outside either end decode to
    // nothing.
    EXPECT_EQ(fixture::decode_ids(full, {-1}), "");
    EXPECT_EQ(fixture::decode_ids(full, {LM_FULL_VOCAB}), "");
    EXPECT_EQ(fixture::decode_ids(tok(), {TOKEN_THINK_END}), "");  // beyond the small table
}

// Gives each test a directory of its own, which TearDown removes even when an ASSERT has ended the
// test early.
class BpeLoad : public testing::Test {
protected:
    void SetUp() override { dir_ = fixture::make_temp_dir("bpe"); }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

TEST_F(BpeLoad, ReportsMissingFileAndMissingArrays) {
    const std::string missing = dir_ + "/none.gguf";
    testing::internal::CaptureStderr();
    EXPECT_EQ(bpe_load(missing.c_str()), nullptr);
    // the file reader adds a line of its own before ours
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.ends_with("[BPE] Failed to open " + missing + "\n")) << err;

    fixture::GGUFWriter w;
    w.set_arr_str("tokenizer.ggml.tokens", {"a", "b"});
    const std::string path = dir_ + "/nomerges.gguf";
    ASSERT_TRUE(w.write(path));
    // The second pass shows that a failed load leaves nothing behind that changes the next attempt
    // on the same file.
    for (int pass = 0; pass < 2; pass++) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(bpe_load(path.c_str()), nullptr);
        const std::string got = testing::internal::GetCapturedStderr();
        // The reader's own line shows that the file did open, so the refusal comes from the
        // missing merges and not from an unreadable file.
        EXPECT_TRUE(got.starts_with("[GGUF] " + path + ": 0 tensors")) << got;
        EXPECT_TRUE(got.ends_with("\n[BPE] Tokenizer not found in " + path + "\n")) << got;
    }
    // An array of the wrong element type is no tokenizer either.
    w.set_arr_i32("tokenizer.ggml.merges", {1, 2});
    // The writer still holds the tokens from before, so the merges array is the only thing wrong
    // with the rewritten file.
    ASSERT_TRUE(w.write(path));
    testing::internal::CaptureStderr();
    EXPECT_EQ(bpe_load(path.c_str()), nullptr);
    EXPECT_TRUE(testing::internal::GetCapturedStderr().ends_with("\n[BPE] Tokenizer not found in " + path + "\n"));

    // Tensor names longer than ggml's limit do not hide the tokenizer of a model file.
    fixture::GGUFWriter model;
    model.set_arr_str("tokenizer.ggml.tokens", fixture::tiny_vocab(false).tokens);
    model.set_arr_str("tokenizer.ggml.merges", fixture::tiny_vocab(false).merges);
    model.add_tensor("encoder.lyric_encoder.layers.0.self_attn.q_proj.weight.with.a.name.past.the.limit", GGML_TYPE_F32,
                     {4}, {1, 2, 3, 4});
    ASSERT_TRUE(model.write(path));
    // The caller owns the tokenizer that bpe_load returns; the unique_ptr frees it.
    std::unique_ptr<BPETokenizer> t(bpe_load(path.c_str()));
    EXPECT_NE(t, nullptr);
}

TEST_F(BpeLoad, CountsTheTableByTheTokenArrayEvenWhenATextRepeats) {
    fixture::TinyVocab v = fixture::tiny_vocab(false);
    // With N tokens at the start, the three added below get ids N, N + 1 and N + 2, so top is the
    // last id and the table has top + 1 entries. For N = 100 that is 103 entries, though the
    // repeated text adds no new key to the map.
    const int32_t top = int32_t(v.tokens.size()) + 2;
    v.tokens.push_back(v.tokens[5]);  // repeated text: the later id wins in the map
    v.tokens.push_back("<|x|>");
    v.tokens.push_back("<|y|>");  // id `top`
    const std::string path = fixture::write_vocab(v, dir_, "dup.gguf");
    testing::internal::CaptureStderr();
    std::unique_ptr<BPETokenizer> t(bpe_load(path.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->vocab_size, top + 1);
    EXPECT_TRUE(err.ends_with("\n[BPE] Loaded from GGUF: " + std::to_string(top + 1) + " vocab, " +
                              std::to_string(v.merges.size()) + " merges\n"))
        << err;
    // A table sized by the map would come out too short and lose this last id.
    EXPECT_EQ(fixture::decode_ids(*t, {top}), "<|y|>");
    // Both ids of the repeated text still decode to it, while the lookup from text to id finds
    // only the later one, top - 2.
    EXPECT_EQ(fixture::decode_ids(*t, {5}), fixture::decode_ids(*t, {top - 2}));
    EXPECT_EQ(t->vocab.at(v.tokens[5]), top - 2);
    EXPECT_EQ(t->eos_id, TOKEN_ENDOFTEXT);
}

}  // namespace
