/*
 * Builds GGUF model files filled with repeatable pseudo-random weights, either in tiny shapes or
 * at full size, for tests to load. The add_ functions each put one part of a model into a caller's
 * GGUFWriter, through an Adder that draws, shifts and stores one tensor per call.
 * write_music_models combines those parts into four files in one folder, stopping at the first
 * that fails. A part's weights depend on its start seed and on the order of its add calls, so
 * moving or inserting a call changes the values of the tensors after it.
 */
#include "music_models.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "backend.h"
#include "bpe.h"
#include "tiny_lm.h"
#include "tiny_vocab.h"

namespace fixture {

namespace {

// The values a reader gets back from `type`.
std::vector<float> round_trip(ggml_type type, const std::vector<float>& v, int64_t ne0) {
    if (type == GGML_TYPE_F32) return v;
    // The data are rows of ne0 values, so v.size() must be a multiple of ne0: 12288 values with
    // ne0 = 2048 make 6 rows. Blocks never span rows, which is why the buffer is sized per row.
    const int64_t rows = (int64_t)v.size() / ne0;
    std::vector<uint8_t> raw(ggml_row_size(type, ne0) * (size_t)rows);
    ggml_quantize_chunk(type, v.data(), raw.data(), 0, rows, ne0, nullptr);
    std::vector<float> out(v.size());
    ggml_get_type_traits(type)->to_float(raw.data(), out.data(), (int64_t)v.size());
    return out;
}

// Callable that writes one tensor per call and moves the seed on by one, so that no two tensors of
// a part share a random sequence. With values set, it also records what a reader should get back.
// damage, when set, lets a spec drop or reshape tensors by name, and must outlive the Adder.
struct Adder {
    GGUFWriter& w;
    TensorValues* values;
    uint32_t seed;
    const TinyEncoderSpec* damage = nullptr;
    void operator()(const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale,
                    float offset = 0.0f) {
        // Returns before the seed moves on, so leaving a tensor out also shifts the later ones: if
        // the second of three is omitted from a start seed of 7, the third draws from 8 instead of
        // 9.
        if (damage && damage->omit.count(name)) return;
        // Must come before the element count, so that the data match the replaced shape and the
        // writer accepts them.
        if (damage && damage->reshape.count(name)) ne = damage->reshape.at(name);
        int64_t n = 1;
        for (int64_t e : ne) n *= e;
        std::vector<float> v = random_floats((size_t)n, seed++, scale);
        // An offset of 1 with a scale of 0.2 gives norm weights in about [0.8, 1.2), near one and
        // never zero.
        for (float& x : v) x += offset;
        // A row must hold whole quantization blocks. Q4_K packs 256 values to a block, so a
        // 64-wide tensor falls back to F32, while Q8_0 with blocks of 32 keeps it quantized. The
        // test uses ne after any reshape.
        if (type != GGML_TYPE_F32 && ne[0] % ggml_blck_size(type) != 0) type = GGML_TYPE_F32;
        w.add_tensor(name, type, ne, v);
        // Uses the final type, after the fallback above, so the recorded values carry the same
        // rounding loss as the file.
        if (values) (*values)[name] = round_trip(type, v, ne[0]);
    }
};

// Adds the eleven tensors of one transformer layer under prefix p. Shapes put the input width
// first, and matrices are scaled by one over the square root of that width, about 0.022 for H =
// 2048, so that outputs stay moderate. heads * hd need not equal H, because o_proj maps back to H.
// The q and k norms are one head wide.
void add_layer(Adder& add, const std::string& p, int64_t H, int64_t F, int64_t heads, int64_t kv, int64_t hd,
               ggml_type mt) {
    const float s = 1.0f / std::sqrt((float)H);
    add(p + ".input_layernorm.weight", GGML_TYPE_F32, {H}, 0.2f, 1.0f);
    add(p + ".post_attention_layernorm.weight", GGML_TYPE_F32, {H}, 0.2f, 1.0f);
    add(p + ".self_attn.q_proj.weight", mt, {H, heads * hd}, s);
    add(p + ".self_attn.k_proj.weight", mt, {H, kv * hd}, s);
    add(p + ".self_attn.v_proj.weight", mt, {H, kv * hd}, s);
    add(p + ".self_attn.o_proj.weight", mt, {heads * hd, H}, 1.0f / std::sqrt((float)(heads * hd)));
    add(p + ".self_attn.q_norm.weight", GGML_TYPE_F32, {hd}, 0.2f, 1.0f);
    add(p + ".self_attn.k_norm.weight", GGML_TYPE_F32, {hd}, 0.2f, 1.0f);
    add(p + ".mlp.gate_proj.weight", mt, {H, F}, s);
    add(p + ".mlp.up_proj.weight", mt, {H, F}, s);
    add(p + ".mlp.down_proj.weight", mt, {F, H}, 1.0f / std::sqrt((float)F));
}

// Hidden width shared by the condition encoder, detokenizer and tokenizer. The spec can change
// their heads and feed-forward size but not this.
constexpr int64_t kWidth = 2048;

}  // namespace

// Adds the text encoder's weights, architecture key and vocabulary. vocab_ids sets only the length
// of the token list, and zero or less means kTextEncoderRows. The embedding keeps kTextEncoderRows
// rows either way, so a caller can make the two disagree.
void add_text_encoder(GGUFWriter& w, const TinyEncoderSpec& s, TensorValues* values, int64_t vocab_ids) {
    Adder add{w, values, s.seed, &s};
    const int64_t H = s.text_hidden;
    add("embed_tokens.weight", s.matrix_type, {H, kTextEncoderRows}, 1.0f);
    add("norm.weight", GGML_TYPE_F32, {H}, 0.2f, 1.0f);
    for (int i = 0; i < s.text_layers; ++i)
        add_layer(add, "layers." + std::to_string(i), H, s.text_ffn, s.text_heads, s.text_kv_heads, s.text_head_dim,
                  s.matrix_type);
    TinyVocab v = tiny_vocab(true);
    // Cuts the list or pads it with empty strings to reach the wanted length.
    v.tokens.resize((size_t)(vocab_ids > 0 ? vocab_ids : kTextEncoderRows));
    w.set_str("general.architecture", "qwen3");
    w.set_arr_str("tokenizer.ggml.tokens", v.tokens);
    w.set_arr_str("tokenizer.ggml.merges", v.merges);
}

// GGML_TYPE_COUNT is no real tensor type, so it serves as "not set" and makes the condition parts
// follow the text encoder's matrix type.
ggml_type cond_type(const TinyEncoderSpec& s) {
    return s.cond_matrix_type == GGML_TYPE_COUNT ? s.matrix_type : s.cond_matrix_type;
}

void add_cond_encoder(GGUFWriter& w, const TinyEncoderSpec& spec, TensorValues* values) {
    // Works on a copy so that the chosen type can replace matrix_type, which the calls below read.
    // Omissions and reshapes still come from the caller's spec.
    TinyEncoderSpec s = spec;
    s.matrix_type = cond_type(spec);
    // Parts start 1000 or more seeds apart, so their sequences stay distinct as long as a part
    // adds fewer tensors than the gap. Twelve layers here use 132 seeds.
    Adder add{w, values, s.seed + 1000, &spec};
    const int64_t X = s.text_hidden, E = kWidth;
    add("encoder.lyric_encoder.embed_tokens.weight", s.matrix_type, {X, E}, 1.0f / std::sqrt((float)X));
    add("encoder.lyric_encoder.embed_tokens.bias", GGML_TYPE_F32, {E}, 0.1f);
    add("encoder.lyric_encoder.norm.weight", GGML_TYPE_F32, {E}, 0.2f, 1.0f);
    for (int i = 0; i < s.lyric_layers; ++i)
        add_layer(add, "encoder.lyric_encoder.layers." + std::to_string(i), E, s.cond_ffn, s.cond_heads,
                  s.cond_kv_heads, s.cond_head_dim, s.matrix_type);
    // 0.125 is one over the square root of the input width, 64.
    add("encoder.timbre_encoder.embed_tokens.weight", s.matrix_type, {64, E}, 0.125f);
    add("encoder.timbre_encoder.embed_tokens.bias", GGML_TYPE_F32, {E}, 0.1f);
    add("encoder.timbre_encoder.norm.weight", GGML_TYPE_F32, {E}, 0.2f, 1.0f);
    for (int i = 0; i < s.timbre_layers; ++i)
        add_layer(add, "encoder.timbre_encoder.layers." + std::to_string(i), E, s.cond_ffn, s.cond_heads,
                  s.cond_kv_heads, s.cond_head_dim, s.matrix_type);
    // The key and the tensor go together. When present, the tensor takes a seed, so text_projector
    // below gets different values than without it.
    if (s.special_token) {
        w.set_u32("acestep.encoder_hidden_size", (uint32_t)E);
        add("encoder.timbre_encoder.special_token", GGML_TYPE_F32, {E}, 1.0f);
    }
    add("encoder.text_projector.weight", s.matrix_type, {X, E}, 1.0f / std::sqrt((float)X));
}

void add_detokenizer(GGUFWriter& w, const TinyEncoderSpec& spec, TensorValues* values) {
    TinyEncoderSpec s = spec;
    s.matrix_type = cond_type(spec);
    Adder add{w, values, s.seed + 2000, &spec};
    const int64_t E = kWidth;
    // Always F32, since a row of 6 values cannot fill a quantization block.
    add("tokenizer.quantizer.project_out.weight", GGML_TYPE_F32, {6, E}, 0.4f);
    add("tokenizer.quantizer.project_out.bias", GGML_TYPE_F32, {E}, 0.1f);
    add("detokenizer.embed_tokens.weight", s.matrix_type, {E, E}, 1.0f / std::sqrt((float)E));
    add("detokenizer.embed_tokens.bias", GGML_TYPE_F32, {E}, 0.1f);
    // Five vectors of width E in one tensor, where the tokenizer's pooler has a single one.
    add("detokenizer.special_tokens", GGML_TYPE_F32, {E, 5}, 0.5f);
    for (int i = 0; i < 2; ++i)
        add_layer(add, "detokenizer.layers." + std::to_string(i), E, s.cond_ffn, s.cond_heads, s.cond_kv_heads,
                  s.cond_head_dim, s.matrix_type);
    add("detokenizer.norm.weight", GGML_TYPE_F32, {E}, 0.2f, 1.0f);
    add("detokenizer.proj_out.weight", s.matrix_type, {E, 64}, 1.0f / std::sqrt((float)E));
    add("detokenizer.proj_out.bias", GGML_TYPE_F32, {64}, 0.1f);
}

void add_tokenizer(GGUFWriter& w, const TinyEncoderSpec& spec, TensorValues* values) {
    TinyEncoderSpec s = spec;
    s.matrix_type = cond_type(spec);
    Adder add{w, values, s.seed + 5000, &spec};
    const int64_t E = kWidth;
    add("tokenizer.audio_acoustic_proj.weight", s.matrix_type, {64, E}, 0.125f);
    add("tokenizer.audio_acoustic_proj.bias", GGML_TYPE_F32, {E}, 0.1f);
    add("tokenizer.attention_pooler.embed_tokens.weight", s.matrix_type, {E, E}, 1.0f / std::sqrt((float)E));
    add("tokenizer.attention_pooler.embed_tokens.bias", GGML_TYPE_F32, {E}, 0.1f);
    add("tokenizer.attention_pooler.special_token", GGML_TYPE_F32, {E}, 0.5f);
    for (int i = 0; i < 2; ++i)
        add_layer(add, "tokenizer.attention_pooler.layers." + std::to_string(i), E, s.cond_ffn, s.cond_heads,
                  s.cond_kv_heads, s.cond_head_dim, s.matrix_type);
    add("tokenizer.attention_pooler.norm.weight", GGML_TYPE_F32, {E}, 0.2f, 1.0f);
    add("tokenizer.quantizer.project_in.weight", s.matrix_type, {E, 6}, 2.0f / std::sqrt((float)E));
    add("tokenizer.quantizer.project_in.bias", GGML_TYPE_F32, {6}, 0.1f);
}

void add_silence_latent(GGUFWriter& w, uint32_t seed, TensorValues* values) {
    // No damage is passed, so a spec's omit and reshape lists do not reach this tensor of 64 *
    // 15000 = 960000 values.
    Adder add{w, values, seed};
    add("silence_latent", GGML_TYPE_F32, {64, 15000}, 0.5f);
}

bool write_music_models(const std::string& dir, const MusicModelsSpec& spec) {
    {
        // Each writer lives in its own block, so the tensor bytes it holds are freed before the
        // next file is built. That matters at full size.
        GGUFWriter w;
        add_tiny_dit(w, spec.dit);
        w.set_bool("acestep.is_turbo", spec.turbo);
        add_cond_encoder(w, spec.enc, nullptr);
        add_detokenizer(w, spec.enc, nullptr);
        add_tokenizer(w, spec.enc, nullptr);
        add_silence_latent(w, spec.enc.seed + 3000, nullptr);
        if (!w.write(dir + "/" + kDitFile)) return false;
    }
    {
        GGUFWriter w;
        add_text_encoder(w, spec.enc, nullptr);
        if (!w.write(dir + "/" + kTextEncoderFile)) return false;
    }
    {
        GGUFWriter w;
        add_vae_decoder(w, spec.vae, spec.enc.seed + 4000, nullptr);
        add_vae_encoder(w, spec.vae_encoder, spec.enc.seed + 4500, nullptr);
        if (!w.write(dir + "/" + kVaeFile)) return false;
    }
    // The full-size model ignores lm_seed, lm_end_bias and lm_first_code, and needs its own
    // vocabulary in the file.
    if (spec.real_lm) return write_random_lm(dir + "/" + kLmFile, true);
    // An exception while building or writing the tiny model becomes the same false that a failed
    // write gives.
    try {
        write_tiny_lm(tiny_lm_steered(spec.lm_seed, spec.lm_end_bias, spec.lm_first_code), {}, dir, kLmFile);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Returns a spec with full-size shapes for write_music_models. Fields not set here, the encoder
// seed among them, keep their defaults.
MusicModelsSpec real_shape_models() {
    MusicModelsSpec m;
    TinyDiTSpec& d = m.dit;
    d.hidden = 2048;
    d.ffn = 6144;
    d.heads = 16;
    d.kv_heads = 8;
    d.head_dim = 128;
    d.layers = 24;
    d.patch = 2;
    d.window = 128;
    d.rope_theta = 1000000.0f;
    d.matrix_type = GGML_TYPE_Q4_K;
    d.scale = 0.02f;
    d.keep_values = false;
    TinyEncoderSpec& e = m.enc;
    // Here 16 heads of 128 make 2048, twice the hidden width, so q_proj widens and o_proj narrows
    // again.
    e.text_hidden = 1024;
    e.text_ffn = 3072;
    e.text_heads = 16;
    e.text_kv_heads = 8;
    e.text_head_dim = 128;
    e.text_layers = 28;
    e.cond_ffn = 6144;
    e.cond_heads = 16;
    e.cond_kv_heads = 8;
    e.cond_head_dim = 128;
    e.lyric_layers = 8;
    e.timbre_layers = 4;
    e.matrix_type = GGML_TYPE_Q8_0;
    // With Q4_K, the 64-wide input projections of the condition parts are stored as F32 by the
    // Adder's block rule.
    e.cond_matrix_type = GGML_TYPE_Q4_K;
    m.vae = vae_decoder_real_shape();
    m.real_lm = true;
    return m;
}

bool write_random_lm(const std::string& path, bool with_vocab) {
    // These constants feed both the JSON config and the tensor shapes, which keeps the two in
    // agreement.
    constexpr int H = 1024, I = 3072, NH = 16, NKV = 8, D = 128, LAYERS = 28, V = LM_FULL_VOCAB;
    GGUFWriter w;
    w.set_str("general.architecture", "acestep-lm");
    char cfg[512];
    // snprintf cuts the text at the buffer's size, so cfg must grow if the config does. Tied
    // embeddings mean that no separate output matrix is added below.
    std::snprintf(cfg, sizeof cfg,
                  "{\"vocab_size\": %d, \"hidden_size\": %d, \"intermediate_size\": %d, \"num_attention_heads\": %d, "
                  "\"num_key_value_heads\": %d, \"head_dim\": %d, \"num_hidden_layers\": %d, \"rope_theta\": 1000000, "
                  "\"rms_norm_eps\": 1e-06, \"tie_word_embeddings\": true}",
                  V, H, I, NH, NKV, D, LAYERS);
    w.set_str("acestep.config_json", cfg);
    if (with_vocab) {
        const TinyVocab v = tiny_vocab(true);
        w.set_arr_str("tokenizer.ggml.tokens", v.tokens);
        w.set_arr_str("tokenizer.ggml.merges", v.merges);
    }
    const ggml_type q = GGML_TYPE_Q8_0;
    // A fixed seed, with no recorded values and no damage, so repeated calls produce the same
    // weights.
    Adder add{w, nullptr, 1};
    add("model.embed_tokens.weight", q, {H, V}, 0.05f);
    add("model.norm.weight", GGML_TYPE_F32, {H}, 0.1f, 1.0f);
    // Uses the same tensor suffixes as add_layer but fixed scales, so a renamed tensor has to
    // change in both places.
    for (int l = 0; l < LAYERS; ++l) {
        const std::string p = "model.layers." + std::to_string(l);
        add(p + ".input_layernorm.weight", GGML_TYPE_F32, {H}, 0.1f, 1.0f);
        add(p + ".post_attention_layernorm.weight", GGML_TYPE_F32, {H}, 0.1f, 1.0f);
        add(p + ".self_attn.q_proj.weight", q, {H, NH * D}, 0.03f);
        add(p + ".self_attn.k_proj.weight", q, {H, NKV * D}, 0.03f);
        add(p + ".self_attn.v_proj.weight", q, {H, NKV * D}, 0.03f);
        add(p + ".self_attn.o_proj.weight", q, {NH * D, H}, 0.02f);
        add(p + ".self_attn.q_norm.weight", GGML_TYPE_F32, {D}, 0.1f, 1.0f);
        add(p + ".self_attn.k_norm.weight", GGML_TYPE_F32, {D}, 0.1f, 1.0f);
        add(p + ".mlp.gate_proj.weight", q, {H, I}, 0.03f);
        add(p + ".mlp.up_proj.weight", q, {H, I}, 0.03f);
        add(p + ".mlp.down_proj.weight", q, {I, H}, 0.02f);
    }
    return w.write(path);
}

}  // namespace fixture

namespace fixture {

int held_backend_references() {
    // The static initializer runs once, on the first call, and the pair is then kept for later
    // calls. Setup has to precede backend_init, and the CPU backend is set to one thread.
    static BackendPair pair = [] {
        backend_setup_once();
        BackendPair p = backend_init("Tests");
        set_cpu_threads(p.cpu, 1);
        return p;
    }();
    // Tells whether a CPU backend is held, as 1 or 0; it does not grow with repeated calls.
    return pair.cpu ? 1 : 0;
}

}  // namespace fixture
