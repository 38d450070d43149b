/*
 * Opens a GGUF file by mapping it into memory and indexing its tensors by full name, then moves a
 * module's tensors from that mapping into a ggml backend buffer. Loading has two phases: the
 * gf_load_* functions create an empty tensor in a WeightCtx and queue where its bytes come from,
 * and wctx_alloc later allocates the buffer and performs the queued copies. The order is therefore
 * gf_load, wctx_init, the tensor loaders, wctx_alloc, and the file must stay open until the last
 * of these because queued sources can point into its mapping. Loaders describe what they expect as
 * GFNeed records, which gf_need compares with the file's shapes and types before anything is
 * queued.
 */
#include "gguf_weights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "fatal.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "gguf_reader.h"
#include "huge_pages.h"
#include "out_of_memory.h"
#include "usable_cpus.h"

namespace {

// Being noreturn lets find_or_die and gf_load_qkv_fused go on to use their pointers after the null
// checks without a return path.
[[noreturn]] void die() {
    engine_fatal_exit();
}

// Asks for huge pages under a fresh host buffer before it is first written:
// the upload of a large module would otherwise be mostly page faults.
void advise_buffer_huge_pages(ggml_backend_buffer_t buf) {
    // The base of a buffer that is not host memory need not be an address the CPU can use, so such
    // buffers are skipped.
    if (ggml_backend_buffer_is_host(buf))
        advise_huge_pages(ggml_backend_buffer_get_base(buf), ggml_backend_buffer_get_size(buf));
}

// The queued copies into host memory, on the engine's worker threads: one
// thread copies from the page cache at well below the memory's speed, the
// faults of first touching both sides being most of its time.
void upload_to_host(const std::vector<WeightCtx::PendingCopy>& pending) {
    struct Piece {
        uint8_t* dst;
        const uint8_t* src;
        size_t n;
    };
    // Copies are cut into pieces of 4 MiB so that one huge tensor is shared among threads too. A
    // 10 MiB copy becomes pieces of 4, 4 and 2 MiB.
    constexpr size_t PIECE = size_t(4) << 20;
    std::vector<Piece> pieces;
    for (const WeightCtx::PendingCopy& p : pending) {
        // Catches a queued copy that would run past its destination tensor before any thread
        // starts writing.
        GGML_ASSERT(p.offset + p.nbytes <= ggml_nbytes(p.tensor));
        uint8_t* dst = static_cast<uint8_t*>(p.tensor->data) + p.offset;
        const uint8_t* src = static_cast<const uint8_t*>(p.src);
        for (size_t at = 0; at < p.nbytes; at += PIECE)
            pieces.push_back({dst + at, src + at, std::min(PIECE, p.nbytes - at)});
    }
    // The shared cursor into pieces. fetch_add hands each index to exactly one thread, so no piece
    // is copied twice, and a thread stops at its first index past the end.
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < pieces.size();) std::memcpy(pieces[i].dst, pieces[i].src, pieces[i].n);
    };
    // The count includes the calling thread. With nothing queued, the inner minimum is 0 and the
    // outer maximum keeps it at 1, so no helper starts and work() returns at once.
    const int threads = std::max(1, std::min<int>(int(usable_cpus()), int(pieces.size())));
    std::vector<std::thread> helpers;
    // Reserved before any thread runs, so that emplace_back does not reallocate the vector while
    // helpers are already working.
    helpers.reserve(size_t(threads));
    for (int t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no room for another thread's stack: the ones there are share the copies
        }
    }
    // The caller takes pieces as well, so the upload completes even when no helper could be
    // started.
    work();
    // The helpers hold references to pieces and next, which live on this stack frame, so they must
    // all end before the function returns.
    for (std::thread& t : helpers) t.join();
}

// The reference points into m.tensors and is valid only while the model stays loaded.
const GGUFTensor& find_or_die(const GGUFModel& m, const char* name) {
    const GGUFTensor* t = gf_tensor(m, name);
    if (!t) {
        std::fprintf(stderr, "[GGUF] FATAL: tensor '%s' not found\n", name);
        die();
    }
    if (!t->meta) {
        std::fprintf(stderr, "[GGUF] FATAL: tensor '%s' not in meta context\n", name);
        die();
    }
    return *t;
}

// A tensor gf_load_tensor_f32 does not convert.
void warn_loaded_as_is(const GGUFTensor& t, const char* name) {
    std::fprintf(stderr, "[GGUF] WARNING: gf_load_tensor_f32 unsupported type %d for '%s', loading as-is\n",
                 int(t.type), name);
}

// The tensor is only a description: its data pointer is set when wctx_alloc allocates the buffer.
// ggml_n_dims drops trailing dimensions of size 1, which meta has because it is created with all
// GGML_MAX_DIMS.
ggml_tensor* new_like(WeightCtx* w, const GGUFTensor& t, ggml_type type) {
    ggml_tensor* x = ggml_new_tensor(w->ctx, type, ggml_n_dims(t.meta), t.meta->ne);
    ggml_set_name(x, ggml_get_name(t.meta));
    return x;
}

// Counts rows across all higher dimensions. A 1-D tensor has 1 in those places and so counts as
// one row.
int64_t row_count(const GGUFTensor& t) {
    return t.ne[1] * t.ne[2] * t.ne[3];
}

// Queues the rows of each part one after another into one new unnamed 2-D tensor.
ggml_tensor* fuse(WeightCtx* w, const GGUFModel& m, const GGUFTensor* const* parts, int n) {
    int64_t rows = 0;
    for (int i = 0; i < n; ++i) rows += row_count(*parts[i]);
    const ggml_type type = parts[0]->type;
    ggml_tensor* x = ggml_new_tensor_2d(w->ctx, type, parts[0]->ne[0], rows);
    const size_t row_bytes = ggml_row_size(type, parts[0]->ne[0]);
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        const size_t nbytes = size_t(row_count(*parts[i])) * row_bytes;
        // The copies share one destination and differ in offset. Three F32 parts of 4 rows with 16
        // values have rows of 64 bytes, so they land at offsets 0, 256 and 512.
        w->pending.push_back({x, gf_tensor_data(m, *parts[i]), nbytes, at});
        at += nbytes;
    }
    return x;
}

}  // namespace

namespace {

// With extents {512, 100}, a tensor of [512, 100, 1, 1] fits and [512, 100, 2, 1] does not. With
// count and {256}, both [256, 1, 1, 1] and [1, 256, 1, 1] fit, as only the product matters.
bool sizes_fit(const int64_t ne[GGML_MAX_DIMS], const GFNeed& need) {
    if (need.count) return need.extents.size() == 1 && ne[0] * ne[1] * ne[2] * ne[3] == need.extents[0];
    // Keeps the loop below from indexing past the GGML_MAX_DIMS entries of ne.
    if (need.extents.size() > GGML_MAX_DIMS) return false;
    size_t d = 0;
    for (; d < need.extents.size(); ++d) {
        const int64_t w = need.extents[d];
        if (w < 0 ? ne[d] < 1 : ne[d] != w) return false;
    }
    for (; d < GGML_MAX_DIMS; ++d)
        if (ne[d] != 1) return false;
    return true;
}

// Writes a shape for a refusal line, with a negative size shown as a wildcard: {-1, 64} gives
// "[any, 64]".
std::string dims_text(const int64_t* ne, size_t n) {
    std::string s = "[";
    for (size_t d = 0; d < n; ++d) {
        if (d) s += ", ";
        s += ne[d] < 0 ? std::string("any") : std::to_string(ne[d]);
    }
    return s + "]";
}

}  // namespace

namespace {

// The types gf_load_tensor_f32 converts (and gf_tensor_floats reads).
bool converts_to_f32(ggml_type t) {
    return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16;
}

// Rows ggml reads as floats (get_rows, a cast to F32): F32 itself, or a type
// ggml has a conversion to floats for.
bool reads_as_floats(ggml_type t) {
    return t == GGML_TYPE_F32 || ggml_get_type_traits(t)->to_float != nullptr;
}

// A type the CPU backend multiplies: it has a product kernel for it, and the
// other operand's conversion to the type that kernel takes.
bool cpu_multiplies(ggml_type t) {
    const ggml_type_traits_cpu* tr = backend_cpu_type_traits(t);
    if (!tr) return reads_as_floats(t);  // no CPU backend's table: as ggml's own conversions go
    const ggml_type_traits_cpu* other = backend_cpu_type_traits(tr->vec_dot_type);
    // Q4_K, for example, is multiplied against Q8_K, so the Q8_K entry must have a from_float to
    // convert the other operand. A product kernel that takes F32 needs no such conversion.
    return tr->vec_dot != nullptr && (tr->vec_dot_type == GGML_TYPE_F32 || (other && other->from_float));
}

// gf_load_for_use picks the loader by this, and gf_need decides by it whether the conversion
// warning applies, so the two stay in step.
bool loads_f32(GFUse use) {
    return use == GFUse::f32 || use == GFUse::f32_cast;
}

const char* use_text(GFUse use) {
    switch (use) {
        case GFUse::product:
            return "a matrix-product operand";
        case GFUse::rows:
            return "a table read by rows";
        case GFUse::rows_product:
            return "a table read by rows and a matrix-product operand";
        case GFUse::cast:
        case GFUse::f32_cast:
            return "values cast to F32";
        case GFUse::floats:
        case GFUse::f32:
            return "values converted to F32";
    }
    return "";
}

}  // namespace

bool gf_type_fits(ggml_type t, GFUse use) {
    // The range is tested first because the type indexes ggml's traits table. A block size of 0
    // marks a number in that table with no usable type behind it.
    if (t < 0 || t >= GGML_TYPE_COUNT || ggml_get_type_traits(t)->blck_size == 0) return false;
    switch (use) {
        case GFUse::product:
            return cpu_multiplies(t);
        case GFUse::rows:
        case GFUse::cast:
        case GFUse::f32_cast:  // what the conversion does not cover is cast in the graph
            return reads_as_floats(t);
        case GFUse::rows_product:
            return reads_as_floats(t) && cpu_multiplies(t);
        case GFUse::floats:
        case GFUse::f32:
            return converts_to_f32(t);
    }
    return false;
}

GFNeed gf_matrix(ggml_tensor** slot, std::string name, int64_t cols, int64_t rows, GFUse use) {
    GFNeed n;
    n.name = std::move(name);
    // ggml puts the row length first, so cols becomes ne[0] and rows ne[1].
    n.extents = {cols, rows};
    n.use = use;
    n.slot = slot;
    return n;
}

GFNeed gf_vector(ggml_tensor** slot, std::string name, int64_t count, GFUse use) {
    GFNeed n;
    n.name = std::move(name);
    n.extents = {count};
    // Comparing only the number of values lets a vector be stored with extra dimensions of size 1
    // on either side.
    n.count = true;
    n.use = use;
    n.slot = slot;
    return n;
}

// Checks run in a fixed order: presence, exact type if one is asked for, shape, then whether the
// type serves the use. A tensor wrong in both shape and use is therefore reported by its shape.
// Nothing is loaded here; the slot is only looked at.
const GGUFTensor* gf_need(const GGUFModel& model, const GFRefuser& by, const GFNeed& need) {
    const GGUFTensor* t = gf_tensor(model, need.name.c_str());
    const std::string what = by.what ? std::string(by.what) + ": " : std::string();
    const char* name = need.name.c_str();
    // Does not return for a missing tensor, so the line below is reached only when the refuser
    // wants a null result instead.
    if (!t && by.missing_ends_process) find_or_die(model, name);
    if (!t) {
        std::fprintf(stderr, "%s FATAL: %stensor '%s' not found\n", by.tag, what.c_str(), name);
        return nullptr;
    }
    if (need.type != GGML_TYPE_COUNT && t->type != need.type) {
        std::fprintf(stderr, "%s FATAL: %stensor '%s' is %s, expected %s\n", by.tag, what.c_str(), name,
                     ggml_type_name(t->type), ggml_type_name(need.type));
        return nullptr;
    }
    if (sizes_fit(t->ne, need)) {
        // An exact type was already matched above, so the use is not consulted for it. Otherwise a
        // type that fails the use falls through to the refusal.
        if (need.type != GGML_TYPE_COUNT || gf_type_fits(t->type, need.use)) return t;
        // The conversion's warning, unless the tensor was loaded (and warned about) already.
        if (loads_f32(need.use) && !converts_to_f32(t->type) && !(need.slot && *need.slot)) warn_loaded_as_is(*t, name);
        std::fprintf(stderr, "%s FATAL: %stensor '%s' in %s is %s, which does not serve as %s\n", by.tag, what.c_str(),
                     name, model.path.c_str(), ggml_type_name(t->type), use_text(need.use));
        return nullptr;
    }
    if (need.count)
        std::fprintf(stderr, "%s FATAL: %stensor '%s' holds %lld values, expected %lld\n", by.tag, what.c_str(), name,
                     (long long)gf_tensor_elements(*t), (long long)need.extents[0]);
    else
        std::fprintf(stderr, "%s FATAL: %stensor '%s' is %s, expected %s\n", by.tag, what.c_str(), name,
                     dims_text(t->ne, GGML_MAX_DIMS).c_str(),
                     dims_text(need.extents.data(), need.extents.size()).c_str());
    return nullptr;
}

bool gf_check_needs(const GGUFModel& model, const GFRefuser& by, const std::vector<GFNeed>& needs) {
    for (const GFNeed& n : needs)
        if (!gf_need(model, by, n)) return false;
    return true;
}

namespace {

// The gguf_get_val_* readers abort on a type mismatch, so the stored type is compared before any
// value is read. There is no widening: a key stored as UINT64 reads as absent through gf_key_u32.
int64_t key_of_type(const gguf_context* g, const char* key, gguf_type type) {
    const int64_t id = gguf_find_key(g, key);
    return id >= 0 && gguf_get_kv_type(g, id) == type ? id : -1;
}

}  // namespace

uint32_t gf_key_u32(const gguf_context* g, const char* key, uint32_t fallback) {
    const int64_t id = key_of_type(g, key, GGUF_TYPE_UINT32);
    return id < 0 ? fallback : gguf_get_val_u32(g, id);
}

float gf_key_f32(const gguf_context* g, const char* key, float fallback) {
    const int64_t id = key_of_type(g, key, GGUF_TYPE_FLOAT32);
    return id < 0 ? fallback : gguf_get_val_f32(g, id);
}

bool gf_key_bool(const gguf_context* g, const char* key, bool fallback) {
    const int64_t id = key_of_type(g, key, GGUF_TYPE_BOOL);
    return id < 0 ? fallback : gguf_get_val_bool(g, id);
}

// The string belongs to the gguf_context, so it must be copied if it is needed after gf_close.
const char* gf_key_str(const gguf_context* g, const char* key) {
    const int64_t id = key_of_type(g, key, GGUF_TYPE_STRING);
    return id < 0 ? nullptr : gguf_get_val_str(g, id);
}

int64_t gf_key_array(const gguf_context* g, const char* key, bool strings) {
    const int64_t id = key_of_type(g, key, GGUF_TYPE_ARRAY);
    // The element type is looked at only when strings is set; otherwise an array of any element
    // type gives its id.
    return id >= 0 && (!strings || gguf_get_arr_type(g, id) == GGUF_TYPE_STRING) ? id : -1;
}

std::string gf_short_name(const std::string& name) {
    // A name of exactly GGML_MAX_NAME bytes is shortened too, because ggml's limit includes the
    // terminating zero.
    if (name.size() < GGML_MAX_NAME) return name;
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    // The hash covers the whole name, including the part cut off below, so long names with the
    // same tail still get different prefixes unless their hashes collide. Reading unsigned char
    // keeps the result the same whether plain char is signed or not.
    for (unsigned char ch : name) {
        h ^= ch;
        h *= 1099511628211ull;
    }
    // Eight hex digits, the tilde and the terminating zero fill this exactly. The upper half of
    // the hash is folded into the lower so that both affect the digits.
    char head[10];
    std::snprintf(head, sizeof head, "%08x~", unsigned(h ^ (h >> 32)));
    // The 9 characters of prefix and this tail add up to GGML_MAX_NAME - 1. With ggml's default of
    // 64, a 70-character name keeps its last 54 characters and the result has 63.
    const size_t tail = GGML_MAX_NAME - 1 - 9;
    return head + name.substr(name.size() - tail);
}

namespace {

// The parse of a file that gf_load has opened and mapped into `m`: false after
// the "[GGUF]" lines of its failure. Throws when an allocation fails.
bool read_mapped(GGUFModel* m, const char* path, bool string_values) {
    GGUFHeader h;
    std::string why;
    if (!gf_read_header(static_cast<const uint8_t*>(m->mapping), m->size, &h, &why, string_values)) {
        std::fprintf(stderr, "[GGUF] ERROR: %s: %s\n", path, why.c_str());
        std::fprintf(stderr, "[GGUF] Failed to parse %s\n", path);
        return false;
    }
    // Handed to m before the later steps that can fail, so that gf_load's gf_close frees it on
    // those paths.
    m->gguf = h.kv;
    m->data_offset = h.data_offset;
    m->path = path;
    m->alignment = h.alignment;
    m->tensors = std::move(h.tensors);
    // Sized for descriptions only: the final true is no_alloc, so ggml reserves no tensor data in
    // this context.
    ggml_init_params ip{(m->tensors.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    m->meta = ggml_init(ip);
    if (!m->meta) {
        std::fprintf(stderr, "[GGUF] Failed to parse %s\n", path);
        return false;
    }
    m->index.reserve(m->tensors.size());
    for (size_t i = 0; i < m->tensors.size(); ++i) {
        GGUFTensor& t = m->tensors[i];
        t.meta = ggml_new_tensor(m->meta, t.type, GGML_MAX_DIMS, t.ne);
        ggml_set_name(t.meta, gf_short_name(t.name).c_str());
        // emplace keeps the existing entry, so if a name occurred twice, lookups would find its
        // first position.
        m->index.emplace(t.name, i);
    }
    // Comes last and decides the result, so gf_load does not hand out a model whose tensors failed
    // the bounds check against the file's size.
    return gf_check_bounds(m->tensors, m->data_offset, m->size, path);
}

}  // namespace

bool gf_load(GGUFModel* model, const char* path, bool string_values) {
    *model = GGUFModel{};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "[GGUF] Cannot open %s\n", path);
        return false;
    }
    struct stat st {};
    void* map = MAP_FAILED;
    // An empty file has nothing to map; it leaves map at MAP_FAILED and is reported as a failed
    // mapping.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    if (map == MAP_FAILED) {
        ::close(fd);
        std::fprintf(stderr, "[GGUF] Mmap failed %s\n", path);
        return false;
    }
    // Everything is collected in a local record and moved out only on success. GGUFModel has no
    // destructor, so the failure path must call gf_close explicitly, and the moved-from m releases
    // nothing when it goes out of scope.
    GGUFModel m;
    m.mapping = map;
    m.size = size_t(st.st_size);
    m.fd = fd;
    // A header too large for the memory left is a file that cannot be parsed here.
    const bool ok = unless_out_of_memory([&] { return read_mapped(&m, path, string_values); },
                                         [&](const char* what) {
                                             std::fprintf(stderr, "[GGUF] ERROR: %s: out of memory (%s)\n", path, what);
                                             std::fprintf(stderr, "[GGUF] Failed to parse %s\n", path);
                                             return false;
                                         });
    if (!ok) {
        gf_close(&m);
        return false;
    }
    std::fprintf(stderr, "[GGUF] %s: %lld tensors, data at offset %zu\n", path, (long long)m.tensors.size(),
                 m.data_offset);
    *model = std::move(m);
    return true;
}

// Unmapping invalidates pointers from gf_tensor_data, including sources still queued in a
// WeightCtx, so call this after wctx_alloc or when the queue will be dropped. Each field is
// tested, so a partly filled record can be closed, and closing an empty one does nothing.
void gf_close(GGUFModel* model) {
    if (model->gguf) gguf_free(model->gguf);
    if (model->meta) ggml_free(model->meta);
    if (model->mapping) ::munmap(model->mapping, model->size);
    if (model->fd >= 0) ::close(model->fd);
    *model = GGUFModel{};
}

int64_t gf_find_tensor(const GGUFModel& model, const char* name) {
    const auto it = model.index.find(name);
    return it == model.index.end() ? -1 : int64_t(it->second);
}

const GGUFTensor* gf_tensor(const GGUFModel& model, const char* name) {
    const int64_t i = gf_find_tensor(model, name);
    return i < 0 ? nullptr : &model.tensors[size_t(i)];
}

const void* gf_tensor_data(const GGUFModel& model, const GGUFTensor& t) {
    // Both offsets are in bytes: with data_offset 4096, a tensor at offset 256 starts at byte 4352
    // of the mapping. The tensor must belong to this same model.
    return static_cast<const uint8_t*>(model.mapping) + model.data_offset + t.offset;
}

// Old ctx and buffer pointers are overwritten without being freed, so w must not own any. A
// negative count is treated as 0.
void wctx_init(WeightCtx* w, int n_tensors) {
    const size_t n = n_tensors > 0 ? size_t(n_tensors) : 0;
    ggml_init_params ip{n * ggml_tensor_overhead() + 1024, nullptr, true};
    w->ctx = ggml_init(ip);
    w->buffer = nullptr;
    w->pending.clear();
    // Only a first estimate: a fused tensor is one description but queues two or three copies, and
    // the vector then grows.
    w->pending.reserve(n);
    w->staging.clear();
}

// Call once all of the module's tensors have been created, since the buffer is sized from what ctx
// holds now. On failure the queue and ctx are left for wctx_free.
bool wctx_alloc(WeightCtx* w, ggml_backend_t backend) {
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(w->ctx, backend);
    if (!buf) {
        std::fprintf(stderr, "[WeightCtx] FATAL: failed to allocate backend buffer\n");
        return false;
    }
    w->buffer = buf;
    // Marks the buffer as weights, which ggml's scheduler takes into account when it chooses the
    // backend for an operation.
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    advise_buffer_huge_pages(buf);
    size_t total = 0;
    for (const WeightCtx::PendingCopy& p : w->pending) total += p.nbytes;
    // Host memory can be written directly by several threads; any other buffer has to be filled
    // through the backend's own transfer call.
    if (ggml_backend_buffer_is_host(buf)) {
        upload_to_host(w->pending);
    } else {
        for (const WeightCtx::PendingCopy& p : w->pending) ggml_backend_tensor_set(p.tensor, p.src, p.offset, p.nbytes);
    }
    std::fprintf(stderr, "[WeightCtx] Loaded %zu tensors, %.1f MB into backend\n", w->pending.size(),
                 double(float(total) / 1048576.0f));
    // The copies are done, so neither the staging buffers nor the file mapping is needed for these
    // tensors any more.
    w->pending.clear();
    while (!w->staging.empty()) w->staging.pop_back();
    return true;
}

// Pending copies are dropped without reading their sources, so this also works after the file was
// closed, as in release_module_resources.
void wctx_free(WeightCtx* w) {
    if (w->buffer) ggml_backend_buffer_free(w->buffer);
    if (w->ctx) ggml_free(w->ctx);
    w->buffer = nullptr;
    w->ctx = nullptr;
    w->pending.clear();
    w->staging.clear();
}

void release_module_resources(GGUFModel* gf, WeightCtx* weights, ggml_backend_sched_t* sched, BackendPair* pair) {
    if (gf) gf_close(gf);
    if (weights) wctx_free(weights);
    // The scheduler refers to the backends it was built on, so it is freed before the reference on
    // the pair is given up.
    if (sched && *sched) {
        ggml_backend_sched_free(*sched);
        *sched = nullptr;
    }
    if (pair) backend_release(pair);
}

ggml_tensor* gf_load_tensor(WeightCtx* w, const GGUFModel& model, const char* name) {
    const GGUFTensor& t = find_or_die(model, name);
    ggml_tensor* x = new_like(w, t, t.type);
    // Only the address in the mapping is recorded here; the bytes are read in wctx_alloc.
    w->pending.push_back({x, gf_tensor_data(model, t), ggml_nbytes(t.meta), 0});
    return x;
}

bool gf_tensor_floats(const GGUFModel& model, const GGUFTensor& t, std::vector<float>* out) {
    if (!converts_to_f32(t.type)) return false;
    const int64_t n = ggml_nelements(t.meta);
    out->assign(static_cast<size_t>(n), 0.0f);
    const void* src = gf_tensor_data(model, t);
    if (t.type == GGML_TYPE_F32) {
        // An empty vector may return a null data pointer, which memcpy must not be given, so zero
        // elements skip the copy.
        if (n) std::memcpy(out->data(), src, size_t(n) * sizeof(float));
        return true;
    }
    // The mapping only promises the file's alignment: copy out halves that are not
    // 2-byte aligned before handing them to ggml's converter.
    std::vector<uint16_t> halves(static_cast<size_t>(n));
    if (n) std::memcpy(halves.data(), src, size_t(n) * 2);
    if (t.type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(halves.data()), out->data(), n);
    } else {
        // Each BF16 value is rebuilt from its raw 16 bits, then widened one at a time.
        for (int64_t i = 0; i < n; ++i) {
            ggml_bf16_t b;
            b.bits = halves[size_t(i)];
            (*out)[size_t(i)] = ggml_bf16_to_fp32(b);
        }
    }
    return true;
}

ggml_tensor* gf_load_tensor_f32(WeightCtx* w, const GGUFModel& model, const char* name) {
    const GGUFTensor& t = find_or_die(model, name);
    // F32 needs no staging copy and is queued straight from the mapping.
    if (t.type == GGML_TYPE_F32) return gf_load_tensor(w, model, name);
    if (!converts_to_f32(t.type)) {
        warn_loaded_as_is(t, name);
        return gf_load_tensor(w, model, name);
    }
    const int64_t n = ggml_nelements(t.meta);
    ggml_tensor* x = new_like(w, t, GGML_TYPE_F32);
    std::vector<float> buf;
    gf_tensor_floats(model, t, &buf);
    // The queue keeps a raw pointer to these floats, so staging must own them until the upload. If
    // staging grows later, its inner vectors are moved and their heap blocks stay put, which keeps
    // earlier pointers valid.
    w->staging.push_back(std::move(buf));
    w->pending.push_back({x, w->staging.back().data(), size_t(n) * sizeof(float), 0});
    return x;
}

bool gf_take(WeightCtx* w, const GGUFModel& model, const GFRefuser& by, const GFNeed& need) {
    // Checking first means that a refused tensor queues nothing and leaves the slot untouched.
    if (!gf_need(model, by, need)) return false;
    gf_load_needs(w, model, {need});
    return true;
}

ggml_tensor* gf_load_for_use(WeightCtx* w, const GGUFModel& model, const char* name, GFUse use) {
    return loads_f32(use) ? gf_load_tensor_f32(w, model, name) : gf_load_tensor(w, model, name);
}

void gf_load_needs(WeightCtx* w, const GGUFModel& model, const std::vector<GFNeed>& needs) {
    // Every slot must be non-null here, although gf_check_needs accepts needs without one. A
    // missing tensor ends the process in the loader instead of being reported to the caller.
    for (const GFNeed& n : needs) *n.slot = gf_load_for_use(w, model, n.name.c_str(), n.use);
}

ggml_tensor* gf_try_load_tensor(WeightCtx* w, const GGUFModel& model, const char* name) {
    if (!gf_tensor(model, name)) return nullptr;
    return gf_load_tensor(w, model, name);
}

ggml_tensor* gf_load_qkv_fused(WeightCtx* w, const GGUFModel& model, const char* q, const char* k, const char* v) {
    const GGUFTensor* parts[3] = {gf_tensor(model, q), gf_tensor(model, k), gf_tensor(model, v)};
    if (!parts[0] || !parts[1] || !parts[2]) {
        std::fprintf(stderr, "[GGUF] FATAL: QKV tensor not found: %s / %s / %s\n", q, k, v);
        die();
    }
    // Row lengths are compared before types, so a length mismatch is fatal even when the types
    // differ as well.
    if (parts[0]->ne[0] != parts[1]->ne[0] || parts[0]->ne[0] != parts[2]->ne[0]) {
        std::fprintf(stderr, "[GGUF] FATAL: QKV row lengths differ: %s %lld / %s %lld / %s %lld\n", q,
                     (long long)parts[0]->ne[0], k, (long long)parts[1]->ne[0], v, (long long)parts[2]->ne[0]);
        die();
    }
    // Nothing has been created or queued yet, so after a null the caller can still load the three
    // tensors separately into the same context.
    if (parts[0]->type != parts[1]->type || parts[0]->type != parts[2]->type) return nullptr;
    return fuse(w, model, parts, 3);
}

ggml_tensor* gf_load_pair_fused(WeightCtx* w, const GGUFModel& model, const char* a, const char* b) {
    const GGUFTensor* parts[2] = {gf_tensor(model, a), gf_tensor(model, b)};
    if (!parts[0] || !parts[1]) return nullptr;
    if (parts[0]->ne[0] != parts[1]->ne[0] || parts[0]->type != parts[1]->type) return nullptr;
    return fuse(w, model, parts, 2);
}
