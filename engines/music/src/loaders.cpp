/*
 * Maps each store kind to the load and free functions of its network, and gives the derived caches
 * (tokenizer, silence latent, metadata state machine, DiT metadata) a build and delete pair each.
 * The store sees only void pointers, so the two halves of a pair must agree on the real type.
 */
#include "loaders.h"

#include <vector>

#include "bpe.h"
#include "cond.h"
#include "context.h"
#include "dit.h"
#include "fsm.h"
#include "qwen3_lm.h"
#include "vae.h"

namespace {

// A kind without a case gets an empty loader, so a newly added kind must be given a case here
// before it can be loaded.
StoreLoader engine_loader(int32_t kind) {
    switch (kind) {
        case STORE_KIND_DIT:
            return {dit_store_load, dit_store_free};

        case STORE_KIND_LM:
            return lm_store_loader();

        case STORE_KIND_VAE_DEC:
            return vae_dec_store_loader();

        case STORE_KIND_VAE_ENC:
            return vae_enc_store_loader();

        case STORE_KIND_TEXT_ENC:
            return text_enc_store_loader();

        case STORE_KIND_COND_ENC:
            return cond_enc_store_loader();

        case STORE_KIND_FSQ_DETOK:
            return detok_store_loader();

        case STORE_KIND_FSQ_TOK:
            return tok_store_loader();

        default:
            return {};
    }
}

// Each deleter casts back to the type its builder made; changing one side alone would run the
// wrong destructor.
StoreBuilders engine_builders() {
    StoreBuilders b;
    b.bpe = {[](const char* path) -> void* { return bpe_load(path); },
             [](void* p) { delete static_cast<BPETokenizer*>(p); }};
    b.silence = {[](const char* path) -> void* { return dit_silence_build(path); },
                 [](void* p) { delete static_cast<std::vector<float>*>(p); }};
    b.fsm = {[](const BPETokenizer* tok, int vocab_size) -> void* {
                 auto* fsm = new MetadataFSM();
                 fsm->init(tok, vocab_size);
                 return fsm;
             },
             [](void* p) { delete static_cast<MetadataFSM*>(p); }};
    b.dit_meta = {[](const char* path) -> void* { return dit_meta_build(path); },
                  [](void* p) { delete static_cast<DiTMeta*>(p); }};
    return b;
}

}  // namespace

StoreTable engine_store_table() {
    StoreTable t;
    // The kind doubles as the array index.
    for (int32_t k = 0; k < STORE_KIND_COUNT; ++k) t.loaders[k] = engine_loader(k);
    t.builders = engine_builders();
    return t;
}
