/*
 * Steers a language model through a fixed sequence of metadata fields by masking its logits. For
 * each token the caller runs apply_mask, picks a token and hands it to update, which moves the
 * state; both work on name_pos, value_tokens and forced_queue. Field names are spelled out token
 * by token, listed values follow a prefix tree, and the caption is free text. Until init has run
 * both calls do nothing, and reset prepares each further sequence.
 */
#include "fsm.h"

#include <algorithm>
#include <cstdio>

static constexpr float MASKED = -1e9f;

// Entry i belongs to the name state numbered 2 * i, so TIMESIG_NAME (10) finds its text at 5.
static const char* const NAME_TEXTS[6] = {"bpm:", "caption:", "duration:", "keyscale:", "language:", "timesignature:"};
// The caption has no value list, so these indexes follow value_index and not state / 2.
static const char* const VALUE_NAME_TEXTS[5] = {"bpm:", "duration:", "keyscale:", "language:", "timesignature:"};

// Value state -> index into value_trees / forced_values, or -1 (caption and others).
static int value_index(MetadataFSM::State s) {
    switch (s) {
        case MetadataFSM::BPM_VALUE:
            return 0;
        case MetadataFSM::DURATION_VALUE:
            return 1;
        case MetadataFSM::KEYSCALE_VALUE:
            return 2;
        case MetadataFSM::LANGUAGE_VALUE:
            return 3;
        case MetadataFSM::TIMESIG_VALUE:
            return 4;
        default:
            return -1;
    }
}

// Name states are the even numbers up to TIMESIG_NAME, each value state being its name plus one;
// the upper bound keeps out THINK_END (12) and NONE (14), which are even too.
static bool is_name_state(MetadataFSM::State s) {
    return s <= MetadataFSM::TIMESIG_NAME && s % 2 == 0;
}

std::vector<std::string> fsm_bpm_values() {
    std::vector<std::string> v;
    for (int i = 30; i <= 300; i++) v.push_back(std::to_string(i));
    return v;
}

std::vector<std::string> fsm_duration_values() {
    std::vector<std::string> v;
    for (int i = 10; i <= 600; i++) v.push_back(std::to_string(i));
    return v;
}

// Sharps and flats are listed both in ASCII and as UTF-8 signs, giving 7 * 5 * 2 = 70 texts.
std::vector<std::string> fsm_keyscale_values() {
    static const char* notes[] = {"A", "B", "C", "D", "E", "F", "G"};
    static const char* accidentals[] = {"", "#", "b", "\xE2\x99\xAF", "\xE2\x99\xAD"};  // ♯ ♭
    std::vector<std::string> v;
    for (const char* n : notes)
        for (const char* a : accidentals)
            for (const char* m : {"major", "minor"}) v.push_back(std::string(n) + a + " " + m);
    return v;
}

std::vector<std::string> fsm_language_values() {
    return {"ar", "az", "bg", "bn", "ca", "cs", "da", "de", "el", "en", "es", "fa", "fi", "fr", "he",  "hi", "hr",
            "ht", "hu", "id", "is", "it", "ja", "ko", "la", "lt", "ms", "ne", "nl", "no", "pa", "pl",  "pt", "ro",
            "ru", "sa", "sk", "sr", "sv", "sw", "ta", "te", "th", "tl", "tr", "uk", "ur", "vi", "yue", "zh", "unknown"};
}

std::vector<std::string> fsm_timesig_values() {
    return {"2", "3", "4", "6"};
}

// Records which token may follow each prefix of seq: 5, 6, 7 adds 5 after nothing, 6 after 5, and
// 7 after 5, 6. The full sequence gets no node of its own.
void PrefixTree::add(const std::vector<int32_t>& seq) {
    std::vector<int32_t> prefix;
    for (int32_t t : seq) {
        std::vector<int32_t>& next = nodes[prefix];
        if (std::find(next.begin(), next.end(), t) == next.end()) next.push_back(t);
        prefix.push_back(t);
    }
}

// Encodes text, which must start with prefix, and returns the tokens after the prefix. Encoding
// both together keeps the token split the value has right behind its field name.
std::vector<int32_t> MetadataFSM::tokenize_strip(const BPETokenizer* tok, const std::string& text,
                                                 const std::string& prefix) {
    std::vector<int32_t> full = bpe_encode(tok, text);
    std::vector<int32_t> pre = bpe_encode(tok, prefix);
    if (full.size() >= pre.size() && std::equal(pre.begin(), pre.end(), full.begin()))
        return std::vector<int32_t>(full.begin() + long(pre.size()), full.end());
    // The merges joined the prefix's end with the value's start: encode the value alone.
    return bpe_encode(tok, text.size() > prefix.size() ? text.substr(prefix.size()) : std::string());
}

// The newline is part of each sequence, so the tree itself offers the end of a value: if digits
// are single tokens, 3, 0 may be followed by 0 (for 300) or by the newline (for 30).
void MetadataFSM::build_value_tree(const BPETokenizer* tok, PrefixTree& tree, const std::string& field_name,
                                   const std::vector<std::string>& values) {
    for (const std::string& v : values) tree.add(tokenize_strip(tok, field_name + v + "\n", field_name));
}

// The tokenizer pointer is kept for decoding and forced values, so tok must outlive this object.
void MetadataFSM::init(const BPETokenizer* tok, int32_t vocab) {
    vocab_size = vocab;
    tokenizer = tok;
    byte_decoder = bpe_byte_decoder(*tok);
    std::vector<int32_t> nl = bpe_encode(tok, "\n");
    newline_id = nl.empty() ? -1 : nl[0];
    for (int i = 0; i < 6; i++) name_tokens[i] = bpe_encode(tok, NAME_TEXTS[i]);
    const std::vector<std::string> lists[5] = {fsm_bpm_values(), fsm_duration_values(), fsm_keyscale_values(),
                                               fsm_language_values(), fsm_timesig_values()};
    for (int i = 0; i < 5; i++) {
        value_trees[i].nodes.clear();
        build_value_tree(tok, value_trees[i], VALUE_NAME_TEXTS[i], lists[i]);
    }
    fprintf(stderr, "[FSM] Prefix trees: bpm=%zu, dur=%zu, key=%zu, lang=%zu, tsig=%zu nodes\n",
            value_trees[0].nodes.size(), value_trees[1].nodes.size(), value_trees[2].nodes.size(),
            value_trees[3].nodes.size(), value_trees[4].nodes.size());
    enabled = true;
    state = BPM_NAME;
    name_pos = 0;
    value_tokens.clear();
}

void MetadataFSM::reset(bool skip) {
    state = BPM_NAME;
    name_pos = 0;
    caption_newline = false;
    reading_name = false;
    name_buffer.clear();
    value_tokens.clear();
    forced_queue.clear();
    skip_caption = skip;
}

// Reduces the field's tree to the single path of value and remembers the text, which apply_mask
// turns into forced_queue. Call it after init, which rebuilds the trees from the full lists.
// States without a value list, such as the caption, are ignored.
void MetadataFSM::force_field(const BPETokenizer* tok, State value_state, const std::string& value) {
    int idx = value_index(value_state);
    if (idx < 0) return;
    forced_values[idx] = value;
    value_trees[idx].nodes.clear();
    build_value_tree(tok, value_trees[idx], VALUE_NAME_TEXTS[idx], {value});
}

MetadataFSM::State MetadataFSM::next_name_state() const {
    switch (state) {
        case BPM_NAME:
        case BPM_VALUE:
            return skip_caption ? DURATION_NAME : CAPTION_NAME;
        case CAPTION_NAME:
        case CAPTION_VALUE:
            return DURATION_NAME;
        case DURATION_NAME:
        case DURATION_VALUE:
            return KEYSCALE_NAME;
        case KEYSCALE_NAME:
        case KEYSCALE_VALUE:
            return LANGUAGE_NAME;
        case LANGUAGE_NAME:
        case LANGUAGE_VALUE:
            return TIMESIG_NAME;
        case TIMESIG_NAME:
        case TIMESIG_VALUE:
            return THINK_END;
        default:
            return DONE;
    }
}

// Knows just the fields that come after the caption; other names give NONE.
MetadataFSM::State MetadataFSM::field_name_to_value_state(const std::string& name) const {
    if (name == "duration") return DURATION_VALUE;
    if (name == "keyscale") return KEYSCALE_VALUE;
    if (name == "language") return LANGUAGE_VALUE;
    if (name == "timesignature") return TIMESIG_VALUE;
    return NONE;
}

std::string MetadataFSM::decode_token(int32_t id) const {
    std::string out;
    if (tokenizer) bpe_decode_append(*tokenizer, byte_decoder, id, out);
    return out;
}

// Keeps the logits of the listed tokens and masks every other one.
static void allow_only(float* logits, int32_t vocab, const int32_t* allowed, size_t n) {
    // The kept logits are copied out before the fill overwrites them. Ids outside the vocabulary
    // are dropped, and if none remains the whole row is masked.
    std::vector<std::pair<int32_t, float>> keep;
    keep.reserve(n);
    for (size_t k = 0; k < n; k++)
        if (allowed[k] >= 0 && allowed[k] < vocab) keep.emplace_back(allowed[k], logits[allowed[k]]);
    std::fill(logits, logits + vocab, MASKED);
    for (const auto& [id, v] : keep) logits[id] = v;
}

void MetadataFSM::apply_mask(float* logits) {
    if (!enabled || state == DONE || state == NONE) return;
    if (!forced_queue.empty()) {
        allow_only(logits, vocab_size, &forced_queue.front(), 1);
        return;
    }
    if (is_name_state(state)) {
        const std::vector<int32_t>& name = name_tokens[state / 2];
        if (size_t(name_pos) < name.size()) allow_only(logits, vocab_size, &name[size_t(name_pos)], 1);
        return;
    }
    if (state == CAPTION_VALUE) {
        for (int32_t id = TOKEN_AUDIO_CODE0; id < vocab_size && id < LM_FULL_VOCAB; id++) logits[id] = MASKED;
        return;
    }
    if (state == THINK_END) {
        allow_only(logits, vocab_size, &think_end_id, 1);
        return;
    }
    const int idx = value_index(state);
    if (idx < 0) return;
    // Fills the queue at the first mask of the value; later masks are served by the queue test at
    // the top, while update removes one token per step.
    if (!forced_values[idx].empty() && tokenizer) {
        const std::string name = VALUE_NAME_TEXTS[idx];
        forced_queue = tokenize_strip(tokenizer, name + forced_values[idx] + "\n", name);
        if (!forced_queue.empty()) {
            allow_only(logits, vocab_size, &forced_queue.front(), 1);
            return;
        }
    }
    // value_tokens is the path walked so far. A path the tree does not know can only be closed
    // with a newline.
    auto it = value_trees[idx].nodes.find(value_tokens);
    if (it != value_trees[idx].nodes.end()) {
        allow_only(logits, vocab_size, it->second.data(), it->second.size());
    } else if (newline_id >= 0) {
        allow_only(logits, vocab_size, &newline_id, 1);
    }
}

void MetadataFSM::update(int32_t token) {
    if (!enabled || state == DONE || state == NONE) return;
    // The queue advances whatever token was passed in. It was built with the closing newline, so
    // once it is empty the value is complete.
    if (!forced_queue.empty()) {
        forced_queue.erase(forced_queue.begin());
        if (forced_queue.empty()) {
            state = next_name_state();
            name_pos = 0;
            value_tokens.clear();
        }
        return;
    }

    // Runs once name_buffer holds a colon. The model has then written a field name itself after
    // the caption, so a known name jumps straight to its value: "duration:" leads to
    // DURATION_VALUE, past DURATION_NAME.
    auto resolve_name = [this] {
        std::string name = name_buffer.substr(0, name_buffer.find(':'));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        State s = field_name_to_value_state(name);
        if (s == NONE) return;
        state = s;
        name_pos = 0;
        value_tokens.clear();
        reading_name = false;
        name_buffer.clear();
    };

    // Handles the first token after a caption newline: a leading space or tab continues the
    // caption, other text starts a field name. This precedes the state tests because the state is
    // still CAPTION_VALUE.
    if (caption_newline) {
        caption_newline = false;
        std::string text = decode_token(token);
        if (text.empty() || text[0] == ' ' || text[0] == '\t') return;
        reading_name = true;
        name_buffer = text;
        if (text.find(':') != std::string::npos) resolve_name();
        return;
    }
    if (reading_name) {
        name_buffer += decode_token(token);
        if (name_buffer.find(':') != std::string::npos) resolve_name();
        return;
    }

    if (is_name_state(state)) {
        const size_t len = name_tokens[state / 2].size();
        if (size_t(name_pos) >= len) return;
        if (size_t(++name_pos) == len) {
            state = State(state + 1);
            value_tokens.clear();
        }
    } else if (state == CAPTION_VALUE) {
        if (token == newline_id) caption_newline = true;
    } else if (state == THINK_END) {
        state = DONE;
    } else if (value_index(state) >= 0) {
        // The newline ends the value and is not stored; other tokens extend the path that
        // apply_mask looks up next.
        if (token == newline_id) {
            state = next_name_state();
            name_pos = 0;
            value_tokens.clear();
        } else {
            value_tokens.push_back(token);
        }
    }
}
