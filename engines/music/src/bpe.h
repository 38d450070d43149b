// Byte-level BPE tokenizer of the Qwen3 models (language model and text encoder).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct gguf_context;

// Fixed ids of the model family's vocabulary.
constexpr int32_t TOKEN_ENDOFTEXT = 151643;                              // "<|endoftext|>"
constexpr int32_t TOKEN_IM_START = 151644;                               // start of a chat turn
constexpr int32_t TOKEN_IM_END = 151645;                                 // end of a chat turn
constexpr int32_t TOKEN_THINK = 151667;                                  // "<think>"
constexpr int32_t TOKEN_THINK_END = 151668;                              // "</think>"
constexpr int32_t TOKEN_AUDIO_CODE0 = 151669;                            // audio code c is TOKEN_AUDIO_CODE0 + c
constexpr int32_t AUDIO_CODE_COUNT = 65535;                              // codes 0..65534
constexpr int32_t LM_FULL_VOCAB = TOKEN_AUDIO_CODE0 + AUDIO_CODE_COUNT;  // 217204

struct BPETokenizer {
    std::unordered_map<std::string, int32_t> vocab;   // byte-encoded text -> id
    std::unordered_map<std::string, int32_t> merges;  // "left right" -> rank
    std::string byte_encoder[256];                    // byte -> UTF-8 text of its character
    int32_t eos_id = TOKEN_ENDOFTEXT;
    int32_t vocab_size = 0;                // length of the file's token array
    std::vector<std::string> id_to_token;  // text by id

    ~BPETokenizer();
};

// Character code -> byte: the inverse of byte_encoder.
using BPEByteDecoder = std::unordered_map<int32_t, uint8_t>;

// Builds a tokenizer from a GGUF file (metadata only). NULL with a "[BPE]" line
// when the file cannot be opened or carries no tokenizer.
BPETokenizer* bpe_load(const char* path);

// The same from an already opened GGUF context; path only names the file in messages.
BPETokenizer* bpe_from_gguf(const gguf_context* ctx, const char* path);

// Fills the GPT-2 byte-to-character table.
void bpe_init_byte_encoder(std::string (&byte_encoder)[256]);
BPEByteDecoder bpe_byte_decoder(const BPETokenizer& tok);

// Splits one text segment into pre-tokenizer pieces.
std::vector<std::string> gpt2_pre_tokenize(const std::string& text);

// Text -> ids. Only "<|endoftext|>" is recognised as special text.
std::vector<int32_t> bpe_encode(const BPETokenizer* tok, const std::string& text);

// Appends the bytes of one id; ids outside the table add nothing.
void bpe_decode_append(const BPETokenizer& tok, const BPEByteDecoder& dec, int32_t id, std::string& out);
const BPEByteDecoder& bpe_shared_byte_decoder();

// Reads one UTF-8 character at s[i] (lenient: stray bytes are one-byte characters,
// a cut-short character ends at the end of the text). Answers its length in bytes.
size_t bpe_utf8_next(const std::string& s, size_t i, uint32_t* code);
