// Model store: owns every network the engine puts on its compute backend
// (loaded on demand, shared by reference count, evicted by policy) and a few
// CPU-side objects derived once per model file. It knows kinds, keys and
// counts, not the networks: whoever creates a store hands it the loader of
// each kind and the builder of each cache.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Module records, defined by the modules that load them.
struct Qwen3LM;
struct Qwen3GGML;
struct CondGGML;
struct DiTGGML;
struct VAEEncoder;
struct VAEGGML;
struct TokGGML;
struct DetokGGML;

// CPU-side objects cached per file.
struct BPETokenizer;
struct MetadataFSM;
struct DiTMeta;

// The store tests only for STRICT; any other value behaves as NEVER.
enum EvictPolicy : int32_t {
    STRICT = 0,
    NEVER = 1,
};

// Module kinds (ModelKey::kind).
enum : int32_t {
    STORE_KIND_LM = 0,
    STORE_KIND_TEXT_ENC = 1,
    STORE_KIND_COND_ENC = 2,
    STORE_KIND_DIT = 3,
    STORE_KIND_VAE_ENC = 4,
    STORE_KIND_VAE_DEC = 5,
    STORE_KIND_FSQ_TOK = 6,
    STORE_KIND_FSQ_DETOK = 7,
    STORE_KIND_COUNT = 8,
};

// Identifies one module. Fields that do not belong to the key's kind take no
// part in equality or hashing.
struct ModelKey {
    int32_t kind = 0;
    std::string path;            // compared byte for byte, never normalised
    int32_t max_seq = 0;         // LM only
    int32_t kv_sets = 0;         // LM only
    std::string adapter;         // DiT only, empty for none
    float adapter_scale = 0.0f;  // DiT only
};

struct ModelKeyHash {
    uint64_t operator()(const ModelKey& k) const;
};

struct ModelKeyEq {
    bool operator()(const ModelKey& a, const ModelKey& b) const;
};

struct GpuEntry {
    void* module = nullptr;
    uint64_t bytes = 0;  // weight buffer only
    int32_t refcount = 0;
    void (*deleter)(void*) = nullptr;
    const char* name = "";
};

struct CpuEntry {
    void* ptr = nullptr;
    void (*deleter)(void*) = nullptr;
};

// How the store builds and frees one kind of module. `load` returns the new
// module, or null after giving back everything it took; it sets
// *weight_bytes to the size of the module's weight buffer. Loaders and
// deleters run under the store's mutex and must never call back into it.
struct StoreLoader {
    void* (*load)(const ModelKey& key, uint64_t* weight_bytes) = nullptr;
    void (*free)(void* module) = nullptr;
};

// How the store builds the CPU-side object of one cache for a path: the new
// object, or null (nothing is cached, the next call tries again). The state
// machine is built from the file's tokenizer and a vocabulary size. Builders
// and deleters run under the store's mutex and must never call back into it.
struct StoreBuilder {
    void* (*build)(const char* path) = nullptr;
    void (*free)(void* object) = nullptr;
};
struct StoreFsmBuilder {
    void* (*build)(const BPETokenizer* tokenizer, int vocab_size) = nullptr;
    void (*free)(void* object) = nullptr;
};

struct StoreBuilders {
    StoreBuilder bpe;
    StoreBuilder silence;  // builds a std::vector<float> of the silence latent
    StoreFsmBuilder fsm;
    StoreBuilder dit_meta;
};

// Everything a store builds with: one loader per kind and the four caches'
// builders. A kind without a loader fails its require; a cache without a
// builder gives null.
struct StoreTable {
    StoreLoader loaders[STORE_KIND_COUNT];
    StoreBuilders builders;
};

struct ModelStore {
    EvictPolicy policy = STRICT;
    std::unordered_map<ModelKey, GpuEntry, ModelKeyHash, ModelKeyEq> gpu;
    std::unordered_map<void*, ModelKey> module_keys;
    std::unordered_map<std::string, CpuEntry> bpe;
    std::unordered_map<std::string, CpuEntry> silence;
    std::unordered_map<std::string, CpuEntry> fsm;
    std::unordered_map<std::string, CpuEntry> dit_meta;
    mutable std::mutex mutex;
    StoreTable table;  // the one store_create was given
};

// A held module, released when the handle goes out of scope.
struct ModelHandle {
    ModelStore* store = nullptr;
    void* module = nullptr;

    ModelHandle() = default;
    ModelHandle(ModelStore* s, void* m) : store(s), module(m) {}
    ModelHandle(const ModelHandle&) = delete;
    ModelHandle& operator=(const ModelHandle&) = delete;
    ~ModelHandle();
};

// A new empty store that loads and builds with `table` (copied).
ModelStore* store_create(EvictPolicy policy, const StoreTable& table);
void store_free(ModelStore* store);

// Each returns the module with one reference held by the caller, or null when
// the load fails. The key's kind must be the function's kind.
Qwen3LM* store_require_lm(ModelStore* store, const ModelKey& key);
Qwen3GGML* store_require_text_enc(ModelStore* store, const ModelKey& key);
CondGGML* store_require_cond_enc(ModelStore* store, const ModelKey& key);
DiTGGML* store_require_dit(ModelStore* store, const ModelKey& key);
VAEEncoder* store_require_vae_enc(ModelStore* store, const ModelKey& key);
VAEGGML* store_require_vae_dec(ModelStore* store, const ModelKey& key);
TokGGML* store_require_fsq_tok(ModelStore* store, const ModelKey& key);
DetokGGML* store_require_fsq_detok(ModelStore* store, const ModelKey& key);

void store_release(ModelStore* store, void* module);

// CPU caches: built once per path string, owned by the store until store_free.
BPETokenizer* store_bpe(ModelStore* store, const char* path);
const float* store_silence(ModelStore* store, const char* path);
MetadataFSM* store_fsm(ModelStore* store, const char* path, int vocab_size);
const DiTMeta* store_dit_meta(ModelStore* store, const char* path);

uint64_t store_vram_bytes(const ModelStore* store);
int store_gpu_module_count(const ModelStore* store);
