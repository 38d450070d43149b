/*
 * Parses the header of a GGUF file from bytes in memory and refuses malformed input with a
 * message. gf_read_header drives one Cursor through the magic, the counts, the key-value pairs and
 * the tensor descriptions, in file order; the pairs go into a gguf context and the descriptions
 * into a vector. The alignment found among the pairs then fixes where the data section starts and
 * which offset each tensor must have. Whether the tensor data itself fits the file is left to
 * gf_check_bounds, a separate call.
 */
#include "gguf_reader.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace {

// Array lengths beyond this are refused, as ggml refuses them.
constexpr uint64_t kMaxArrayElements = uint64_t(1) << 30;
// Smallest possible encodings, used to refuse counts a file cannot hold.
constexpr size_t kMinKvBytes = 8 + 1 + 4 + 1;          // key length, 1-byte key, type, 1-byte value
constexpr size_t kMinTensorInfoBytes = 8 + 4 + 4 + 8;  // name length, n_dims, type, offset

// Reads a byte range front to back. pos never exceeds size, so left() cannot wrap, and each read
// compares its length with left() before touching memory. A failed string read may already have
// consumed the length, so callers give up at the first false.
struct Cursor {
    const uint8_t* p;
    size_t size;
    size_t pos = 0;

    size_t left() const { return size - pos; }
    bool take(void* dst, size_t n) {
        if (n > left()) return false;
        // For n = 0 dst may be null, as the data() of an empty vector can be, and memcpy must not
        // be given a null pointer.
        if (n) std::memcpy(dst, p + pos, n);
        pos += n;
        return true;
    }
    template <class T>
    bool get(T& v) {
        return take(&v, sizeof v);
    }
    bool skip_str() {
        uint64_t n = 0;
        // n is compared at 64 bits before the cast to size_t, so a huge length cannot be cut down
        // to one that fits.
        if (!get(n) || n > left()) return false;
        pos += size_t(n);
        return true;
    }
    bool str(std::string& s) {
        uint64_t n = 0;
        if (!get(n) || n > left()) return false;
        s.assign(reinterpret_cast<const char*>(p + pos), size_t(n));
        pos += size_t(n);
        return true;
    }
};

// Gives the bytes of one value, or 0 for strings, arrays and unknown types. Callers refuse 0,
// which also rules out arrays of arrays.
size_t fixed_size(int32_t t) {
    switch (t) {
        case GGUF_TYPE_UINT8:
        case GGUF_TYPE_INT8:
        case GGUF_TYPE_BOOL:
            return 1;
        case GGUF_TYPE_UINT16:
        case GGUF_TYPE_INT16:
            return 2;
        case GGUF_TYPE_UINT32:
        case GGUF_TYPE_INT32:
        case GGUF_TYPE_FLOAT32:
            return 4;
        case GGUF_TYPE_UINT64:
        case GGUF_TYPE_INT64:
        case GGUF_TYPE_FLOAT64:
            return 8;
        default:
            return 0;
    }
}

// Rounds n up to a multiple of a, which must not be 0, and returns false if the sum overflows: 100
// with alignment 32 leaves 4, so 28 is added to give 128.
bool checked_pad(size_t n, size_t a, size_t* out) {
    const size_t r = n % a;
    if (r == 0) {
        *out = n;
        return true;
    }
    return !__builtin_add_overflow(n, a - r, out);
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    // Longer messages are cut at 511 characters, so a very long key or tensor name is shortened.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Hands one scalar of a fixed-size type to the gguf context.
void set_scalar(gguf_context* g, const char* k, int32_t t, const uint8_t* v) {
    // v holds at least fixed_size(t) bytes with no promise of alignment, hence the memcpy into a
    // typed variable.
    switch (t) {
        case GGUF_TYPE_UINT8:
            gguf_set_val_u8(g, k, v[0]);
            break;
        case GGUF_TYPE_INT8:
            gguf_set_val_i8(g, k, int8_t(v[0]));
            break;
        case GGUF_TYPE_BOOL:
            gguf_set_val_bool(g, k, v[0] != 0);
            break;
        case GGUF_TYPE_UINT16: {
            uint16_t x;
            std::memcpy(&x, v, 2);
            gguf_set_val_u16(g, k, x);
            break;
        }
        case GGUF_TYPE_INT16: {
            int16_t x;
            std::memcpy(&x, v, 2);
            gguf_set_val_i16(g, k, x);
            break;
        }
        case GGUF_TYPE_UINT32: {
            uint32_t x;
            std::memcpy(&x, v, 4);
            gguf_set_val_u32(g, k, x);
            break;
        }
        case GGUF_TYPE_INT32: {
            int32_t x;
            std::memcpy(&x, v, 4);
            gguf_set_val_i32(g, k, x);
            break;
        }
        case GGUF_TYPE_FLOAT32: {
            float x;
            std::memcpy(&x, v, 4);
            gguf_set_val_f32(g, k, x);
            break;
        }
        case GGUF_TYPE_UINT64: {
            uint64_t x;
            std::memcpy(&x, v, 8);
            gguf_set_val_u64(g, k, x);
            break;
        }
        case GGUF_TYPE_INT64: {
            int64_t x;
            std::memcpy(&x, v, 8);
            gguf_set_val_i64(g, k, x);
            break;
        }
        case GGUF_TYPE_FLOAT64: {
            double x;
            std::memcpy(&x, v, 8);
            gguf_set_val_f64(g, k, x);
            break;
        }
        default:
            break;
    }
}

// Copies n_kv pairs from the cursor into g and stores the alignment key, if there is one, in
// *alignment; otherwise the caller's value stays. On false g may already hold earlier pairs, so
// the caller has to free it.
bool read_kvs(Cursor& c, int64_t n_kv, gguf_context* g, size_t* alignment, bool string_values, std::string* why) {
    std::unordered_set<std::string> seen;
    std::vector<uint8_t> scratch;
    for (int64_t i = 0; i < n_kv; ++i) {
        std::string key;
        if (!c.str(key)) {
            *why = fmt("key %" PRId64 " runs past the end", i);
            return false;
        }
        // The gguf context takes keys as C strings: an empty key or one with a NUL
        // inside could not be told apart from another.
        if (key.empty() || key.find('\0') != std::string::npos) {
            *why = fmt("key %" PRId64 " is empty or holds a NUL byte", i);
            return false;
        }
        if (!seen.insert(key).second) {
            *why = "duplicate key '" + key + "'";
            return false;
        }
        int32_t type = -1;
        if (!c.get(type)) {
            *why = "key '" + key + "' has no type";
            return false;
        }
        const bool is_alignment = key == GGUF_KEY_GENERAL_ALIGNMENT;
        if (type == GGUF_TYPE_ARRAY) {
            int32_t et = -1;
            uint64_t n = 0;
            if (!c.get(et) || !c.get(n)) {
                *why = "array '" + key + "' runs past the end";
                return false;
            }
            if (is_alignment) {
                *why = "key '" + key + "' must be a u32";
                return false;
            }
            if (n > kMaxArrayElements) {
                *why = "array '" + key + "' is too long";
                return false;
            }
            if (et == GGUF_TYPE_STRING) {
                // Each string takes at least its 8-byte length, so this bounds n before the
                // vectors below are allocated: with 80 bytes left, at most 10 strings pass.
                if (n > c.left() / 8) {
                    *why = "array '" + key + "' runs past the end";
                    return false;
                }
                // Without string_values strs stays empty and the strings are only stepped over;
                // ptrs then points n times at an empty text.
                std::vector<std::string> strs(string_values ? n : 0);
                for (uint64_t j = 0; j < n; ++j) {
                    if (!(string_values ? c.str(strs[j]) : c.skip_str())) {
                        *why = "array '" + key + "' runs past the end";
                        return false;
                    }
                }
                std::vector<const char*> ptrs(n, "");
                for (uint64_t j = 0; j < strs.size(); ++j) ptrs[j] = strs[j].c_str();
                gguf_set_arr_str(g, key.c_str(), ptrs.data(), size_t(n));
                continue;
            }
            const size_t es = fixed_size(et);
            if (es == 0) {
                *why = fmt("array '%s' has invalid element type %d", key.c_str(), et);
                return false;
            }
            // Dividing the bytes left avoids the overflow that n * es could have.
            if (n > c.left() / es) {
                *why = "array '" + key + "' runs past the end";
                return false;
            }
            scratch.resize(size_t(n) * es);
            // Cannot fail, since the test above showed that n * es bytes are left.
            c.take(scratch.data(), scratch.size());
            if (et == GGUF_TYPE_BOOL) {
                for (uint8_t& b : scratch) b = b != 0;  // ggml keeps bools as 0 or 1
            }
            gguf_set_arr_data(g, key.c_str(), gguf_type(et), scratch.data(), size_t(n));
            continue;
        }
        if (type == GGUF_TYPE_STRING) {
            if (is_alignment) {
                *why = "key '" + key + "' must be a u32";
                return false;
            }
            std::string v;
            if (!c.str(v)) {
                *why = "value of '" + key + "' runs past the end";
                return false;
            }
            gguf_set_val_str(g, key.c_str(), v.c_str());
            continue;
        }
        const size_t es = fixed_size(type);
        if (es == 0) {
            *why = fmt("key '%s' has invalid type %d", key.c_str(), type);
            return false;
        }
        uint8_t v[8];
        if (!c.take(v, es)) {
            *why = "value of '" + key + "' runs past the end";
            return false;
        }
        if (is_alignment) {
            uint32_t a = 0;
            if (type != GGUF_TYPE_UINT32) {
                *why = "key '" + key + "' must be a u32";
                return false;
            }
            std::memcpy(&a, v, 4);
            // A power of 2 shares no bit with the number below it: 32 & 31 is 0, while 48 & 47 is
            // 32. Zero would pass that test, so it is refused on its own; checked_pad divides by
            // this value.
            if (a == 0 || (a & (a - 1)) != 0) {
                *why = fmt("alignment %u is not a power of 2", a);
                return false;
            }
            *alignment = a;
        }
        set_scalar(g, key.c_str(), type, v);
    }
    return true;
}

// Appends n descriptions to out, each after its shape, type and size have been checked. Offsets
// are only read here; gf_read_header compares them afterwards, using the sizes worked out here.
bool read_tensor_infos(Cursor& c, int64_t n, std::vector<GGUFTensor>* out, std::string* why) {
    std::unordered_set<std::string> seen;
    out->reserve(size_t(n));
    for (int64_t i = 0; i < n; ++i) {
        GGUFTensor t;
        if (!c.str(t.name)) {
            *why = fmt("tensor %" PRId64 " name runs past the end", i);
            return false;
        }
        if (t.name.find('\0') != std::string::npos) {
            *why = fmt("tensor %" PRId64 " name holds a NUL byte", i);
            return false;
        }
        if (!seen.insert(t.name).second) {
            *why = "duplicate tensor '" + t.name + "'";
            return false;
        }
        uint32_t n_dims = 0;
        if (!c.get(n_dims)) {
            *why = "tensor '" + t.name + "' runs past the end";
            return false;
        }
        // Must precede the loop, since ne has GGML_MAX_DIMS entries. Extents beyond n_dims keep
        // their default of 1, so a tensor with no dimensions counts as one value.
        if (n_dims > GGML_MAX_DIMS) {
            *why = fmt("tensor '%s' has %u dimensions", t.name.c_str(), n_dims);
            return false;
        }
        t.n_dims = int32_t(n_dims);
        for (uint32_t d = 0; d < n_dims; ++d) {
            if (!c.get(t.ne[d])) {
                *why = "tensor '" + t.name + "' runs past the end";
                return false;
            }
            if (t.ne[d] < 0) {
                *why = "tensor '" + t.name + "' has a negative extent";
                return false;
            }
        }
        // ggml_new_tensor asserts that the product of the extents above 1 fits,
        // even when another extent is 0: refuse such shapes rather than abort later.
        int64_t elements = t.ne[0];
        for (int d = 1; d < GGML_MAX_DIMS; ++d) {
            if (t.ne[d] > 1) {
                // Division tests the product without computing it: with 2^40 elements so far, an
                // extent of 2^23 gives 2^40 - 1, which is not above 2^40, so the shape is refused;
                // its product would be 2^63.
                if (INT64_MAX / t.ne[d] <= elements) {
                    *why = "tensor '" + t.name + "' has too many elements";
                    return false;
                }
                elements *= t.ne[d];
            }
        }
        // Zero extents were skipped above and take effect only now, after the overflow test.
        for (int d = 1; d < GGML_MAX_DIMS; ++d) {
            if (t.ne[d] == 0) elements = 0;
        }
        int32_t type = -1;
        if (!c.get(type)) {
            *why = "tensor '" + t.name + "' runs past the end";
            return false;
        }
        // The range is tested first because the ggml functions look the type up in a table. A
        // block size of 0 would also divide by zero below.
        if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(ggml_type(type)) == 0 ||
            ggml_type_size(ggml_type(type)) == 0) {
            *why = fmt("tensor '%s' has invalid type %d", t.name.c_str(), type);
            return false;
        }
        t.type = ggml_type(type);
        const int64_t blck = ggml_blck_size(t.type);
        const size_t ts = ggml_type_size(t.type);
        // Blocks run along the first dimension, so with whole rows elements / blck is exact. For
        // Q4_0, with 32 values in 18 bytes, a 64 by 10 tensor has 640 values, 20 blocks and 360
        // bytes.
        if (t.ne[0] % blck != 0) {
            *why = "tensor '" + t.name + "' row is not a whole number of blocks";
            return false;
        }
        const uint64_t blocks = uint64_t(elements / blck);
        // ggml works out a row's bytes as ne[0] * type size / block size: that
        // product must not wrap either, or ggml_nbytes would disagree with ours.
        if (blocks > SIZE_MAX / ts || uint64_t(t.ne[0]) > SIZE_MAX / ts) {
            *why = "tensor '" + t.name + "' is too large";
            return false;
        }
        t.nbytes = size_t(blocks) * ts;
        if (!c.get(t.offset)) {
            *why = "tensor '" + t.name + "' runs past the end";
            return false;
        }
        out->push_back(std::move(t));
    }
    return true;
}

}  // namespace

bool gf_read_header(const uint8_t* data, size_t size, GGUFHeader* out, std::string* why, bool string_values) {
    *out = GGUFHeader{};
    // Null data counts as empty, so it fails at the magic.
    Cursor c{data, data ? size : 0};
    char magic[4];
    if (!c.take(magic, 4) || std::memcmp(magic, GGUF_MAGIC, 4) != 0) {
        *why = "not a GGUF file";
        return false;
    }
    uint32_t version = 0;
    int64_t n_tensors = 0, n_kv = 0;
    if (!c.get(version) || !c.get(n_tensors) || !c.get(n_kv)) {
        *why = "header runs past the end";
        return false;
    }
    // Version 1 used 32-bit counts; a byte-swapped version has its low half zero.
    if (version < 2 || version > GGUF_VERSION || (version & 0xFFFF) == 0) {
        *why = fmt("unsupported version %u", version);
        return false;
    }
    // Refuses a count before memory is reserved for it: with 1000 bytes left, at most 1000 / 24 =
    // 41 tensors pass.
    if (n_tensors < 0 || uint64_t(n_tensors) > c.left() / kMinTensorInfoBytes) {
        *why = fmt("tensor count %" PRId64 " does not fit the file", n_tensors);
        return false;
    }
    if (n_kv < 0 || uint64_t(n_kv) > c.left() / kMinKvBytes) {
        *why = fmt("key count %" PRId64 " does not fit the file", n_kv);
        return false;
    }
    GGUFHeader h;
    h.version = version;
    // Freed on every way out but success, an allocation that fails included.
    std::unique_ptr<gguf_context, void (*)(gguf_context*)> kv(gguf_init_empty(), gguf_free);
    h.kv = kv.get();
    bool ok =
        read_kvs(c, n_kv, h.kv, &h.alignment, string_values, why) && read_tensor_infos(c, n_tensors, &h.tensors, why);
    if (ok) {
        // Without tensors no padding is required, so the file may end right after the header.
        // Otherwise the start is rounded up: a header of 1000 bytes with alignment 32 puts the
        // data at 1024.
        if (n_tensors == 0) {
            h.data_offset = c.pos;
        } else if (!checked_pad(c.pos, h.alignment, &h.data_offset) || h.data_offset > size) {
            *why = "data section starts past the end";
            ok = false;
        }
    }
    // Tensors follow one another, each padded to the alignment, as ggml lays them out.
    size_t expect = 0;
    // expect is the padded end of the previous tensor: after 360 bytes at offset 0 with alignment
    // 32, the next offset must be 384. Overlaps and stray gaps are refused this way.
    for (size_t i = 0; ok && i < h.tensors.size(); ++i) {
        const GGUFTensor& t = h.tensors[i];
        size_t padded = 0;
        if (t.offset != expect) {
            *why = fmt("tensor '%s' has offset %" PRIu64 ", expected %zu", t.name.c_str(), t.offset, expect);
            ok = false;
        } else if (!checked_pad(t.nbytes, h.alignment, &padded) || __builtin_add_overflow(expect, padded, &expect)) {
            *why = "tensor '" + t.name + "' is too large";
            ok = false;
        }
    }
    if (!ok) return false;
    // Ownership of the context passes to the caller through out->kv. Releasing waits until no
    // check is left that could fail.
    kv.release();
    *out = std::move(h);
    return true;
}

bool gf_check_bounds(const std::vector<GGUFTensor>& tensors, size_t data_offset, size_t size, const char* path) {
    for (const GGUFTensor& t : tensors) {
        size_t start = 0, end = 0;
        // A sum that wraps would look small and pass, so it is pinned to SIZE_MAX, which exceeds a
        // real file size. end is exclusive, so a tensor may finish exactly at size.
        if (__builtin_add_overflow(data_offset, size_t(t.offset), &start)) start = SIZE_MAX;
        if (__builtin_add_overflow(start, t.nbytes, &end)) end = SIZE_MAX;
        if (end > size) {
            std::fprintf(stderr,
                         "[GGUF] FATAL: '%s' is truncated or corrupt.\n"
                         "       tensor '%s' needs bytes [%zu..%zu) but file is only %zu bytes.\n"
                         "       Re-download the file and verify its size or checksum.\n",
                         path, t.name.c_str(), start, end, size);
            return false;
        }
    }
    return true;
}
