// Store rules exercised with fake modules: the loaders are injected, so the
// counting, sharing and eviction are tested without any model file.
#include <gtest/gtest.h>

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
