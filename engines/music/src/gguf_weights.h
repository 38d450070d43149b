// Opened GGUF files and the weight contexts that upload a module's tensors.
//
// The GGUF container is read here, not by ggml: ggml refuses a whole file when
// any tensor name reaches GGML_MAX_NAME bytes, and model files carry longer
// names. Key-value pairs are still offered through an ordinary gguf_context, so
// gguf_get_* works as usual; tensors are found by their full names with
// gf_find_tensor / gf_tensor. The gguf_context holds no tensors, and ggml tensor
// names are only a short stable form of the file's names (gf_short_name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "gguf_reader.h"

// One opened GGUF file. Empty before gf_load and after gf_close.
struct GGUFModel {
    gguf_context* gguf = nullptr;  // the file's key-value pairs
    ggml_context* meta = nullptr;  // one description (type, shape) per tensor, no data
    void* mapping = nullptr;       // read-only private mapping of the whole file
    size_t size = 0;               // the file's size (the mapping's length)
    size_t data_offset = 0;        // start of the tensor data section
    int fd = -1;                   // open as long as the record is
    std::string path;              // as gf_load was given it, for refusal lines
    size_t alignment = GGUF_DEFAULT_ALIGNMENT;
    std::vector<GGUFTensor> tensors;                // file order
    std::unordered_map<std::string, size_t> index;  // full name -> position in tensors
};

// Opens, maps, parses and bounds-checks a file. False (with a "[GGUF]" line)
// leaves the record empty and holding nothing. Without `string_values` the
// string arrays of the key-value pairs (a tokenizer's vocabulary and merges)
// keep their lengths but hold empty strings: for loaders that read none.
bool gf_load(GGUFModel* model, const char* path, bool string_values = true);
// Frees everything a successful gf_load took and empties the record.
void gf_close(GGUFModel* model);

// Position of a tensor in model.tensors by full name, or -1.
int64_t gf_find_tensor(const GGUFModel& model, const char* name);
// The tensor of that full name, or null.
const GGUFTensor* gf_tensor(const GGUFModel& model, const char* name);
// Start of a tensor's bytes inside the mapping.
const void* gf_tensor_data(const GGUFModel& model, const GGUFTensor& t);

// A tensor's values as floats: F32 copied, F16 and BF16 widened. False (and
// nothing written) for any other type.
bool gf_tensor_floats(const GGUFModel& model, const GGUFTensor& t, std::vector<float>* out);

// What a network does with a tensor, which decides the types it can take.
// Each kind below names the types it takes; ggml is asked which those are.
enum class GFUse : uint8_t {
    // A matrix-product operand as stored: a type the CPU backend multiplies
    // (it has a product kernel for it). Products on another backend fall back
    // to the CPU, and the engine's own panel kernels take only the Q8_0 and
    // Q4_K matrices they were built for, leaving every other one to ggml.
    product,
    // A table whose rows get_rows reads as stored: a type whose rows ggml
    // reads as floats.
    rows,
    // Both: a language model's embedding table that is its output head too.
    rows_product,
    // As stored and cast to F32 in the graph: a type ggml converts to floats.
    cast,
    // As stored and read back as floats by the engine's own code: F32, F16, BF16.
    floats,
    // Converted to F32 at load (gf_load_tensor_f32) and used as F32: what the
    // conversion covers, F32, F16 and BF16.
    f32,
    // Converted to F32 at load where the conversion covers the type; any other
    // type is loaded as stored and cast to F32 in the graph, so it must be one
    // ggml converts to floats.
    f32_cast,
};

// Whether a tensor of this type serves the use.
bool gf_type_fits(ggml_type type, GFUse use);

// What a loader needs of one file tensor: its extents and what the network
// does with it (which decides the types it takes, and whether it is loaded as
// stored or converted to F32). `extents` gives the sizes of the leading
// dimensions, every later one must be 1, and a negative size accepts any size
// of at least 1; with `count` only the number of values is compared with the
// single size in `extents`. `type` GGML_TYPE_COUNT leaves the type to `use`;
// another asks for exactly that type.
struct GFNeed {
    std::string name;
    std::vector<int64_t> extents;
    bool count = false;
    ggml_type type = GGML_TYPE_COUNT;
    GFUse use = GFUse::product;
    ggml_tensor** slot = nullptr;  // where gf_load_needs puts the loaded tensor
};
// A matrix of `cols` inputs and `rows` outputs (ggml order [cols, rows]), and a
// vector of n values, loaded into *slot.
GFNeed gf_matrix(ggml_tensor** slot, std::string name, int64_t cols, int64_t rows, GFUse use);
GFNeed gf_vector(ggml_tensor** slot, std::string name, int64_t n, GFUse use);

// Who refuses a file, and how: every refusal is one line "<tag> FATAL: <what>:
// tensor '<name>' ..." (no "<what>: " when what is null); a type the use
// cannot take is named with the file. When
// `missing_ends_process`, a missing tensor ends the process with status 1 and
// the tensor loaders' own line ("[GGUF]", no what).
struct GFRefuser {
    const char* tag;
    const char* what = nullptr;
    bool missing_ends_process = false;
};

// The file tensor the need names when it is there with the extents asked for
// and a type its use takes; else null, after the refuser's line (for a type
// that F32 conversion does not cover and the network cannot use as stored,
// after gf_load_tensor_f32's "loading as-is" warning).
const GGUFTensor* gf_need(const GGUFModel& model, const GFRefuser& by, const GFNeed& need);
// gf_need over a list: false at the first refusal.
bool gf_check_needs(const GGUFModel& model, const GFRefuser& by, const std::vector<GFNeed>& needs);

// Metadata keys. A key that is missing, or stored with another type, reads as
// the fallback (null for a string).
uint32_t gf_key_u32(const gguf_context* g, const char* key, uint32_t fallback = 0);
float gf_key_f32(const gguf_context* g, const char* key, float fallback = 0.0f);
bool gf_key_bool(const gguf_context* g, const char* key, bool fallback = false);
const char* gf_key_str(const gguf_context* g, const char* key);
// The key's id when it holds an array (of strings only, when `strings`), else -1.
int64_t gf_key_array(const gguf_context* g, const char* key, bool strings);

// The name a ggml tensor gets for a file tensor: the name itself when it fits
// GGML_MAX_NAME, else a stable shortened form (a hash and the name's tail).
std::string gf_short_name(const std::string& name);

// The weights of one module: descriptions in `ctx`, data in `buffer` after wctx_alloc.
struct WeightCtx {
    struct PendingCopy {
        ggml_tensor* tensor = nullptr;  // destination in ctx
        const void* src = nullptr;      // inside the file mapping or a staging buffer
        size_t nbytes = 0;
        size_t offset = 0;  // within the destination tensor
    };
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::vector<PendingCopy> pending;
    std::vector<std::vector<float>> staging;  // converted copies, kept until the upload
};

// Room for n_tensors descriptions (a fused tensor counts once).
void wctx_init(WeightCtx* w, int n_tensors);
// Allocates one weights buffer on the backend and performs every queued upload.
// False when the buffer cannot be allocated (nothing else changes).
bool wctx_alloc(WeightCtx* w, ggml_backend_t backend);
// Frees the buffer and the context and drops anything still queued; safe on an
// empty or partly built context.
void wctx_free(WeightCtx* w);

// Gives back what a module's load takes, in reverse order of the load steps:
// the open file, the weights, the scheduler, the reference on the shared
// backend pair. For a load that fails part-way and for a module's deleter. Any
// argument may be null or still empty; each is left empty.
void release_module_resources(GGUFModel* gf, WeightCtx* weights, ggml_backend_sched_t* sched, BackendPair* pair);

// The file tensor with its type and shape, data queued from the mapping. A missing
// tensor ends the process with status 1.
ggml_tensor* gf_load_tensor(WeightCtx* w, const GGUFModel& model, const char* name);
// As gf_load_tensor, but F16 and BF16 tensors become F32 tensors.
ggml_tensor* gf_load_tensor_f32(WeightCtx* w, const GGUFModel& model, const char* name);
// The tensor loaded as its use asks: gf_load_tensor_f32 for the uses that
// convert to F32 at load, else gf_load_tensor.
ggml_tensor* gf_load_for_use(WeightCtx* w, const GGUFModel& model, const char* name, GFUse use);
// gf_need, then the tensor loaded into its slot; false after the refusal's line.
bool gf_take(WeightCtx* w, const GGUFModel& model, const GFRefuser& by, const GFNeed& need);
// Each need into its slot, in list order (checked before with gf_check_needs).
void gf_load_needs(WeightCtx* w, const GGUFModel& model, const std::vector<GFNeed>& needs);
// Null when the file has no such tensor, else gf_load_tensor.
ggml_tensor* gf_try_load_tensor(WeightCtx* w, const GGUFModel& model, const char* name);
// One 2-D tensor with the rows of q, then k, then v; null when their types differ.
// A missing tensor or differing row lengths end the process with status 1.
ggml_tensor* gf_load_qkv_fused(WeightCtx* w, const GGUFModel& model, const char* q, const char* k, const char* v);
// One 2-D tensor with the rows of a, then b; null (silently) when either is missing
// or their row lengths or types differ.
ggml_tensor* gf_load_pair_fused(WeightCtx* w, const GGUFModel& model, const char* a, const char* b);
