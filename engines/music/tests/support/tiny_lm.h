// A small Qwen3 language model written as a GGUF file at test time, with its
// weights kept for a plain reference implementation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace fixture {

struct TinyLmLayer {
    std::vector<float> in_norm, post_norm, q, k, v, o, q_norm, k_norm, gate, up, down;  // row-major [out][in]
};

struct TinyLm {
    int hidden = 16;
    int inter = 32;
    int heads = 2;
    int kv_heads = 1;
    int head_dim = 8;
    int layers = 2;
    int vocab = 217204;
    float rope_theta = 10000.0f;
    float eps = 1e-6f;
    bool tied = true;
    std::vector<float> embed;  // [vocab][hidden]
    std::vector<float> head;   // [vocab][hidden]; empty when tied
    std::vector<float> norm;
    std::vector<TinyLmLayer> layer;
};

// Random weights of the given shape.
TinyLm tiny_lm_random(int layers, int hidden, int heads, int kv_heads, int head_dim, int inter, bool tied,
                      uint32_t seed);

// Weights whose logits hardly depend on the input: every token's embedding
// carries one large component that the final norm alone lets through, and the
// untied head turns it into fixed preferences: lowercase letters and spaces
// for text, the 256 audio codes from first_code on, and an end of turn a little
// likelier than any one of them; everything else never wins.
// end_bias sets how soon a turn ends (0.25: captions of a few words, phase 2
// mostly to its step bound; 1: a few codes). first_code 65279: only the top
// 256 codes of the vocabulary, all above the FSQ codebook's 64,000.
TinyLm tiny_lm_steered(uint32_t seed, float end_bias = 0.25f, int first_code = 0);

struct TinyLmFile {
    ggml_type matrix_type = GGML_TYPE_F32;  // projections, embedding and head
    bool with_config = true;
    std::string config_json;  // overrides the configuration text when not empty
    bool with_vocab = true;   // the padded tiny vocabulary (tokenizer)
    bool write_head = true;   // lm_head.weight when the weights have one
    int64_t vocab_ids = 0;    // with_vocab: only the first this many ids (0: all)
};

// The configuration text of the weights' shape.
std::string tiny_lm_config(const TinyLm& lm);

// Writes dir/name and answers the path; throws when it cannot be written.
std::string write_tiny_lm(const TinyLm& lm, const TinyLmFile& how, const std::string& dir, const std::string& name);

// Worker threads of a CPU backend. Tests run on one: the tiny graphs gain
// nothing from more, and busy machines make every barrier slow.
void set_cpu_threads(ggml_backend_t cpu, int threads);

// Logits of the last token of a sequence (full causal attention), in double precision.
std::vector<double> tiny_lm_reference(const TinyLm& lm, const std::vector<int32_t>& tokens);

}  // namespace fixture
