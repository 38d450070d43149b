// Store rules exercised with fake modules: the loaders are injected, so the
// counting, sharing and eviction are tested without any model file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "store.h"

namespace {

struct FakeModule {
    std::string path;
    uint64_t bytes;
};

// Shared by the fake loaders; tests reset it.
struct FakeWorld {
    int loads = 0;
    int frees = 0;
    bool fail_next = false;
    uint64_t bytes = 1048576;
    std::vector<std::string> freed;
};
FakeWorld g_world;

void* fake_load(const ModelKey& key, uint64_t* bytes) {
    if (g_world.fail_next) {
        g_world.fail_next = false;
        return nullptr;
    }
    g_world.loads++;
    *bytes = g_world.bytes;
    return new FakeModule{key.path, g_world.bytes};
}

void fake_free(void* m) {
    g_world.frees++;
    g_world.freed.push_back(static_cast<FakeModule*>(m)->path);
    delete static_cast<FakeModule*>(m);
}

ModelStore* fake_store(EvictPolicy policy) {
    g_world = FakeWorld{};
    ModelStore* s = store_create(policy);
    for (int32_t k = 0; k < STORE_KIND_COUNT; ++k) store_set_loader(s, k, StoreLoader{fake_load, fake_free});
    return s;
}

ModelKey key(int32_t kind, const char* path) {
    ModelKey k;
    k.kind = kind;
    k.path = path;
    return k;
}

}  // namespace

TEST(StoreLifecycle, CreateLogsPolicyAndFreeDeletesEverything) {
    testing::internal::CaptureStderr();
    ModelStore* a = store_create(STRICT);
    ModelStore* b = store_create(static_cast<EvictPolicy>(7));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Store] Created (policy=STRICT)\n"), std::string::npos);
    EXPECT_NE(log.find("[Store] Created (policy=NEVER)\n"), std::string::npos);
    EXPECT_EQ(store_gpu_module_count(a), 0);
    EXPECT_EQ(store_vram_bytes(a), 0u);
    store_free(a);
    store_free(b);
    store_free(nullptr);
    EXPECT_EQ(store_gpu_module_count(nullptr), 0);
    EXPECT_EQ(store_vram_bytes(nullptr), 0u);

    // store_free frees held modules without looking at their counts.
    ModelStore* s = fake_store(NEVER);
    ASSERT_NE(store_require_dit(s, key(STORE_KIND_DIT, "a")), nullptr);
    ASSERT_NE(store_require_vae_dec(s, key(STORE_KIND_VAE_DEC, "b")), nullptr);
    testing::internal::CaptureStderr();
    store_free(s);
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
    EXPECT_TRUE(testing::internal::RE::FullMatch(log, "\\[Store\\] Load DiT: [0-9]+ ms\n")) << log;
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
    EXPECT_TRUE(s->module_keys.empty());

    // A later require loads afresh.
    ASSERT_NE(store_require_dit(s, k), nullptr);
    EXPECT_EQ(g_world.loads, 2);
    store_free(s);
}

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
    {
        ModelHandle h(s, b);
    }
    EXPECT_EQ(store_gpu_module_count(s), 0);
    store_free(s);
}

TEST(StoreStrictDeathTest, SecondModuleWhileOneIsHeldIsFatal) {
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
        testing::KilledBySignal(SIGABRT), "\\[Store\\] FATAL: evicting DiT \\(refcount=2\\) to make room in STRICT mode");
}

TEST(StoreNever, ReleasedModulesStayLoadedAndCount) {
    ModelStore* s = fake_store(NEVER);
    ModelKey a = key(STORE_KIND_LM, "lm.gguf");
    a.max_seq = 4096;
    a.kv_sets = 4;
    g_world.bytes = 3 * 1048576;
    void* ma = store_require_lm(s, a);
    store_release(s, ma);
    g_world.bytes = 5 * 1048576;
    void* mb = store_require_vae_enc(s, key(STORE_KIND_VAE_ENC, "vae.gguf"));
    store_release(s, mb);
    EXPECT_EQ(store_gpu_module_count(s), 2);
    EXPECT_EQ(store_vram_bytes(s), 8u * 1048576);
    EXPECT_EQ(g_world.frees, 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(store_require_lm(s, a), ma);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_world.loads, 2);
    store_free(s);
    EXPECT_EQ(g_world.frees, 2);
}

// Which key fields count, per kind, seen both by the functors and by the store.
TEST(StoreKeys, OnlyTheKindsOwnFieldsDistinguishModules) {
    struct Case {
        const char* what;
        ModelKey a, b;
        bool same;
    };
    auto with = [](ModelKey k, auto edit) {
        edit(k);
        return k;
    };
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
        {"lm adapter ignored", lm, with(lm, [](ModelKey& k) { k.adapter = "x"; k.adapter_scale = 2; }), true},
        {"dit adapter", dit, with(dit, [](ModelKey& k) { k.adapter = ""; }), false},
        {"dit scale", dit, with(dit, [](ModelKey& k) { k.adapter_scale = 0.5f; }), false},
        {"dit max_seq ignored", dit, with(dit, [](ModelKey& k) { k.max_seq = 9; k.kv_sets = 9; }), true},
        {"text enc DiT fields ignored", te,
         with(te, [](ModelKey& k) { k.adapter = "a"; k.adapter_scale = 3; k.max_seq = 1; k.kv_sets = 1; }), true},
        {"dot-slash path", te, with(te, [](ModelKey& k) { k.path = "./te.gguf"; }), false},
        {"kind", te, with(te, [](ModelKey& k) { k.kind = STORE_KIND_COND_ENC; }), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ModelKeyEq{}(c.a, c.b), c.same) << c.what;
        if (c.same) {
            EXPECT_EQ(ModelKeyHash{}(c.a), ModelKeyHash{}(c.b)) << c.what;
        }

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
    store_release(nullptr, &g_world);
    store_release(s, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    void* m = store_require_fsq_tok(s, key(STORE_KIND_FSQ_TOK, "t"));
    int local = 0;
    testing::internal::CaptureStderr();
    store_release(s, &local);
    std::string log = testing::internal::GetCapturedStderr();
    char want[128];
    snprintf(want, sizeof want, "[Store] WARNING: release of unknown handle %p\n", static_cast<void*>(&local));
    EXPECT_EQ(log, want);
    EXPECT_EQ(store_gpu_module_count(s), 1);

    store_release(s, m);
    testing::internal::CaptureStderr();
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
    g_world.fail_next = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(store_require_fsq_detok(s, k), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("[Store] Load"), std::string::npos);
    EXPECT_EQ(store_gpu_module_count(s), 0);
    EXPECT_TRUE(s->module_keys.empty());
    EXPECT_NE(store_require_fsq_detok(s, k), nullptr);
    EXPECT_EQ(g_world.loads, 1);
    EXPECT_EQ(store_gpu_module_count(s), 1);
    store_free(s);
}
