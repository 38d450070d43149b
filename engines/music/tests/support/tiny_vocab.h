// A small byte-level vocabulary in a GGUF file, shaped like the Qwen3 one:
// the 256 byte symbols, a few merges, and (when padded) the chat, think and
// audio-code ids at their real places.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BPETokenizer;

namespace fixture {

struct TinyVocab {
    std::vector<std::string> tokens;  // byte-encoded texts, index = id
    std::vector<std::string> merges;  // "left right", index = rank
};

// padded: extend the token array to the full 217204 ids.
TinyVocab tiny_vocab(bool padded);
// Writes the vocabulary into dir/name and answers the path.
std::string write_vocab(const TinyVocab& v, const std::string& dir, const std::string& name);
// Loaded once per process through the real loader (owned by the fixture).
const BPETokenizer& tiny_tokenizer(bool padded);

// Byte-encoded form of a plain text (the way token texts are stored).
std::string byte_encoded(const std::string& text);

// Ids -> bytes, id by id as the engine decodes them (bpe_decode_append with
// the process-wide inverse table).
std::string decode_ids(const BPETokenizer& tok, const std::vector<int32_t>& ids);

}  // namespace fixture
