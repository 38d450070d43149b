/*
 * Fills a GGUF writer with the metadata and randomly valued tensors of a small DiT whose body size
 * comes from the spec. The metadata goes in first, with the overrides applied, then the tensors
 * pass one by one through a single lambda that handles reshaping, given values and record keeping.
 * What was written is noted in the TinyDiT, so a reference computation can use the same numbers.
 */
#include "tiny_dit.h"

#include "gguf_writer.h"

namespace fixture {

// out is filled before the write, so it holds the tensors even when this answers false.
bool write_tiny_dit(const std::string& path, const TinyDiTSpec& s, TinyDiT* out) {
    GGUFWriter w;
    add_tiny_dit(w, s, out);
    return w.write(path);
}

void add_tiny_dit(GGUFWriter& w, const TinyDiTSpec& s, TinyDiT* out) {
    TinyDiT local;
    // Without an out the records go to a local that is dropped at the end, so the code below needs
    // no null checks.
    TinyDiT& d = out ? *out : local;
    d.spec = s;
    // A reused TinyDiT would otherwise keep names that the new spec does not write.
    d.values.clear();
    d.types.clear();
    const int64_t A = 64, C_in = 192, E = 2048, H = s.hidden, F = s.ffn, P = s.patch;
    // Total widths over the heads: the default 4 heads and 2 key/value heads of 8 give qr 32 and
    // kr 16.
    const int64_t qr = (int64_t)s.heads * s.head_dim, kr = (int64_t)s.kv_heads * s.head_dim;

    std::map<std::string, int64_t> keys = {
        {"acestep-dit.block_count", s.layers},
        {"acestep-dit.embedding_length", H},
        {"acestep-dit.feed_forward_length", F},
        {"acestep-dit.attention.head_count", s.heads},
        {"acestep-dit.attention.head_count_kv", s.kv_heads},
        {"acestep-dit.attention.key_length", s.head_dim},
        {"acestep.in_channels", C_in},
        {"acestep.audio_acoustic_hidden_dim", A},
        {"acestep.patch_size", P},
        {"acestep.sliding_window", s.window},
    };
    // Overrides replace defaults or add new keys. The map is 64-bit signed so that a negative
    // value can mark a key to leave out: -1 for "acestep.patch_size" writes no patch size.
    for (const auto& kv : s.u32_overrides) keys[kv.first] = kv.second;
    for (const auto& kv : keys)
        if (kv.second >= 0) w.set_u32(kv.first, (uint32_t)kv.second);
    if (!s.omit_rope_theta) w.set_f32("acestep-dit.rope.freq_base", s.rope_theta);
    w.set_f32("acestep-dit.attention.layer_norm_rms_epsilon", s.eps);

    uint32_t seed = s.seed;
    // Each call takes the next seed, so a tensor's values depend on its place in the order of
    // calls; inserting one shifts the seeds of those after it. A reshape is applied before
    // counting, so the data fits the altered shape.
    auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float offset = 0.0f) {
        if (s.reshape.count(name)) ne = s.reshape.at(name);
        int64_t n = 1;
        for (int64_t e : ne) n *= e;
        std::vector<float> v = random_floats((size_t)n, seed++, scale);
        for (float& x : v) x += offset;
        const auto given = s.values.find(name);
        // Given values replace random ones that were drawn anyway, so the seeds of the other
        // tensors do not move.
        if (given != s.values.end()) v = given->second;
        w.add_tensor(name, type, ne, v);
        d.types[name] = type;
        if (s.keep_values) d.values[name] = std::move(v);
    };
    const ggml_type mt = s.matrix_type;
    auto temb = [&](const std::string& p) {
        add(p + ".linear_1.weight", mt, {256, H}, s.scale);
        add(p + ".linear_1.bias", GGML_TYPE_F32, {H}, s.scale);
        add(p + ".linear_2.weight", mt, {H, H}, s.scale);
        add(p + ".linear_2.bias", GGML_TYPE_F32, {H}, s.scale);
        add(p + ".time_proj.weight", mt, {H, 6 * H}, s.scale);
        add(p + ".time_proj.bias", GGML_TYPE_F32, {6 * H}, s.scale);
    };
    temb("decoder.time_embed");
    temb("decoder.time_embed_r");
    // Each output here sums P * C_in inputs, 384 at patch 2, and the condition embedder sums 2048;
    // the reduced scales keep those sums from growing as large.
    add("decoder.proj_in.1.weight", GGML_TYPE_F32, {P, C_in, H}, s.scale * 0.5f);
    add("decoder.proj_in.1.bias", GGML_TYPE_F32, {H}, s.scale);
    add("decoder.condition_embedder.weight", mt, {E, H}, s.scale * 0.1f);
    add("decoder.condition_embedder.bias", GGML_TYPE_F32, {H}, s.scale);
    for (int i = 0; i < s.layers; i++) {
        const std::string b = "decoder.layers." + std::to_string(i);
        // The type overrides reach block 0 only: with q_type Q8_0 and matrix_type F32, block 1
        // still stores its q_proj as F32.
        auto pick = [&](ggml_type t) { return i == 0 && t != GGML_TYPE_COUNT ? t : mt; };
        add(b + ".self_attn_norm.weight", s.norm_type, {H}, 0.1f, 1.0f);
        add(b + ".self_attn.q_proj.weight", pick(s.q_type), {H, qr}, s.scale);
        add(b + ".self_attn.k_proj.weight", pick(s.k_type), {H, kr}, s.scale);
        add(b + ".self_attn.v_proj.weight", pick(s.v_type), {H, kr}, s.scale);
        add(b + ".self_attn.q_norm.weight", GGML_TYPE_F32, {s.head_dim}, 0.1f, 1.0f);
        add(b + ".self_attn.k_norm.weight", GGML_TYPE_F32, {s.head_dim}, 0.1f, 1.0f);
        add(b + ".self_attn.o_proj.weight", mt, {qr, H}, s.scale);
        add(b + ".cross_attn_norm.weight", GGML_TYPE_F32, {H}, 0.1f, 1.0f);
        add(b + ".cross_attn.q_proj.weight", mt, {H, qr}, s.scale);
        add(b + ".cross_attn.k_proj.weight", mt, {H, kr}, s.scale);
        add(b + ".cross_attn.v_proj.weight", mt, {H, kr}, s.scale);
        add(b + ".cross_attn.q_norm.weight", GGML_TYPE_F32, {s.head_dim}, 0.1f, 1.0f);
        add(b + ".cross_attn.k_norm.weight", GGML_TYPE_F32, {s.head_dim}, 0.1f, 1.0f);
        add(b + ".cross_attn.o_proj.weight", mt, {qr, H}, s.scale);
        add(b + ".mlp_norm.weight", GGML_TYPE_F32, {H}, 0.1f, 1.0f);
        add(b + ".mlp.gate_proj.weight", mt, {H, F}, s.scale);
        add(b + ".mlp.up_proj.weight", mt, {H, F}, s.scale);
        add(b + ".mlp.down_proj.weight", mt, {F, H}, s.scale);
        add(b + ".scale_shift_table", GGML_TYPE_F32, {H, 6}, s.scale);
    }
    add("decoder.norm_out.weight", GGML_TYPE_F32, {H}, 0.1f, 1.0f);
    add("decoder.scale_shift_table", GGML_TYPE_F32, {H, 2}, s.scale);
    add("decoder.proj_out.1.weight", GGML_TYPE_F32, {P, A, H}, s.scale);
    add("decoder.proj_out.1.bias", GGML_TYPE_F32, {A}, s.scale);
    // Being last, it can be switched off without changing the seed of another tensor.
    if (s.null_condition) add("null_condition_emb", GGML_TYPE_F32, {E}, 1.0f);
}

}  // namespace fixture
