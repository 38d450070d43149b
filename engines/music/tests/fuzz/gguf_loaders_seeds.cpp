// Writes the loader fuzzer's seeds: the generated tiny models' headers (their
// tensor data the fuzzer adds back as zeros), each after the byte that names
// the module kind to load it as, for every kind its file holds.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gguf_reader.h"
#include "music_models.h"
#include "store.h"
#include "tiny_dit.h"
#include "tiny_lm.h"
#include "vae_fixture.h"

namespace {

std::string g_dir;
int g_written = 0;

// The header of the file's bytes, after each kind's byte in a seed of its own.
bool seed(const std::string& name, const std::vector<uint8_t>& file, std::initializer_list<int32_t> kinds) {
    GGUFHeader h;
    std::string why;
    if (!gf_read_header(file.data(), file.size(), &h, &why, false)) {
        std::fprintf(stderr, "gguf_loaders_seeds: %s: %s\n", name.c_str(), why.c_str());
        return false;
    }
    gguf_free(h.kv);
    for (int32_t kind : kinds) {
        std::ofstream out(g_dir + "/seed-" + name + "-" + std::to_string(kind), std::ios::binary);
        const char k = char(kind);
        out.write(&k, 1);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(h.data_offset));
        if (!out.flush()) return false;
        g_written++;
    }
    return true;
}

std::vector<uint8_t> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A DiT file as the pipeline has it: the DiT, the condition encoder, the FSQ
// tokenizer and detokenizer and the silence latent.
std::vector<uint8_t> dit_file(const fixture::TinyDiTSpec& dit, const fixture::TinyEncoderSpec& enc) {
    fixture::GGUFWriter w;
    fixture::add_tiny_dit(w, dit);
    w.set_bool("acestep.is_turbo", true);
    fixture::add_cond_encoder(w, enc, nullptr);
    fixture::add_detokenizer(w, enc, nullptr);
    fixture::add_tokenizer(w, enc, nullptr);
    fixture::add_silence_latent(w, enc.seed + 3000, nullptr);
    return w.bytes();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    g_dir = argv[1];
    bool ok = true;

    fixture::TinyDiTSpec dit;
    fixture::TinyEncoderSpec enc;
    const std::initializer_list<int32_t> dit_kinds = {STORE_KIND_DIT, STORE_KIND_COND_ENC, STORE_KIND_FSQ_TOK,
                                                      STORE_KIND_FSQ_DETOK};
    ok &= seed("dit-f32", dit_file(dit, enc), dit_kinds);
    // The quantized forms the real files hold, which the CPU's panel kernels take.
    dit.matrix_type = GGML_TYPE_Q8_0;
    dit.ffn = 64;
    enc.matrix_type = GGML_TYPE_Q8_0;
    enc.cond_matrix_type = GGML_TYPE_Q4_K;
    ok &= seed("dit-quantized", dit_file(dit, enc), dit_kinds);

    // Text encoders with a short tokenizer (the embedding table keeps its rows).
    for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        fixture::TinyEncoderSpec te;
        te.matrix_type = t;
        te.text_ffn = 64;
        fixture::GGUFWriter w;
        fixture::add_text_encoder(w, te, nullptr, 300);
        ok &= seed(std::string("text-encoder-") + ggml_type_name(t), w.bytes(), {STORE_KIND_TEXT_ENC});
    }

    {
        fixture::GGUFWriter w;
        fixture::add_vae_decoder(w, {16, {12, 8, 8, 6, 4}}, 4021, nullptr);
        fixture::add_vae_encoder(w, {4, {4, 6, 8, 12, 16}}, 4521, nullptr);
        ok &= seed("vae", w.bytes(), {STORE_KIND_VAE_DEC, STORE_KIND_VAE_ENC});
    }

    // Language models: tied in half precision with a short tokenizer; untied
    // in Q8_0 without one.
    try {
        fixture::TinyLmFile f16;
        f16.matrix_type = GGML_TYPE_F16;
        f16.vocab_ids = 300;
        const fixture::TinyLm tied = fixture::tiny_lm_random(2, 16, 2, 1, 8, 32, true, 3);
        ok &= seed("lm-f16", read(fixture::write_tiny_lm(tied, f16, g_dir, "lm.tmp")), {STORE_KIND_LM});
        fixture::TinyLmFile q8;
        q8.matrix_type = GGML_TYPE_Q8_0;
        q8.with_vocab = false;
        const fixture::TinyLm untied = fixture::tiny_lm_random(2, 32, 2, 1, 16, 64, false, 4);
        ok &= seed("lm-q8_0", read(fixture::write_tiny_lm(untied, q8, g_dir, "lm.tmp")), {STORE_KIND_LM});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gguf_loaders_seeds: %s\n", e.what());
        ok = false;
    }
    std::remove((g_dir + "/lm.tmp").c_str());
    std::printf("gguf_loaders_seeds: %d seeds in %s\n", g_written, g_dir.c_str());
    return ok ? 0 : 1;
}
