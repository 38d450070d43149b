// Builds small GGUF files at test time, so no binary fixture is ever committed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace fixture {

class GGUFWriter {
public:
    // Metadata. Setting a key again replaces it and moves it to the back, as ggml does.
    void set_u8(const std::string& key, uint8_t v);
    void set_i8(const std::string& key, int8_t v);
    void set_u16(const std::string& key, uint16_t v);
    void set_i16(const std::string& key, int16_t v);
    void set_u32(const std::string& key, uint32_t v);
    void set_i32(const std::string& key, int32_t v);
    void set_u64(const std::string& key, uint64_t v);
    void set_i64(const std::string& key, int64_t v);
    void set_f32(const std::string& key, float v);
    void set_f64(const std::string& key, double v);
    void set_bool(const std::string& key, bool v);
    void set_str(const std::string& key, const std::string& v);
    void set_arr_str(const std::string& key, const std::vector<std::string>& v);
    void set_arr_i32(const std::string& key, const std::vector<int32_t>& v);
    void set_arr_u32(const std::string& key, const std::vector<uint32_t>& v);
    void set_arr_f32(const std::string& key, const std::vector<float>& v);
    void set_arr_u8(const std::string& key, const std::vector<uint8_t>& v);
    // Any other array of fixed-size elements; n elements of gguf_type_size(type) bytes.
    void set_arr_raw(const std::string& key, gguf_type type, const void* data, size_t n);

    // ne in ggml order (ne[0] innermost). Float data are converted to `type`:
    // F32, F16, BF16, or any quantized type ggml_quantize_chunk makes without an
    // importance matrix (Q8_0, Q4_K, Q6_K, ...). Throws std::invalid_argument on
    // a bad shape, a data count that does not match, or an unsupported type.
    void add_tensor(const std::string& name, ggml_type type, std::vector<int64_t> ne, const std::vector<float>& data);
    // Raw bytes already in `type`'s layout; their count must be ggml's size for the shape.
    void add_tensor_bytes(const std::string& name, ggml_type type, std::vector<int64_t> ne, std::vector<uint8_t> bytes);

    // Every key and tensor of an existing file, read with the engine's own
    // reader, so that a test can write it again with a change; replaces what
    // the writer held. False (with the reason in `why`) when the file cannot
    // be read.
    bool read(const std::string& path, std::string* why);
    // Leaves a tensor out; false when there is none of that name.
    bool remove_tensor(const std::string& name);
    // A tensor's type and extents (four, ggml order); false when there is none.
    bool tensor_info(const std::string& name, ggml_type* type, std::vector<int64_t>* ne) const;

    // Alignment of the data section and of every tensor; also writes "general.alignment".
    void set_alignment(uint32_t a);
    uint32_t alignment() const { return alignment_; }

    // The whole file as bytes (own encoder: any name length, the layout ggml writes).
    std::vector<uint8_t> bytes() const;
    // Offset of the data section within bytes().
    size_t data_offset() const;
    // Offset of tensor i's data relative to the data section.
    size_t tensor_offset(size_t i) const;

    bool write(const std::string& path) const;
    // Through ggml's own gguf writer; refuses (false) names of GGML_MAX_NAME bytes or
    // more, and a non-default alignment: ggml's writer pads by its default whatever
    // "general.alignment" says, so its file would contradict its own header.
    bool write_with_ggml(const std::string& path) const;

private:
    struct KV {
        std::string key;
        gguf_type type;  // element type
        bool is_array;
        std::vector<uint8_t> raw;       // fixed-size values
        std::vector<std::string> strs;  // string values
    };
    struct Tensor {
        std::string name;
        ggml_type type;
        std::vector<int64_t> ne;  // always 4 entries
        int n_dims;               // as ggml counts them (trailing 1s dropped)
        std::vector<uint8_t> bytes;
    };
    void put(KV kv);
    void put_scalar(const std::string& key, gguf_type type, const void* v, size_t size);
    std::vector<uint8_t> header() const;

    std::vector<KV> kvs_;
    std::vector<Tensor> tensors_;
    uint32_t alignment_ = GGUF_DEFAULT_ALIGNMENT;
};

// A fresh folder under $TMPDIR (or /tmp); the name carries the tag. It is
// removed with its contents when the process that made it exits.
std::string make_temp_dir(const std::string& tag);

// Deterministic values in [-scale, scale), the same on every platform.
std::vector<float> random_floats(size_t n, uint32_t seed, float scale = 1.0f);

}  // namespace fixture
