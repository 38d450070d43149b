/*
 * Builds GGUF files in memory: the setters and add_tensor calls collect key-values and tensors,
 * throwing on bad input, and header(), bytes() and write() serialise them on demand. The header
 * records tensor offsets that the data section must match, so both round each tensor up to the
 * same alignment. read() fills a writer from an existing file, and write_with_ggml() sends the
 * same contents through ggml's own writer. Separately, make_temp_dir hands out folders that are
 * removed at exit, and random_floats gives repeatable data.
 */
#include "gguf_writer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include "gguf_reader.h"

namespace fixture {
namespace {

// Rounds n up to a multiple of a, which must not be zero: with a = 32, 33 becomes 64, while 64 and
// 0 stay as they are.
size_t pad_to(size_t n, size_t a) {
    return (n + a - 1) / a * a;
}

// Zero marks a type without a fixed size, such as a string or an array; set_arr_raw relies on it
// to refuse those.
size_t elem_size(gguf_type t) {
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

// Growing byte buffer for the header. Numbers are copied in the host's byte order, which is the
// file's order on a little-endian machine.
struct Out {
    std::vector<uint8_t> b;
    void raw(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
    }
    void u32(uint32_t v) { raw(&v, 4); }
    void i32(int32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    void i64(int64_t v) { raw(&v, 8); }
    // A GGUF string is a 64-bit length followed by the bytes, with no terminator.
    void str(const std::string& s) {
        u64(s.size());
        raw(s.data(), s.size());
    }
    void pad(size_t a) { b.resize(pad_to(b.size(), a), 0); }
};

// A shape filled up to four extents with ones; n_dims leaves out the trailing ones, as the header
// does.
struct Tensor4 {
    std::vector<int64_t> ne;
    int n_dims;
};

// Validates a name, type and shape for both ways of adding a tensor, so that the serialising code
// can rely on them.
Tensor4 check_shape(const std::string& name, ggml_type type, const std::vector<int64_t>& ne_in) {
    if (name.empty()) throw std::invalid_argument("tensor name is empty");
    if (ne_in.empty() || ne_in.size() > GGML_MAX_DIMS)
        throw std::invalid_argument("tensor '" + name + "': 1 to 4 dimensions");
    // The range test comes first because the two ggml calls look the type up in a table. A zero
    // size marks a type number that is no longer in use.
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(type) == 0 || ggml_type_size(type) == 0)
        throw std::invalid_argument("tensor '" + name + "': unknown type");
    Tensor4 t{{1, 1, 1, 1}, 1};
    for (size_t i = 0; i < ne_in.size(); ++i) {
        if (ne_in[i] < 0) throw std::invalid_argument("tensor '" + name + "': negative extent");
        t.ne[i] = ne_in[i];
    }
    // Quantised rows consist of whole blocks: Q8_0 has 32 values per block, so a row of 48 is
    // refused.
    if (t.ne[0] % ggml_blck_size(type) != 0)
        throw std::invalid_argument("tensor '" + name + "': row length not a multiple of the block size");
    // Finds the last extent above 1: {2048, 1, 1} counts as 1 dimension, {64, 1, 3} as 3.
    for (int i = GGML_MAX_DIMS - 1; i >= 1; --i) {
        if (t.ne[i] > 1) {
            t.n_dims = i + 1;
            break;
        }
    }
    return t;
}

// Expects the four-entry shape from check_shape. For f32 and {64, 100, 1, 1} this is 256 bytes a
// row times 100 rows, 25600.
size_t tensor_nbytes(ggml_type type, const std::vector<int64_t>& ne) {
    return ggml_row_size(type, ne[0]) * size_t(ne[1] * ne[2] * ne[3]);
}

}  // namespace

// Keeps keys unique. Setting a key again drops the old entry and appends the new one, so the key
// moves to the end of the file's order.
void GGUFWriter::put(KV kv) {
    if (kv.key.empty()) throw std::invalid_argument("empty key");
    for (size_t i = 0; i < kvs_.size(); ++i) {
        if (kvs_[i].key == kv.key) {
            kvs_.erase(kvs_.begin() + long(i));
            break;
        }
    }
    kvs_.push_back(std::move(kv));
}

// `size` must be the size of `type`, since header() writes the raw bytes as they are.
void GGUFWriter::put_scalar(const std::string& key, gguf_type type, const void* v, size_t size) {
    KV kv{key, type, false, {}, {}};
    kv.raw.resize(size);
    std::memcpy(kv.raw.data(), v, size);
    put(std::move(kv));
}

void GGUFWriter::set_u8(const std::string& k, uint8_t v) {
    put_scalar(k, GGUF_TYPE_UINT8, &v, 1);
}
void GGUFWriter::set_i8(const std::string& k, int8_t v) {
    put_scalar(k, GGUF_TYPE_INT8, &v, 1);
}
void GGUFWriter::set_u16(const std::string& k, uint16_t v) {
    put_scalar(k, GGUF_TYPE_UINT16, &v, 2);
}
void GGUFWriter::set_i16(const std::string& k, int16_t v) {
    put_scalar(k, GGUF_TYPE_INT16, &v, 2);
}
void GGUFWriter::set_u32(const std::string& k, uint32_t v) {
    put_scalar(k, GGUF_TYPE_UINT32, &v, 4);
}
void GGUFWriter::set_i32(const std::string& k, int32_t v) {
    put_scalar(k, GGUF_TYPE_INT32, &v, 4);
}
void GGUFWriter::set_u64(const std::string& k, uint64_t v) {
    put_scalar(k, GGUF_TYPE_UINT64, &v, 8);
}
void GGUFWriter::set_i64(const std::string& k, int64_t v) {
    put_scalar(k, GGUF_TYPE_INT64, &v, 8);
}
void GGUFWriter::set_f32(const std::string& k, float v) {
    put_scalar(k, GGUF_TYPE_FLOAT32, &v, 4);
}
void GGUFWriter::set_f64(const std::string& k, double v) {
    put_scalar(k, GGUF_TYPE_FLOAT64, &v, 8);
}
void GGUFWriter::set_bool(const std::string& k, bool v) {
    const uint8_t b = v ? 1 : 0;
    put_scalar(k, GGUF_TYPE_BOOL, &b, 1);
}
// Strings live in strs and leave raw empty; a single string is a one-element list with is_array
// false.
void GGUFWriter::set_str(const std::string& k, const std::string& v) {
    put(KV{k, GGUF_TYPE_STRING, false, {}, {v}});
}
void GGUFWriter::set_arr_str(const std::string& k, const std::vector<std::string>& v) {
    put(KV{k, GGUF_TYPE_STRING, true, {}, v});
}
// `n` counts elements, not bytes. An empty array is allowed, and its data pointer is then not
// touched.
void GGUFWriter::set_arr_raw(const std::string& k, gguf_type type, const void* data, size_t n) {
    const size_t es = elem_size(type);
    if (es == 0) throw std::invalid_argument("set_arr_raw: not a fixed-size type");
    KV kv{k, type, true, {}, {}};
    kv.raw.resize(es * n);
    if (n) std::memcpy(kv.raw.data(), data, es * n);
    put(std::move(kv));
}
void GGUFWriter::set_arr_i32(const std::string& k, const std::vector<int32_t>& v) {
    set_arr_raw(k, GGUF_TYPE_INT32, v.data(), v.size());
}
void GGUFWriter::set_arr_u32(const std::string& k, const std::vector<uint32_t>& v) {
    set_arr_raw(k, GGUF_TYPE_UINT32, v.data(), v.size());
}
void GGUFWriter::set_arr_f32(const std::string& k, const std::vector<float>& v) {
    set_arr_raw(k, GGUF_TYPE_FLOAT32, v.data(), v.size());
}
void GGUFWriter::set_arr_u8(const std::string& k, const std::vector<uint8_t>& v) {
    set_arr_raw(k, GGUF_TYPE_UINT8, v.data(), v.size());
}

// Exactly one bit may be set: 64 & 63 is 0, but 48 & 47 is 32. The value goes both into the member
// used for padding and into the file's key; setting the key through set_u32 alone would leave the
// padding unchanged.
void GGUFWriter::set_alignment(uint32_t a) {
    if (a == 0 || (a & (a - 1)) != 0) throw std::invalid_argument("alignment must be a power of 2");
    alignment_ = a;
    set_u32(GGUF_KEY_GENERAL_ALIGNMENT, a);
}

// Converts the floats to the tensor's type at once, so the writer stores only final bytes. The
// number of values must equal the product of the extents, which is 0 if one of them is 0.
void GGUFWriter::add_tensor(const std::string& name, ggml_type type, std::vector<int64_t> ne,
                            const std::vector<float>& data) {
    const Tensor4 t = check_shape(name, type, ne);
    const int64_t n = t.ne[0] * t.ne[1] * t.ne[2] * t.ne[3];
    if (int64_t(data.size()) != n)
        throw std::invalid_argument("tensor '" + name + "': " + std::to_string(data.size()) + " values for " +
                                    std::to_string(n) + " elements");
    std::vector<uint8_t> bytes(tensor_nbytes(type, t.ne));
    switch (type) {
        case GGML_TYPE_F32:
            if (n) std::memcpy(bytes.data(), data.data(), bytes.size());
            break;
        case GGML_TYPE_F16:
            ggml_fp32_to_fp16_row(data.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), n);
            break;
        case GGML_TYPE_BF16:
            ggml_fp32_to_bf16_row_ref(data.data(), reinterpret_cast<ggml_bf16_t*>(bytes.data()), n);
            break;
        default: {
            // Types that need an importance matrix are refused because the quantiser below is
            // given none.
            if (!ggml_is_quantized(type) || ggml_quantize_requires_imatrix(type))
                throw std::invalid_argument("tensor '" + name + "': cannot convert floats to " + ggml_type_name(type));
            // A row length of zero would divide by zero, so it counts as no rows.
            const int64_t rows = t.ne[0] ? n / t.ne[0] : 0;
            if (rows) ggml_quantize_chunk(type, data.data(), bytes.data(), 0, rows, t.ne[0], nullptr);
            break;
        }
    }
    tensors_.push_back(Tensor{name, type, t.ne, t.n_dims, std::move(bytes)});
}

// Stores bytes already in the tensor's type; only their number is checked, not their content.
void GGUFWriter::add_tensor_bytes(const std::string& name, ggml_type type, std::vector<int64_t> ne,
                                  std::vector<uint8_t> bytes) {
    const Tensor4 t = check_shape(name, type, ne);
    const size_t want = tensor_nbytes(type, t.ne);
    if (bytes.size() != want)
        throw std::invalid_argument("tensor '" + name + "': " + std::to_string(bytes.size()) +
                                    " bytes for a tensor of " + std::to_string(want));
    tensors_.push_back(Tensor{name, type, t.ne, t.n_dims, std::move(bytes)});
}

// Replaces this writer's contents with those of a file. A file that cannot be opened or parsed
// leaves the writer as it was; one whose tensor data runs past the end leaves it with the
// key-values but no tensors.
bool GGUFWriter::read(const std::string& path, std::string* why) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> file;
    uint8_t chunk[1 << 16];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) file.insert(file.end(), chunk, chunk + n);
    std::fclose(f);
    GGUFHeader h;
    if (!gf_read_header(file.data(), file.size(), &h, why)) return false;
    *this = GGUFWriter{};
    // Set directly and not through set_alignment, which would add the key to a file that lacks it.
    // A key that is present arrives with the others in the loop below.
    alignment_ = uint32_t(h.alignment);
    for (int64_t i = 0; i < gguf_get_n_kv(h.kv); ++i) {
        const std::string key = gguf_get_key(h.kv, i);
        const gguf_type type = gguf_get_kv_type(h.kv, i);
        if (type == GGUF_TYPE_STRING) {
            set_str(key, gguf_get_val_str(h.kv, i));
        } else if (type == GGUF_TYPE_ARRAY) {
            const gguf_type et = gguf_get_arr_type(h.kv, i);
            const size_t n = gguf_get_arr_n(h.kv, i);
            if (et == GGUF_TYPE_STRING) {
                std::vector<std::string> strs(n);
                for (size_t j = 0; j < n; ++j) strs[j] = gguf_get_arr_str(h.kv, i, j);
                set_arr_str(key, strs);
            } else {
                set_arr_raw(key, et, gguf_get_arr_data(h.kv, i), n);
            }
        } else {
            // Only fixed-size scalars reach this branch, so elem_size gives the number of bytes to
            // copy.
            put_scalar(key, type, gguf_get_val_data(h.kv, i), elem_size(type));
        }
    }
    gguf_free(h.kv);
    // Must come before the loop below, which slices the file buffer by the offsets the header
    // claims.
    if (!gf_check_bounds(h.tensors, h.data_offset, file.size(), path.c_str())) {
        *why = "tensor data past the end of " + path;
        return false;
    }
    const uint8_t* data = file.data() + h.data_offset;
    for (const GGUFTensor& t : h.tensors) {
        // All four extents are passed on, and check_shape works out n_dims again.
        const std::vector<int64_t> ne(t.ne, t.ne + GGML_MAX_DIMS);
        add_tensor_bytes(t.name, t.type, ne, std::vector<uint8_t>(data + t.offset, data + t.offset + t.nbytes));
    }
    return true;
}

// Removes the first tensor of that name and keeps the others in order. Offsets are not stored, so
// those of later tensors adjust by themselves.
bool GGUFWriter::remove_tensor(const std::string& name) {
    for (size_t i = 0; i < tensors_.size(); ++i) {
        if (tensors_[i].name == name) {
            tensors_.erase(tensors_.begin() + long(i));
            return true;
        }
    }
    return false;
}

// Leaves both outputs untouched when the name is not found.
bool GGUFWriter::tensor_info(const std::string& name, ggml_type* type, std::vector<int64_t>* ne) const {
    for (const Tensor& t : tensors_) {
        if (t.name == name) {
            *type = t.type;
            *ne = t.ne;
            return true;
        }
    }
    return false;
}

// Counted from the start of the data section. With alignment 32 and tensors of 100 and 40 bytes,
// the offsets are 0 and 128, and an index past the end gives the padded total, 192.
size_t GGUFWriter::tensor_offset(size_t i) const {
    size_t off = 0;
    for (size_t j = 0; j < i && j < tensors_.size(); ++j) off += pad_to(tensors_[j].bytes.size(), alignment_);
    return off;
}

// Serialises the magic, version, counts, key-values and tensor records in that order, then pads,
// so the length of the result is where the data begins.
std::vector<uint8_t> GGUFWriter::header() const {
    Out o;
    o.raw("GGUF", 4);
    o.u32(GGUF_VERSION);
    o.i64(int64_t(tensors_.size()));
    o.i64(int64_t(kvs_.size()));
    for (const KV& kv : kvs_) {
        o.str(kv.key);
        // An array states its own type, then the element type and the element count; a scalar
        // states only its type.
        if (kv.is_array) {
            o.i32(GGUF_TYPE_ARRAY);
            o.i32(kv.type);
            o.u64(kv.type == GGUF_TYPE_STRING ? kv.strs.size() : kv.raw.size() / elem_size(kv.type));
        } else {
            o.i32(kv.type);
        }
        if (kv.type == GGUF_TYPE_STRING) {
            for (const std::string& s : kv.strs) o.str(s);
        } else {
            o.raw(kv.raw.data(), kv.raw.size());
        }
    }
    // Runs the same sum as tensor_offset, in the order in which bytes() appends the data.
    size_t off = 0;
    for (const Tensor& t : tensors_) {
        o.str(t.name);
        o.u32(uint32_t(t.n_dims));
        for (int d = 0; d < t.n_dims; ++d) o.i64(t.ne[size_t(d)]);
        o.i32(t.type);
        o.u64(off);
        off += pad_to(t.bytes.size(), alignment_);
    }
    o.pad(alignment_);
    return o.b;
}

size_t GGUFWriter::data_offset() const {
    return header().size();
}

std::vector<uint8_t> GGUFWriter::bytes() const {
    std::vector<uint8_t> b = header();
    for (const Tensor& t : tensors_) {
        b.insert(b.end(), t.bytes.begin(), t.bytes.end());
        b.resize(pad_to(b.size(), alignment_), 0);  // ggml pads after every tensor, the last too
    }
    return b;
}

bool GGUFWriter::write(const std::string& path) const {
    const std::vector<uint8_t> b = bytes();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // A short write still closes the file, and the close must succeed too, because it flushes what
    // is buffered.
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

bool GGUFWriter::write_with_ggml(const std::string& path) const {
    for (const Tensor& t : tensors_) {
        // The limit includes the terminator, so a name of exactly GGML_MAX_NAME characters would
        // already be cut short by ggml_set_name.
        if (t.name.size() >= GGML_MAX_NAME) {
            std::fprintf(stderr, "write_with_ggml: tensor name too long for ggml: %s\n", t.name.c_str());
            return false;
        }
    }
    if (alignment_ != GGUF_DEFAULT_ALIGNMENT) {
        std::fprintf(stderr, "write_with_ggml: ggml's writer ignores alignment %u\n", alignment_);
        return false;
    }
    gguf_context* g = gguf_init_empty();
    for (const KV& kv : kvs_) {
        const char* k = kv.key.c_str();
        if (kv.type == GGUF_TYPE_STRING) {
            if (kv.is_array) {
                // The pointers borrow from kv.strs, which stays unchanged during the call.
                std::vector<const char*> p;
                for (const std::string& s : kv.strs) p.push_back(s.c_str());
                gguf_set_arr_str(g, k, p.data(), p.size());
            } else {
                gguf_set_val_str(g, k, kv.strs[0].c_str());
            }
            continue;
        }
        if (kv.is_array) {
            gguf_set_arr_data(g, k, kv.type, kv.raw.data(), kv.raw.size() / elem_size(kv.type));
            continue;
        }
        const void* v = kv.raw.data();
        switch (kv.type) {
            case GGUF_TYPE_UINT8:
                gguf_set_val_u8(g, k, *static_cast<const uint8_t*>(v));
                break;
            case GGUF_TYPE_INT8:
                gguf_set_val_i8(g, k, *static_cast<const int8_t*>(v));
                break;
            case GGUF_TYPE_UINT16: {
                uint16_t x;
                // The bytes are copied into a typed variable instead of being read through a cast
                // pointer; the wider types below do the same.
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
            case GGUF_TYPE_BOOL:
                gguf_set_val_bool(g, k, *static_cast<const uint8_t*>(v) != 0);
                break;
            default:
                break;
        }
    }
    // No tensor data is allocated here, so the context needs room only for one header per tensor.
    ggml_init_params ip{tensors_.size() * ggml_tensor_overhead() + 1024, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    for (const Tensor& t : tensors_) {
        ggml_tensor* x = ggml_new_tensor(ctx, t.type, GGML_MAX_DIMS, t.ne.data());
        ggml_set_name(x, t.name.c_str());
        // Borrows the writer's own bytes, which have to stay in place until the file is written.
        // The cast only satisfies the field's type; writing the file reads them.
        x->data = const_cast<uint8_t*>(t.bytes.data());
        gguf_add_tensor(g, x);
    }
    // False asks for the whole file, tensor data included, and not just the metadata.
    const bool ok = gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    ggml_free(ctx);
    return ok;
}

namespace {

// Folders made by this process, removed with their contents when it exits.
// Only the process that made them removes them: a forked child (a death
// test) that exits must not take its parent's files away.
struct MadeDirs {
    std::mutex lock;
    std::vector<std::string> paths;
    // Set when the object is created, at the first make_temp_dir call.
    pid_t owner = getpid();
};

MadeDirs& made_dirs() {
    // Allocated once and not deleted, so it still exists when the exit handler runs, whatever
    // static objects have been destroyed by then.
    static MadeDirs* dirs = [] {
        auto* d = new MadeDirs;
        std::atexit([] {
            MadeDirs& m = made_dirs();
            // Tested before taking the lock: a child forked while another thread held it could
            // wait forever.
            if (getpid() != m.owner) return;
            std::lock_guard<std::mutex> hold(m.lock);
            // With an error code, remove_all reports failure without throwing, so one stubborn
            // folder does not stop the rest.
            std::error_code ec;
            for (const std::string& p : m.paths) std::filesystem::remove_all(p, ec);
        });
        return d;
    }();
    return *dirs;
}

}  // namespace

std::string make_temp_dir(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/larkostra-" + tag + "-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, terminated buffer.
    // An empty TMPDIR counts as unset.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    MadeDirs& m = made_dirs();
    std::lock_guard<std::mutex> hold(m.lock);
    m.paths.emplace_back(buf.data());
    return std::string(buf.data());
}

// The same seed gives the same values, and a shorter request gives the start of a longer one.
// Tests rely on this to regenerate what they wrote to a file.
std::vector<float> random_floats(size_t n, uint32_t seed, float scale) {
    // splitmix32-style mixing: cheap, portable and reproducible.
    std::vector<float> v(n);
    uint32_t s = seed * 0x9E3779B9u + 0x7F4A7C15u;
    for (size_t i = 0; i < n; ++i) {
        s += 0x9E3779B9u;
        uint32_t z = s;
        z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
        z = (z ^ (z >> 13)) * 0xC2B2AE35u;
        z ^= z >> 16;
        // The upper 24 bits fit a float exactly, and dividing by 2^24 keeps the result below 1.
        // For z = 0x80000000 this gives 8388608 / 16777216 = 0.5, which the next line maps to 0;
        // the final range is [-scale, scale).
        const float u = float(z >> 8) * (1.0f / 16777216.0f);  // [0, 1)
        v[i] = (2.0f * u - 1.0f) * scale;
    }
    return v;
}

}  // namespace fixture
