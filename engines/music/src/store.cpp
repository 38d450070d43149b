/*
 * Shares loaded models and small CPU-side objects between callers. GPU modules are looked up by
 * ModelKey, counted by reference and given back through store_release; the policy decides whether
 * a module nobody holds is unloaded or kept. CPU objects are cached by path without counting and
 * stay until store_free. Two maps describe the GPU modules, key to entry and module address to
 * key, and they have to change together. One non-recursive mutex guards the maps and is held while
 * something loads, so a load or build callback must not call back into a locking store function.
 */
#include "store.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "fatal.h"
#include "out_of_memory.h"
#include "timing.h"

namespace {

constexpr uint64_t HASH_K = 0x9E3779B97F4A7C15ull;

uint64_t hash_combine(uint64_t h, uint64_t v) {
    return h ^ (v + HASH_K + (h << 6) + (h >> 2));
}

uint64_t string_hash(const std::string& s) {
    return static_cast<uint64_t>(std::hash<std::string>{}(s));
}

// The table is indexed by kind, so its order must follow the STORE_KIND values. The strings are
// static, which lets GpuEntry keep the bare pointer.
const char* kind_name(int32_t kind) {
    static const char* const names[STORE_KIND_COUNT] = {
        "LM", "TextEnc", "CondEnc", "DiT", "VAE-Enc", "VAE-Dec", "FSQ-Tok", "FSQ-Detok",
    };
    return kind >= 0 && kind < STORE_KIND_COUNT ? names[kind] : "?";
}

// Runs a loader or a cache's build. Memory that runs out inside one leaves
// what it had built (a reference on the backend pair, buffers, a scheduler)
// beyond undoing, so it ends the process as the loaders' other fatal
// conditions do.
template <class Load>
void* load_or_end(const char* what, const std::string& path, Load load) {
    return unless_out_of_memory(load, [&](const char* e) -> void* {
        fprintf(stderr, "[Store] FATAL: out of memory loading %s from %s (%s)\n", what, path.c_str(), e);
        engine_fatal_exit();
    });
}

float megabytes(uint64_t bytes) {
    return static_cast<float>(bytes) / 1048576.0f;
}

// Under STRICT every other entry still present is held (a count reaches 0 only
// in store_release, which unloads it), so meeting one ends the process.
void evict_all_except(ModelStore* s, const ModelKey& key) {
    ModelKeyEq eq;
    for (auto it = s->gpu.begin(); it != s->gpu.end();) {
        if (eq(it->first, key)) {
            ++it;
            continue;
        }
        GpuEntry& e = it->second;
        if (e.refcount >= 1) {
            fprintf(stderr, "[Store] FATAL: evicting %s (refcount=%d) to make room in STRICT mode\n", e.name,
                    e.refcount);
            fflush(stderr);
            std::abort();
        }
        fprintf(stderr, "[Store] Evict %s (%.1f MB)\n", e.name, megabytes(e.bytes));
        // The reverse entry has to go too: a later module may get the same address, and emplace in
        // require would then keep the stale key.
        s->module_keys.erase(e.module);
        e.deleter(e.module);
        it = s->gpu.erase(it);
    }
}

// Returns a counted reference, loading on a miss. Because the lock covers the load, two threads
// asking for the same key load it once, while other locking calls wait. A null result leaves no
// entry and nothing to release.
void* require(ModelStore* s, const ModelKey& key, int32_t kind) {
    std::lock_guard<std::mutex> lock(s->mutex);
    auto hit = s->gpu.find(key);
    if (hit != s->gpu.end()) {
        hit->second.refcount += 1;
        return hit->second.module;
    }
    // Room is made before loading, so the old and the new module are not in memory together.
    if (s->policy == STRICT) evict_all_except(s, key);

    const StoreLoader& loader = s->table.loaders[kind];
    const char* name = kind_name(kind);
    if (!loader.load || !loader.free) {
        fprintf(stderr, "[Store] FATAL: no loader for %s\n", name);
        return nullptr;
    }
    auto t0 = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    void* module = load_or_end(name, key.path, [&] { return loader.load(key, &bytes); });
    if (!module) return nullptr;

    GpuEntry entry;
    entry.module = module;
    entry.bytes = bytes;
    // This first reference belongs to the caller, who gives it back through store_release.
    entry.refcount = 1;
    entry.deleter = loader.free;
    entry.name = name;
    // Inserting can allocate and throw. Both maps are then undone and the module is freed, so no
    // half-registered entry remains; erasing an absent key does nothing.
    try {
        s->gpu.emplace(key, entry);
        s->module_keys.emplace(module, key);
    } catch (...) {
        s->gpu.erase(key);
        s->module_keys.erase(module);
        loader.free(module);
        throw;
    }
    fprintf(stderr, "[Store] Load %s: %.0f ms\n", name, ms_since(t0));
    return module;
}

void free_cpu_cache(std::unordered_map<std::string, CpuEntry>& cache) {
    for (auto& kv : cache) {
        if (kv.second.deleter) kv.second.deleter(kv.second.ptr);
    }
    cache.clear();
}

// One CPU cache lookup: the whole call, building included, holds the mutex.
// A failed build caches nothing, so the next call tries again.
template <class Build>
void* cpu_cached(ModelStore* s, const char* what, std::unordered_map<std::string, CpuEntry>& cache, const char* path,
                 Build build, void (*deleter)(void*)) {
    // A null path and an empty one share the same entry.
    std::string key = path ? path : "";
    std::lock_guard<std::mutex> lock(s->mutex);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second.ptr;
    void* obj = load_or_end(what, key, [&] { return build(key); });
    if (!obj) return nullptr;
    // If the insertion throws, no entry owns the object yet, so it is freed here before the
    // exception goes on.
    try {
        cache.emplace(key, CpuEntry{obj, deleter});
    } catch (...) {
        deleter(obj);
        throw;
    }
    return obj;
}

}  // namespace

// Mixes in just the fields that ModelKeyEq compares for the kind: a text encoder key ignores
// max_seq, while an LM key includes it. A field added to one of the two operators must be added to
// the other.
uint64_t ModelKeyHash::operator()(const ModelKey& k) const {
    uint64_t h = static_cast<uint64_t>(static_cast<int64_t>(k.kind));
    h = hash_combine(h, string_hash(k.path));
    if (k.kind == STORE_KIND_LM) {
        h = hash_combine(h, static_cast<uint64_t>(static_cast<int64_t>(k.max_seq)));
        h = hash_combine(h, static_cast<uint64_t>(static_cast<int64_t>(k.kv_sets)));
    } else if (k.kind == STORE_KIND_DIT) {
        h = hash_combine(h, string_hash(k.adapter));
        uint32_t bits = 0;
        std::memcpy(&bits, &k.adapter_scale, sizeof bits);
        h = hash_combine(h, static_cast<uint64_t>(bits));
    }
    return h;
}

// The same LM file with another max_seq or kv_sets counts as a separate module, as does a DiT with
// another adapter or scale.
bool ModelKeyEq::operator()(const ModelKey& a, const ModelKey& b) const {
    if (a.kind != b.kind || a.path != b.path) return false;
    if (a.kind == STORE_KIND_LM) return a.max_seq == b.max_seq && a.kv_sets == b.kv_sets;
    if (a.kind == STORE_KIND_DIT) return a.adapter == b.adapter && a.adapter_scale == b.adapter_scale;
    return true;
}

// Gives back the one reference the handle stands for. The store must still exist then, because
// store_release locks its mutex.
ModelHandle::~ModelHandle() {
    if (store && module) store_release(store, module);
}

ModelStore* store_create(EvictPolicy policy, const StoreTable& table) {
    auto* s = new ModelStore();
    s->policy = policy;
    for (auto* m : {&s->bpe, &s->silence, &s->fsm, &s->dit_meta}) m->max_load_factor(1.0f);
    s->gpu.max_load_factor(1.0f);
    s->module_keys.max_load_factor(1.0f);
    s->table = table;
    fprintf(stderr, "[Store] Created (policy=%s)\n", policy == STRICT ? "STRICT" : "NEVER");
    return s;
}

// Frees every module whatever its reference count, and takes no lock. Other threads must have
// finished with the store, and no ModelHandle or borrowed pointer into it may be used afterwards.
void store_free(ModelStore* store) {
    if (!store) return;
    for (auto& kv : store->gpu) kv.second.deleter(kv.second.module);
    store->gpu.clear();
    store->module_keys.clear();
    free_cpu_cache(store->bpe);
    free_cpu_cache(store->silence);
    free_cpu_cache(store->fsm);
    free_cpu_cache(store->dit_meta);
    delete store;
}

// k.kind must be the kind this function stands for. The lookup goes by k while the loader is
// chosen by the constant, so a mismatch could return a module of another type under this cast. The
// same holds for the functions below.
Qwen3LM* store_require_lm(ModelStore* s, const ModelKey& k) {
    return static_cast<Qwen3LM*>(require(s, k, STORE_KIND_LM));
}
Qwen3GGML* store_require_text_enc(ModelStore* s, const ModelKey& k) {
    return static_cast<Qwen3GGML*>(require(s, k, STORE_KIND_TEXT_ENC));
}
CondGGML* store_require_cond_enc(ModelStore* s, const ModelKey& k) {
    return static_cast<CondGGML*>(require(s, k, STORE_KIND_COND_ENC));
}
DiTGGML* store_require_dit(ModelStore* s, const ModelKey& k) {
    return static_cast<DiTGGML*>(require(s, k, STORE_KIND_DIT));
}
VAEEncoder* store_require_vae_enc(ModelStore* s, const ModelKey& k) {
    return static_cast<VAEEncoder*>(require(s, k, STORE_KIND_VAE_ENC));
}
VAEGGML* store_require_vae_dec(ModelStore* s, const ModelKey& k) {
    return static_cast<VAEGGML*>(require(s, k, STORE_KIND_VAE_DEC));
}
TokGGML* store_require_fsq_tok(ModelStore* s, const ModelKey& k) {
    return static_cast<TokGGML*>(require(s, k, STORE_KIND_FSQ_TOK));
}
DetokGGML* store_require_fsq_detok(ModelStore* s, const ModelKey& k) {
    return static_cast<DetokGGML*>(require(s, k, STORE_KIND_FSQ_DETOK));
}

// Goes from module address to key and from key to entry. At a count of 0, STRICT unloads the
// module at once, while NEVER keeps it loaded for the next request. Null arguments are ignored,
// and an unknown address only logs a warning.
void store_release(ModelStore* store, void* module) {
    if (!store || !module) return;
    std::lock_guard<std::mutex> lock(store->mutex);
    auto rk = store->module_keys.find(module);
    if (rk == store->module_keys.end()) {
        fprintf(stderr, "[Store] WARNING: release of unknown handle %p\n", module);
        return;
    }
    auto it = store->gpu.find(rk->second);
    if (it == store->gpu.end()) {
        fprintf(stderr, "[Store] WARNING: release of handle %p whose entry is gone\n", module);
        store->module_keys.erase(rk);
        return;
    }
    GpuEntry& e = it->second;
    e.refcount -= 1;
    if (e.refcount == 0 && store->policy == STRICT) {
        fprintf(stderr, "[Store] Unload %s (%.1f MB)\n", e.name, megabytes(e.bytes));
        // e and both iterators point into the maps, so the entries are erased only after their
        // last use.
        e.deleter(e.module);
        store->module_keys.erase(rk);
        store->gpu.erase(it);
    }
}

// Adds up the sizes the loaders reported, including modules kept with a count of 0. The call waits
// for a load in progress.
uint64_t store_vram_bytes(const ModelStore* store) {
    if (!store) return 0;
    std::lock_guard<std::mutex> lock(store->mutex);
    uint64_t sum = 0;
    for (const auto& kv : store->gpu) sum += kv.second.bytes;
    return sum;
}

int store_gpu_module_count(const ModelStore* store) {
    if (!store) return 0;
    std::lock_guard<std::mutex> lock(store->mutex);
    return static_cast<int>(store->gpu.size());
}

// The store keeps ownership: the caller borrows the tokenizer until store_free and has nothing to
// release. GPU eviction does not touch it.
BPETokenizer* store_bpe(ModelStore* store, const char* path) {
    if (!store) return nullptr;
    const StoreBuilder& b = store->table.builders.bpe;
    if (!b.build) return nullptr;
    return static_cast<BPETokenizer*>(cpu_cached(
        store, "the tokenizer", store->bpe, path, [&](const std::string& p) { return b.build(p.c_str()); }, b.free));
}

const float* store_silence(ModelStore* store, const char* path) {
    if (!store) return nullptr;
    const StoreBuilder& b = store->table.builders.silence;
    if (!b.build) return nullptr;
    void* v = cpu_cached(
        store, "the silence latent", store->silence, path, [&](const std::string& p) { return b.build(p.c_str()); },
        b.free);
    // The silence builder has to produce a std::vector<float>, since the cached pointer is cast to
    // one. The caller gets its elements without their count, borrowed from the cache.
    return v ? static_cast<std::vector<float>*>(v)->data() : nullptr;
}

MetadataFSM* store_fsm(ModelStore* store, const char* path, int vocab_size) {
    if (!store) return nullptr;
    // The tokenizer stays cached until store_free, so tok remains valid after store_bpe has let go
    // of the mutex.
    const BPETokenizer* tok = store_bpe(store, path);  // before taking the (non-recursive) mutex
    if (!tok) return nullptr;
    const StoreFsmBuilder& b = store->table.builders.fsm;
    if (!b.build) return nullptr;
    return static_cast<MetadataFSM*>(cpu_cached(
        store, "the metadata state machine", store->fsm, path,
        [&](const std::string&) { return b.build(tok, vocab_size); }, b.free));
}

// Null means there is no store, no builder or a failed build; otherwise the result is borrowed
// like the tokenizer.
const DiTMeta* store_dit_meta(ModelStore* store, const char* path) {
    if (!store) return nullptr;
    const StoreBuilder& b = store->table.builders.dit_meta;
    if (!b.build) return nullptr;
    return static_cast<const DiTMeta*>(cpu_cached(
        store, "the DiT metadata", store->dit_meta, path, [&](const std::string& p) { return b.build(p.c_str()); },
        b.free));
}
