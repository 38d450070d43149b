// Store rules exercised with fake modules: the loaders are injected, so the
// counting, sharing and eviction are tested without any model file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "backend.h"
#include "dit.h"
#include "fsm.h"
#include "gguf_weights.h"
#include "gguf_writer.h"
#include "loaders.h"
#include "store.h"
#include "tiny_vocab.h"

namespace {

// What the store holds behind its void pointer. It keeps its own copy of the path so that
// fake_free can tell which module went.
struct FakeModule {
    std::string path;
    uint64_t bytes;
};

// Shared by the fake loaders; tests reset it.
struct FakeWorld {
    int loads = 0;
    int frees = 0;
    // One shot: fake_load clears it when it fails, so the next load succeeds.
    bool fail_next = false;
    // The size the next load reports. One MiB is what the unload line prints as "1.0 MB".
    uint64_t bytes = 1048576;
    std::vector<std::string> freed;
};
FakeWorld g_world;

// A failed load returns before the counter and before writing the size, so `loads` counts
// successes only.
void* fake_load(const ModelKey& key, uint64_t* bytes) {
    if (g_world.fail_next) {
        g_world.fail_next = false;
        return nullptr;
    }
    g_world.loads++;
    *bytes = g_world.bytes;
    return new FakeModule{key.path, g_world.bytes};
}

// The path is recorded before the delete, since the module owns the string.
void fake_free(void* m) {
    g_world.frees++;
    g_world.freed.push_back(static_cast<FakeModule*>(m)->path);
    delete static_cast<FakeModule*>(m);
}

// Resets g_world first, so a test must set fail_next or bytes after this call. Every kind gets the
// same pair of functions; only the key tells the modules apart.
ModelStore* fake_store(EvictPolicy policy) {
    g_world = FakeWorld{};
    StoreTable table;
    for (StoreLoader& l : table.loaders) l = StoreLoader{fake_load, fake_free};
    return store_create(policy, table);
}

// Fields other than kind and path keep their ModelKey defaults; tests that need them set them on
// the returned copy.
ModelKey key(int32_t kind, const char* path) {
    ModelKey k;
    k.kind = kind;
    k.path = path;
    return k;
}

}  // namespace

TEST(StoreLifecycle, CreateLogsPolicyAndFreeDeletesEverything) {
    testing::internal::CaptureStderr();
    ModelStore* a = store_create(STRICT, StoreTable{});
    // A policy value outside the enumerators is accepted and logged as NEVER.
    ModelStore* b = store_create(static_cast<EvictPolicy>(7), StoreTable{});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Store] Created (policy=STRICT)\n"), std::string::npos);
    EXPECT_NE(log.find("[Store] Created (policy=NEVER)\n"), std::string::npos);
    EXPECT_EQ(store_gpu_module_count(a), 0);
    EXPECT_EQ(store_vram_bytes(a), 0u);
    store_free(a);
    store_free(b);
    // A null store is accepted by free and by both counters, which answer zero.
    store_free(nullptr);
    EXPECT_EQ(store_gpu_module_count(nullptr), 0);
    EXPECT_EQ(store_vram_bytes(nullptr), 0u);

    // store_free frees held modules without looking at their counts.
    ModelStore* s = fake_store(NEVER);
    // Neither module is released, so each still has a reference when the store is freed. NEVER
    // lets two different modules be held side by side.
    ASSERT_NE(store_require_dit(s, key(STORE_KIND_DIT, "a")), nullptr);
    ASSERT_NE(store_require_vae_dec(s, key(STORE_KIND_VAE_DEC, "b")), nullptr);
    testing::internal::CaptureStderr();
    store_free(s);
    // Freeing the store prints neither an unload line nor a warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_world.frees, 2);
}

TEST(StoreStrict, SameKeyIsSharedAndUnloadedByLastRelease) {
    ModelStore* s = fake_store(STRICT);
    ModelKey k = key(STORE_KIND_DIT, "dit.gguf");
    testing::internal::CaptureStderr();
    DiTGGML* a = store_require_dit(s, k);
    DiTGGML* b = store_require_dit(s, k);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(g_world.loads, 1);
    // A full match allows exactly one load line, so the second require must have been silent.
    EXPECT_TRUE(testing::internal::RE::FullMatch(log, "\\[Store\\] Load DiT: [0-9]+ ms\n")) << log;
    // Two requires share one entry, which is therefore the first in the map. The count goes 2, 1,
    // 0 over the releases below, and only the step to 0 unloads.
    EXPECT_EQ(s->gpu.begin()->second.refcount, 2);

    testing::internal::CaptureStderr();
    store_release(s, a);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_world.frees, 0);
    testing::internal::CaptureStderr();
    store_release(s, b);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Store] Unload DiT (1.0 MB)\n");
    EXPECT_EQ(g_world.frees, 1);
    EXPECT_EQ(store_gpu_module_count(s), 0);
    // The handle table has to be emptied together with the module table, or a stale handle would
    // still be recognised.
    EXPECT_TRUE(s->module_keys.empty());

    // A later require loads afresh.
    ASSERT_NE(store_require_dit(s, k), nullptr);
    EXPECT_EQ(g_world.loads, 2);
    store_free(s);
}

// The release already unloads the text encoder, so the next require finds an empty store and has
// nothing to evict. Both keys use path "a"; the kind alone makes them different modules.
TEST(StoreStrict, ReleasedModuleMakesRoomWithoutEviction) {
    ModelStore* s = fake_store(STRICT);
    void* a = store_require_text_enc(s, key(STORE_KIND_TEXT_ENC, "a"));
    store_release(s, a);
    testing::internal::CaptureStderr();
    void* b = store_require_cond_enc(s, key(STORE_KIND_COND_ENC, "a"));
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(log.find("Evict"), std::string::npos);
    EXPECT_NE(log.find("[Store] Load CondEnc: "), std::string::npos);
    EXPECT_EQ(store_gpu_module_count(s), 1);
    { ModelHandle h(s, b); }
    // The ModelHandle in the block above gave back the only reference when its scope ended.
    EXPECT_EQ(store_gpu_module_count(s), 0);
    store_free(s);
}

TEST(StoreStrictDeathTest, SecondModuleWhileOneIsHeldIsFatal) {
    // The block runs in a child process. If the third require returned, the child would exit with
    // status 0 and the SIGABRT predicate would fail. DiT is required twice so that the message has
    // to show a count of 2.
    EXPECT_EXIT(
        {
            ModelStore* s = fake_store(STRICT);
            ModelKey dit = key(STORE_KIND_DIT, "m.gguf");
            store_require_dit(s, dit);
            store_require_dit(s, dit);
            store_require_vae_dec(s, key(STORE_KIND_VAE_DEC, "m.gguf"));
            fprintf(stderr, "survived\n");
            std::exit(0);
        },
        testing::KilledBySignal(SIGABRT),
        "\\[Store\\] FATAL: evicting DiT \\(refcount=2\\) to make room in STRICT mode");
}

// Memory that runs out inside a loader or a cache's build leaves a partly
// built module behind: the process ends as for the loaders' other fatal
// conditions, status 1 after a line naming what was being loaded and the
// exception, never by std::terminate.
TEST(StoreLoadDeathTest, MemoryThatRunsOutWhileLoadingEndsTheProcess) {
    // The lambdas capture nothing, so they convert to the plain function pointer in `run`. Each
    // builds its own store inside the child process.
    struct Case {
        const char* what;
        void (*run)();
        const char* line;
    } cases[] = {
        {"a module",
         [] {
             StoreTable table;
             table.loaders[STORE_KIND_DIT] = {[](const ModelKey&, uint64_t*) -> void* { throw std::bad_alloc(); },
                                              fake_free};
             store_require_dit(store_create(STRICT, table), key(STORE_KIND_DIT, "dit.gguf"));
         },
         "\\[Store\\] FATAL: out of memory loading DiT from dit\\.gguf \\(std::bad_alloc\\)"},
        {"a cache",
         [] {
             StoreTable table;
             table.builders.bpe = {[](const char*) -> void* {
                                       std::vector<int64_t> v;
                                       // Reserving more than max_size() throws std::length_error,
                                       // not std::bad_alloc, and libstdc++ words it
                                       // "vector::reserve". The store must therefore treat both
                                       // exceptions as running out of memory.
                                       v.reserve(v.max_size() + 1);
                                       return nullptr;
                                   },
                                   nullptr};
             store_bpe(store_create(STRICT, table), "lm.gguf");
         },
         "\\[Store\\] FATAL: out of memory loading the tokenizer from lm\\.gguf \\(vector::reserve\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A run that returns reaches exit(0), which the expected status of 1 rejects.
        EXPECT_EXIT(
            {
                c.run();
                std::exit(0);
            },
            testing::ExitedWithCode(1), c.line);
    }
}

TEST(StoreNever, ReleasedModulesStayLoadedAndCount) {
    ModelStore* s = fake_store(NEVER);
    ModelKey a = key(STORE_KIND_LM, "lm.gguf");
    a.max_seq = 4096;
    a.kv_sets = 4;
    // The reported size changes between the two loads, so the total of 3 + 5 = 8 MiB holds only if
    // the store remembers each module's own size.
    g_world.bytes = 3 * 1048576;
    void* ma = store_require_lm(s, a);
    store_release(s, ma);
    g_world.bytes = 5 * 1048576;
    void* mb = store_require_vae_enc(s, key(STORE_KIND_VAE_ENC, "vae.gguf"));
    store_release(s, mb);
    // Both counts are zero by now, yet the modules still count towards the number and the memory
    // in use.
    EXPECT_EQ(store_gpu_module_count(s), 2);
    EXPECT_EQ(store_vram_bytes(s), 8u * 1048576);
    EXPECT_EQ(g_world.frees, 0);

    testing::internal::CaptureStderr();
    // An idle module is handed out again with the same pointer, no log line and no load. This
    // reference is not released; store_free frees the module all the same.
    EXPECT_EQ(store_require_lm(s, a), ma);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_world.loads, 2);
    store_free(s);
    EXPECT_EQ(g_world.frees, 2);
}

// Which key fields count, per kind, seen both by the functors and by the store.
TEST(StoreKeys, OnlyTheKindsOwnFieldsDistinguishModules) {
    // `same` says whether the two keys must name one module.
    struct Case {
        const char* what;
        ModelKey a, b;
        bool same;
    };
    // Takes the key by value, so an edit leaves the base key untouched for the other cases.
    auto with = [](ModelKey k, auto edit) {
        edit(k);
        return k;
    };
    // The cases pin down what counts for each kind: max_seq and kv_sets for the LM, adapter and
    // adapter_scale for the DiT, and none of these for the text encoder. Path and kind count as
    // well, the path as a plain string.
    ModelKey lm = key(STORE_KIND_LM, "lm.gguf");
    lm.max_seq = 2048;
    lm.kv_sets = 2;
    ModelKey dit = key(STORE_KIND_DIT, "dit.gguf");
    dit.adapter = "lora.safetensors";
    dit.adapter_scale = 1.0f;
    ModelKey te = key(STORE_KIND_TEXT_ENC, "te.gguf");
    std::vector<Case> cases = {
        {"lm max_seq", lm, with(lm, [](ModelKey& k) { k.max_seq = 1024; }), false},
        {"lm kv_sets", lm, with(lm, [](ModelKey& k) { k.kv_sets = 4; }), false},
        {"lm adapter ignored", lm,
         with(lm,
              [](ModelKey& k) {
                  k.adapter = "x";
                  k.adapter_scale = 2;
              }),
         true},
        {"dit adapter", dit, with(dit, [](ModelKey& k) { k.adapter = ""; }), false},
        {"dit scale", dit, with(dit, [](ModelKey& k) { k.adapter_scale = 0.5f; }), false},
        {"dit max_seq ignored", dit,
         with(dit,
              [](ModelKey& k) {
                  k.max_seq = 9;
                  k.kv_sets = 9;
              }),
         true},
        {"text enc DiT fields ignored", te,
         with(te,
              [](ModelKey& k) {
                  k.adapter = "a";
                  k.adapter_scale = 3;
                  k.max_seq = 1;
                  k.kv_sets = 1;
              }),
         true},
        {"dot-slash path", te, with(te, [](ModelKey& k) { k.path = "./te.gguf"; }), false},
        {"kind", te, with(te, [](ModelKey& k) { k.kind = STORE_KIND_COND_ENC; }), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ModelKeyEq{}(c.a, c.b), c.same) << c.what;
        // Equal keys must hash alike or a hash table would miss them. Unequal keys may collide, so
        // their hashes are not compared.
        if (c.same) {
            EXPECT_EQ(ModelKeyHash{}(c.a), ModelKeyHash{}(c.b)) << c.what;
        }

        // A new store for each case also resets the load counter. The policy is NEVER because two
        // different keys held at once would abort in STRICT.
        ModelStore* s = fake_store(NEVER);
        store_require_lm(s, c.a);  // the function's kind names the loader; the key decides identity
        store_require_lm(s, c.b);
        EXPECT_EQ(g_world.loads, c.same ? 1 : 2) << c.what;
        store_free(s);
    }
}

TEST(StoreRelease, MismatchedReleasesWarnAndChangeNothing) {
    ModelStore* s = fake_store(STRICT);
    testing::internal::CaptureStderr();
    // Any non-null pointer will do here: with a null store the release returns without a word.
    store_release(nullptr, &g_world);
    store_release(s, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    void* m = store_require_fsq_tok(s, key(STORE_KIND_FSQ_TOK, "t"));
    // The address of a local cannot be a handle the store gave out.
    int local = 0;
    testing::internal::CaptureStderr();
    store_release(s, &local);
    std::string log = testing::internal::GetCapturedStderr();
    char want[128];
    // The expected text is formatted with the same %p, because how a pointer prints depends on the
    // C library.
    snprintf(want, sizeof want, "[Store] WARNING: release of unknown handle %p\n", static_cast<void*>(&local));
    EXPECT_EQ(log, want);
    EXPECT_EQ(store_gpu_module_count(s), 1);

    store_release(s, m);
    testing::internal::CaptureStderr();
    // The module behind m is already deleted and only its address is passed. The free count
    // staying at 1 shows that it is not deleted twice.
    store_release(s, m);  // already unloaded
    log = testing::internal::GetCapturedStderr();
    snprintf(want, sizeof want, "[Store] WARNING: release of unknown handle %p\n", m);
    EXPECT_EQ(log, want);
    EXPECT_EQ(g_world.frees, 1);
    store_free(s);
}

TEST(StoreLoad, FailedLoadLeavesStoreAsItWasAndIsRetried) {
    ModelStore* s = fake_store(STRICT);
    ModelKey k = key(STORE_KIND_FSQ_DETOK, "d");
    // Set after fake_store, which would otherwise clear it.
    g_world.fail_next = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(store_require_fsq_detok(s, k), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("[Store] Load"), std::string::npos);
    EXPECT_EQ(store_gpu_module_count(s), 0);
    // A failed load must leave no entry in either table, or the retry would find a half-made
    // module.
    EXPECT_TRUE(s->module_keys.empty());
    EXPECT_NE(store_require_fsq_detok(s, k), nullptr);
    // The failed attempt is not counted by fake_load, so one load means the retry reached the
    // loader and succeeded.
    EXPECT_EQ(g_world.loads, 1);
    EXPECT_EQ(store_gpu_module_count(s), 1);
    store_free(s);
}

// The store builds only with what its table holds: a kind or a cache the
// table leaves out fails without touching the store.
TEST(StoreLoad, WhatTheTableLacksFails) {
    // This test builds its own table instead of calling fake_store, so it has to reset the
    // counters itself.
    g_world = FakeWorld{};
    StoreTable table;
    table.loaders[STORE_KIND_DIT] = StoreLoader{fake_load, fake_free};
    ModelStore* s = store_create(STRICT, table);
    testing::internal::CaptureStderr();
    EXPECT_EQ(store_require_vae_dec(s, key(STORE_KIND_VAE_DEC, "v")), nullptr);
    EXPECT_EQ(store_bpe(s, "lm.gguf"), nullptr);
    EXPECT_EQ(store_fsm(s, "lm.gguf", 10), nullptr);
    EXPECT_EQ(store_silence(s, "dit.gguf"), nullptr);
    EXPECT_EQ(store_dit_meta(s, "dit.gguf"), nullptr);
    // The exact text shows that only the missing module kind logs a line; the four caches without
    // a builder return null silently.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Store] FATAL: no loader for VAE-Dec\n");
    EXPECT_EQ(store_gpu_module_count(s), 0);
    // The null results were not stored as cache entries.
    EXPECT_TRUE(s->bpe.empty() && s->fsm.empty() && s->silence.empty() && s->dit_meta.empty());

    // The kind it holds loads with that loader.
    testing::internal::CaptureStderr();
    DiTGGML* dit = store_require_dit(s, key(STORE_KIND_DIT, "dit.gguf"));
    store_release(s, dit);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(dit, nullptr);
    EXPECT_EQ(g_world.loads, 1);
    EXPECT_EQ(g_world.frees, 1);
    store_free(s);
}

// ---- CPU caches on generated files ----

namespace {

// The defaults describe a file the store accepts. Each test changes a field or two, so a refusal
// can be traced to that change.
struct DitFile {
    uint32_t block_count = 24;
    bool patch_size = true;
    // Writes the same number under another GGUF type, to show that the reader wants the exact type
    // and does not convert.
    bool block_count_as_i32 = false;
    ggml_type silence_type = GGML_TYPE_F32;
    int64_t silence_n = DIT_SILENCE_FLOATS;
    bool silence = true;
    // An int rather than a ggml_type, so that -1 can stand for no embedding.
    int emb_type = GGML_TYPE_F32;  // -1: none
    bool turbo = true;
};

// Generated once and shared, so the file writer and the comparisons use the same 960000 floats.
const std::vector<float>& silence_values() {
    static const std::vector<float> v = fixture::random_floats(DIT_SILENCE_FLOATS, 5);
    return v;
}

// Writes a complete DiT header with at most two small tensors and no layer weights, which is
// enough for the metadata and silence caches.
std::string write_dit(const std::string& dir, const std::string& name, const DitFile& f) {
    fixture::GGUFWriter gw;
    if (f.block_count_as_i32) {
        gw.set_i32("acestep-dit.block_count", static_cast<int32_t>(f.block_count));
    } else {
        gw.set_u32("acestep-dit.block_count", f.block_count);
    }
    gw.set_u32("acestep-dit.embedding_length", 2048);
    gw.set_u32("acestep-dit.feed_forward_length", 6144);
    gw.set_u32("acestep-dit.attention.head_count", 16);
    gw.set_u32("acestep-dit.attention.head_count_kv", 8);
    gw.set_u32("acestep-dit.attention.key_length", 128);
    gw.set_u32("acestep.in_channels", 192);
    gw.set_u32("acestep.audio_acoustic_hidden_dim", 64);
    if (f.patch_size) gw.set_u32("acestep.patch_size", 2);
    gw.set_u32("acestep.sliding_window", 128);
    gw.set_f32("acestep-dit.rope.freq_base", 1000000.0f);
    gw.set_f32("acestep-dit.attention.layer_norm_rms_epsilon", 1e-6f);
    gw.set_bool("acestep.is_turbo", f.turbo);
    if (f.silence) {
        // Takes the first silence_n values, so silence_n must not exceed DIT_SILENCE_FLOATS. The
        // shape is 64 per frame: 960000 floats give 64 x 15000, and the short case of 6400 gives
        // 64 x 100.
        std::vector<float> s(silence_values().begin(), silence_values().begin() + f.silence_n);
        gw.add_tensor("silence_latent", f.silence_type, {64, f.silence_n / 64}, s);
    }
    if (f.emb_type >= 0) {
        // The tests regenerate the same values with seed 9 to compare, so the seed and the length
        // must stay in step with them.
        gw.add_tensor("null_condition_emb", static_cast<ggml_type>(f.emb_type), {2048, 1, 1},
                      fixture::random_floats(2048, 9));
    }
    std::string path = dir + "/" + name;
    EXPECT_TRUE(gw.write(path));
    return path;
}

// Rounds to the nearest upper half, ties to even. 0x3F808000 is a tie with an even upper half:
// adding 0x7fff gives 0x3F80FFFF, so 0x3F80 is kept. 0x3F818000 has an odd one: adding 0x8000
// gives 0x3F820000, so the result is 0x3F82.
uint16_t bf16_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return static_cast<uint16_t>((u + 0x7fff + ((u >> 16) & 1)) >> 16);
}

}  // namespace

TEST(StoreDitMeta, ReadsConfigSilenceAndEmbedding) {
    std::string dir = fixture::make_temp_dir("store_dit");
    // Uses the engine's real table, so the files are read by the real builders.
    ModelStore* s = store_create(STRICT, engine_store_table());
    std::string f32 = write_dit(dir, "f32.gguf", DitFile{});
    const DiTMeta* m = store_dit_meta(s, f32.c_str());
    ASSERT_NE(m, nullptr);
    // The expected numbers are those write_dit puts in the header. The floats can be compared
    // exactly because they are stored as 32-bit values and read back unchanged.
    EXPECT_EQ(m->cfg.n_layers, 24);
    EXPECT_EQ(m->cfg.hidden_size, 2048);
    EXPECT_EQ(m->cfg.intermediate_size, 6144);
    EXPECT_EQ(m->cfg.n_heads, 16);
    EXPECT_EQ(m->cfg.n_kv_heads, 8);
    EXPECT_EQ(m->cfg.head_dim, 128);
    EXPECT_EQ(m->cfg.in_channels, 192);
    EXPECT_EQ(m->cfg.audio_acoustic_hidden_dim, 64);
    EXPECT_EQ(m->cfg.patch_size, 2);
    EXPECT_EQ(m->cfg.sliding_window, 128);
    EXPECT_EQ(m->cfg.rope_theta, 1000000.0f);
    EXPECT_EQ(m->cfg.rms_norm_eps, 1e-6f);
    EXPECT_TRUE(m->is_turbo);
    EXPECT_EQ(m->silence_latent, silence_values());
    EXPECT_EQ(m->null_condition_emb, fixture::random_floats(2048, 9));

    // Cached: the same record, and nothing is read or logged again.
    testing::internal::CaptureStderr();
    // The same pointer must come back, so callers may keep it while the store lives.
    EXPECT_EQ(store_dit_meta(s, f32.c_str()), m);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // BF16 embedding: each value widened from its 16 bits.
    DitFile bf;
    bf.emb_type = GGML_TYPE_BF16;
    bf.turbo = false;
    // Each variant gets a file name of its own, since the cache goes by path and would otherwise
    // return the first record.
    const DiTMeta* mb = store_dit_meta(s, write_dit(dir, "bf16.gguf", bf).c_str());
    ASSERT_NE(mb, nullptr);
    EXPECT_FALSE(mb->is_turbo);
    std::vector<float> src = fixture::random_floats(2048, 9);
    ASSERT_EQ(mb->null_condition_emb.size(), 2048u);
    for (size_t i = 0; i < src.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &mb->null_condition_emb[i], 4);
        // Widening puts the 16 stored bits in the upper half and zeros below. Comparing bits
        // checks this exactly, which a tolerance on floats would not.
        ASSERT_EQ(bits, static_cast<uint32_t>(bf16_bits(src[i])) << 16) << i;
    }

    DitFile none;
    none.emb_type = -1;
    // A file without the embedding is still accepted and gives an empty vector, whereas a missing
    // silence tensor is refused in the next test.
    const DiTMeta* mn = store_dit_meta(s, write_dit(dir, "none.gguf", none).c_str());
    ASSERT_NE(mn, nullptr);
    EXPECT_TRUE(mn->null_condition_emb.empty());

    // The silence cache copies the same floats on its own.
    const float* sil = store_silence(s, f32.c_str());
    ASSERT_NE(sil, nullptr);
    EXPECT_EQ(std::memcmp(sil, silence_values().data(), DIT_SILENCE_FLOATS * 4), 0);
    EXPECT_EQ(store_silence(s, f32.c_str()), sil);
    store_free(s);
}

TEST(StoreDitMeta, RefusesBadFilesAndRetriesThem) {
    std::string dir = fixture::make_temp_dir("store_dit_bad");
    struct Case {
        const char* what;
        DitFile file;
        // What the log must end with.
        std::string want_log;  // %s is the path
    };
    auto with = [](auto edit) {
        DitFile f;
        edit(f);
        return f;
    };
    // The path occurs twice: the loader names it first, then the store reports its own failure.
    const std::string bad_cfg = "[Load] FATAL: invalid DiT config in %s\n[Store] FATAL: DiT config cannot open %s\n";
    std::vector<Case> cases = {
        {"33 blocks", with([](DitFile& f) { f.block_count = 33; }), bad_cfg},
        {"no patch_size", with([](DitFile& f) { f.patch_size = false; }), bad_cfg},
        {"block_count of another type", with([](DitFile& f) { f.block_count_as_i32 = true; }), bad_cfg},
        {"f16 embedding", with([](DitFile& f) { f.emb_type = GGML_TYPE_F16; }),
         "[Store] FATAL: null_condition_emb unexpected type 1\n"},
        {"no silence", with([](DitFile& f) { f.silence = false; }), "[Store] FATAL: silence_latent not found in %s\n"},
        {"f16 silence", with([](DitFile& f) { f.silence_type = GGML_TYPE_F16; }),
         "[Store] FATAL: silence_latent in %s is f16 with 960000 elements, expected f32 with 960000\n"},
        {"short silence", with([](DitFile& f) { f.silence_n = 64 * 100; }),
         "[Store] FATAL: silence_latent in %s is f32 with 6400 elements, expected f32 with 960000\n"},
    };
    ModelStore* s = store_create(STRICT, engine_store_table());
    int n = 0;
    for (const Case& c : cases) {
        // Files are numbered in table order, bad0.gguf to bad6.gguf.
        std::string path = write_dit(dir, "bad" + std::to_string(n++) + ".gguf", c.file);
        std::string want = c.want_log;
        // Each pass replaces the first remaining %s, so bad_cfg takes two passes. The loop ends
        // because the path itself holds no %s.
        for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, path);
        for (int attempt = 0; attempt < 2; ++attempt) {  // nothing cached: the second call fails the same way
            testing::internal::CaptureStderr();
            EXPECT_EQ(store_dit_meta(s, path.c_str()), nullptr) << c.what;
            std::string log = testing::internal::GetCapturedStderr();
            // Only the tail is compared, so lines logged earlier while the file is opened do not
            // matter.
            EXPECT_TRUE(log.size() >= want.size() && log.compare(log.size() - want.size(), want.size(), want) == 0)
                << c.what << ": " << log;
        }
    }
    EXPECT_TRUE(s->dit_meta.empty());

    // A missing file, and the silence cache on a bad silence tensor.
    std::string missing = dir + "/missing.gguf";
    testing::internal::CaptureStderr();
    EXPECT_EQ(store_dit_meta(s, missing.c_str()), nullptr);
    EXPECT_EQ(store_silence(s, missing.c_str()), nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    // The two lines are searched as one string, so they must follow each other directly.
    EXPECT_NE(log.find("[Load] FATAL: cannot load " + missing + "\n[Store] FATAL: DiT config cannot open " + missing),
              std::string::npos);
    EXPECT_NE(log.find("[Store] FATAL: silence cannot open " + missing), std::string::npos);
    // The short silence case is the seventh in the table, hence number 6. Adding a case before it
    // changes this name.
    std::string short_silence = dir + "/bad6.gguf";
    EXPECT_EQ(store_silence(s, short_silence.c_str()), nullptr);
    EXPECT_TRUE(s->silence.empty());
    store_free(s);
}

TEST(StoreCpuCaches, KeyedByPathStringAndBuiltOnce) {
    std::string dir = fixture::make_temp_dir("store_cpu");
    std::string vocab = fixture::write_vocab(fixture::tiny_vocab(false), dir, "lm.gguf");
    ModelStore* s = store_create(STRICT, engine_store_table());
    BPETokenizer* tok = store_bpe(s, vocab.c_str());
    ASSERT_NE(tok, nullptr);
    EXPECT_EQ(store_bpe(s, vocab.c_str()), tok);

    MetadataFSM* fsm = store_fsm(s, vocab.c_str(), tok->vocab_size);
    ASSERT_NE(fsm, nullptr);
    // The FSM points at the cached tokenizer instead of a copy, so that tokenizer has to outlive
    // it.
    EXPECT_EQ(fsm->tokenizer, tok);
    EXPECT_EQ(store_fsm(s, vocab.c_str(), tok->vocab_size + 100), fsm);  // vocab size is not part of the key

    // The same file behind another spelling of its path is another entry.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    BPETokenizer* bare = store_bpe(s, "lm.gguf");
    BPETokenizer* dotted = store_bpe(s, "./lm.gguf");
    ASSERT_NE(bare, nullptr);
    ASSERT_NE(dotted, nullptr);
    EXPECT_NE(bare, dotted);
    EXPECT_NE(bare, tok);
    // Three entries for one file: the absolute path, the bare name and the dotted one.
    EXPECT_EQ(s->bpe.size(), 3u);

    // A failure is not cached: a later call builds again once the file exists.
    std::string late = dir + "/late.gguf";
    testing::internal::CaptureStderr();
    EXPECT_EQ(store_bpe(s, late.c_str()), nullptr);
    // Without a tokenizer file there is no FSM either, whatever vocabulary size is passed.
    EXPECT_EQ(store_fsm(s, late.c_str(), 10), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    fixture::write_vocab(fixture::tiny_vocab(false), dir, "late.gguf");
    // Neither earlier failure was remembered, so the same path now succeeds.
    EXPECT_NE(store_fsm(s, late.c_str(), 10), nullptr);
    EXPECT_EQ(store_bpe(s, nullptr), nullptr);
    store_free(s);
}

// ---- loaders over the real backend pair ----

namespace {

// Owns everything a loader takes. It starts out empty, so it can be released at any stage of
// loading.
struct PairModule {
    BackendPair pair;
    ggml_backend_sched_t sched = nullptr;
    WeightCtx weights;
};

// Takes the pair, a scheduler and the file's weights as every loader does;
// a file without "w" fails after all of that was taken.
void* pair_load(const ModelKey& key, uint64_t* bytes) {
    auto* m = new PairModule();
    m->pair = backend_init("Test");
    m->sched = backend_sched_new(m->pair, 64);
    GGUFModel gf;
    if (!gf_load(&gf, key.path.c_str())) {
        // The file did not open, so null is passed in its place; the weights are still in their
        // initial state, while the scheduler and the pair are real.
        release_module_resources(nullptr, &m->weights, &m->sched, &m->pair);
        delete m;
        return nullptr;
    }
    wctx_init(&m->weights, 1);
    // The order matters: the tensor is looked up, registered in the weight context, and then given
    // memory on the backend. A failure at any step takes the same way out, which now includes the
    // open file.
    if (!gf_tensor(gf, "w") || !gf_load_tensor(&m->weights, gf, "w") || !wctx_alloc(&m->weights, m->pair.backend)) {
        release_module_resources(&gf, &m->weights, &m->sched, &m->pair);
        delete m;
        return nullptr;
    }
    // The module keeps no GGUFModel, so the file is closed once the weights are allocated.
    gf_close(&gf);
    *bytes = ggml_backend_buffer_get_size(m->weights.buffer);
    return m;
}

void pair_free(void* p) {
    auto* m = static_cast<PairModule*>(p);
    // The scheduler was made from the pair's backends, so it goes before the pair is released.
    ggml_backend_sched_free(m->sched);
    backend_release(&m->pair);
    wctx_free(&m->weights);
    delete m;
}

}  // namespace

TEST(StoreLoad, FailedLoaderGivesBackTheBackendPair) {
    std::string dir = fixture::make_temp_dir("store_pair");
    fixture::GGUFWriter empty;
    // A valid file with one key and no tensors opens, then fails on the missing "w". The absent
    // file below fails earlier, at opening, so both failure paths of pair_load are taken.
    empty.set_u32("x", 1);
    std::string bad = dir + "/bad.gguf";
    ASSERT_TRUE(empty.write(bad));
    StoreTable table;
    table.loaders[STORE_KIND_TEXT_ENC] = StoreLoader{pair_load, pair_free};
    ModelStore* s = store_create(STRICT, table);
    // The reference count belongs to the process, so the checks below mean something only if it
    // starts at zero.
    ASSERT_EQ(backend_refcount(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(store_require_text_enc(s, key(STORE_KIND_TEXT_ENC, bad.c_str())), nullptr);
    EXPECT_EQ(store_require_text_enc(s, key(STORE_KIND_TEXT_ENC, (dir + "/absent.gguf").c_str())), nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(backend_refcount(), 0) << log;
    EXPECT_EQ(store_gpu_module_count(s), 0);

    // A loaded module holds one reference until its last release unloads it.
    fixture::GGUFWriter good;
    good.add_tensor("w", GGML_TYPE_F32, {256}, fixture::random_floats(256, 3));
    std::string ok = dir + "/good.gguf";
    ASSERT_TRUE(good.write(ok));
    testing::internal::CaptureStderr();
    void* m = store_require_text_enc(s, key(STORE_KIND_TEXT_ENC, ok.c_str()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(backend_refcount(), 1);
    // 256 floats of 4 bytes make 1024. The backend may round the buffer up, so this is a lower
    // bound.
    EXPECT_GE(store_vram_bytes(s), 1024u);
    store_release(s, m);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(backend_refcount(), 0);
    store_free(s);
}
