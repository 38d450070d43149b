// The GGUF container reader behind gf_load, kept apart so that it can be driven
// on bytes in memory (tests, fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

// One tensor of a GGUF file.
struct GGUFTensor {
    std::string name;  // full name as stored in the file
    ggml_type type = GGML_TYPE_F32;
    int32_t n_dims = 0;  // as stored
    int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    uint64_t offset = 0;  // from the start of the data section
    size_t nbytes = 0;
    ggml_tensor* meta = nullptr;  // its description in GGUFModel::meta
};

// Number of values the tensor holds.
inline int64_t gf_tensor_elements(const GGUFTensor& t) {
    return t.ne[0] * t.ne[1] * t.ne[2] * t.ne[3];
}

struct GGUFHeader {
    uint32_t version = 0;
    size_t alignment = GGUF_DEFAULT_ALIGNMENT;
    size_t data_offset = 0;           // start of the tensor data section
    gguf_context* kv = nullptr;       // the key-value pairs, in file order
    std::vector<GGUFTensor> tensors;  // file order; `meta` left null
};

// Parses the header (everything before the tensor data) of a GGUF file held in
// `data`. Never reads outside [data, data + size). On failure `why` says what is
// wrong and `out` holds nothing; on success the caller owns out->kv. An
// allocation that fails is thrown on (std::bad_alloc, std::length_error) with
// nothing left held; gf_load turns it into a failure. Without
// `string_values` every string array keeps its length but holds empty strings
// (a vocabulary's hundreds of thousands of copies are most of a header's cost).
bool gf_read_header(const uint8_t* data, size_t size, GGUFHeader* out, std::string* why, bool string_values = true);

// Checks in file order that every tensor's bytes lie inside a file of `size` bytes;
// logs the truncation message naming `path` and the first tensor that does not fit.
bool gf_check_bounds(const std::vector<GGUFTensor>& tensors, size_t data_offset, size_t size, const char* path);
