// State machine that constrains the language model's metadata block
// ("bpm:", "caption:", "duration:", "keyscale:", "language:", "timesignature:").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bpe.h"

struct PrefixTree {
    // token prefix -> tokens allowed after it (each once, in the order first added)
    std::map<std::vector<int32_t>, std::vector<int32_t>> nodes;

    void add(const std::vector<int32_t>& seq);
};

struct MetadataFSM {
    enum State : int32_t {
        BPM_NAME = 0,
        BPM_VALUE = 1,
        CAPTION_NAME = 2,
        CAPTION_VALUE = 3,
        DURATION_NAME = 4,
        DURATION_VALUE = 5,
        KEYSCALE_NAME = 6,
        KEYSCALE_VALUE = 7,
        LANGUAGE_NAME = 8,
        LANGUAGE_VALUE = 9,
        TIMESIG_NAME = 10,
        TIMESIG_VALUE = 11,
        THINK_END = 12,
        DONE = 13,
        NONE = 14,
    };
    // Index of a field in name_tokens: bpm, caption, duration, keyscale, language, timesignature.
    // Index in value_trees / forced_values: bpm, duration, keyscale, language, timesignature.

    State state = NONE;
    int32_t name_pos = 0;
    std::vector<int32_t> value_tokens;
    bool enabled = false;
    bool caption_newline = false;
    bool skip_caption = false;
    std::vector<int32_t> name_tokens[6];
    PrefixTree value_trees[5];
    int32_t newline_id = -1;
    int32_t think_end_id = TOKEN_THINK_END;
    int32_t vocab_size = 0;
    const BPETokenizer* tokenizer = nullptr;
    BPEByteDecoder byte_decoder;
    bool reading_name = false;
    std::string name_buffer;
    std::vector<int32_t> forced_queue;
    std::string forced_values[5];

    void init(const BPETokenizer* tok, int32_t vocab_size);
    // Clears the run fields for a new sequence (trees and forced values stay).
    void reset(bool skip_caption);
    void apply_mask(float* logits);
    void update(int32_t token);
    void force_field(const BPETokenizer* tok, State value_state, const std::string& value);
    State next_name_state() const;
    State field_name_to_value_state(const std::string& name) const;
    std::string decode_token(int32_t id) const;
    static void build_value_tree(const BPETokenizer* tok, PrefixTree& tree, const std::string& field_name,
                                 const std::vector<std::string>& values);
    static std::vector<int32_t> tokenize_strip(const BPETokenizer* tok, const std::string& text,
                                               const std::string& prefix);
};

// The allowed values of each field, in the order the machine lists them.
std::vector<std::string> fsm_bpm_values();
std::vector<std::string> fsm_duration_values();
std::vector<std::string> fsm_keyscale_values();
std::vector<std::string> fsm_language_values();
std::vector<std::string> fsm_timesig_values();
