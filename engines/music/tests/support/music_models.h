// Small, complete model sets for the music engine, written at test time: the
// text encoder with its tokenizer, the condition encoder, the FSQ
// detokenizer and the silence latent (inside the DiT file), the VAE decoder
// and a language model, so a whole compose runs through the real loaders.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf_writer.h"
#include "tiny_dit.h"
#include "vae_fixture.h"

namespace fixture {

// Every tensor as the engine reads it (values already rounded through the
// stored type), by name.
using TensorValues = std::map<std::string, std::vector<float>>;

struct TinyEncoderSpec {
    // Text encoder: a causal Qwen3 stack.
    int text_hidden = 32, text_ffn = 48, text_heads = 4, text_kv_heads = 2, text_head_dim = 8, text_layers = 2;
    // Condition encoder and detokenizer branches: 2048 wide, small heads.
    int cond_ffn = 32, cond_heads = 2, cond_kv_heads = 1, cond_head_dim = 16;
    int lyric_layers = 2, timbre_layers = 1;
    bool special_token = true;
    ggml_type matrix_type = GGML_TYPE_F32;         // projections and embedding tables
    ggml_type cond_matrix_type = GGML_TYPE_COUNT;  // condition encoder and detokenizer; COUNT: matrix_type
    uint32_t seed = 21;
    // Damage for refusal tests: tensors written with another shape, or left out.
    std::map<std::string, std::vector<int64_t>> reshape;
    std::set<std::string> omit;
};

// The text encoder's weights ("layers.N...", "embed_tokens.weight", "norm.weight")
// and its tokenizer: the tiny vocabulary padded to `vocab_ids` ids, so that
// "<|endoftext|>" keeps its real id. vocab_ids 0: exactly the embedding rows.
void add_text_encoder(GGUFWriter& w, const TinyEncoderSpec& spec, TensorValues* values, int64_t vocab_ids = 0);
// Rows of the text encoder's embedding table (the base vocabulary without audio codes).
constexpr int64_t kTextEncoderRows = 151669;
void add_cond_encoder(GGUFWriter& w, const TinyEncoderSpec& spec, TensorValues* values);
void add_detokenizer(GGUFWriter& w, const TinyEncoderSpec& spec, TensorValues* values);
// The FSQ tokenizer (attention pooler over 5 frames, 2048 wide).
void add_tokenizer(GGUFWriter& w, const TinyEncoderSpec& spec, TensorValues* values);
// The 15,000-frame silence latent, small deterministic values.
void add_silence_latent(GGUFWriter& w, uint32_t seed, TensorValues* values);

struct MusicModelsSpec {
    TinyDiTSpec dit;
    TinyEncoderSpec enc;
    VaeShape vae{16, {12, 8, 8, 6, 4}};
    VaeShape vae_encoder{4, {4, 6, 8, 12, 16}};  // in the same file as the decoder
    bool turbo = true;
    uint32_t lm_seed = 5;
    float lm_end_bias = 0.25f;  // short captions; the codes run to the planned length
    int lm_first_code = 0;      // the language model samples codes first_code .. first_code + 255
    bool real_lm = false;       // the language model at its real 0.6B shape, random Q8_0 weights
};

// The real networks' shapes with random weights: turbo DiT and condition
// encoder in Q4_K, Q8_0 text encoder and language model, BF16 VAE decoder.
MusicModelsSpec real_shape_models();

// The 0.6B language model with random Q8_0 weights; with_vocab adds the tiny
// vocabulary padded to the full id range as its tokenizer.
bool write_random_lm(const std::string& path, bool with_vocab);

// The files a compose request names: "lm.gguf" and "dit.gguf" (the request's
// "lm" and "dit"), and the two fixed names the engine looks for.
constexpr const char* kLmFile = "lm.gguf";
constexpr const char* kDitFile = "dit.gguf";
constexpr const char* kTextEncoderFile = "Qwen3-Embedding-0.6B-Q8_0.gguf";
constexpr const char* kVaeFile = "vae-BF16.gguf";

// Writes the four files into dir (which must exist). False when one cannot be written.
bool write_music_models(const std::string& dir, const MusicModelsSpec& spec = {});

}  // namespace fixture

namespace fixture {

// Holds a reference on the shared backend pair for the whole test program and
// runs its CPU backend on one thread: the small networks gain nothing from
// more, and on a busy machine every extra thread waits at each barrier.
// Call it from a static initialiser of the test file; answers the references held (1).
int held_backend_references();

}  // namespace fixture
