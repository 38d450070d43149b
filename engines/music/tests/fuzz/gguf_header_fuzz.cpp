// libFuzzer target: the GGUF container reader on arbitrary bytes. Besides memory
// errors it checks that an accepted header is one ggml can work with (every key
// answers its getters, every tensor description ggml builds has the size the
// reader computed) and that the reader agrees with ggml's own: both accept or
// both refuse, and when both accept they see the same keys and tensors. The only
// differences allowed are the deliberate ones: long tensor names (accepted here),
// NUL bytes in keys, rows whose byte count wraps and shapes whose product of
// extents overflows beside an empty one (refused here: ggml's reader takes them
// but ggml_new_tensor asserts on them).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gguf_reader.h"

volatile uint8_t g_sink;

static void touch_kv(const gguf_context* g) {
    const int64_t n = gguf_get_n_kv(g);
    for (int64_t i = 0; i < n; ++i) {
        if (gguf_find_key(g, gguf_get_key(g, i)) != i) std::abort();
        const gguf_type t = gguf_get_kv_type(g, i);
        if (t == GGUF_TYPE_ARRAY) {
            const size_t m = gguf_get_arr_n(g, i);
            if (gguf_get_arr_type(g, i) == GGUF_TYPE_STRING) {
                for (size_t j = 0; j < m; ++j) (void)std::strlen(gguf_get_arr_str(g, i, j));
            } else {
                (void)gguf_get_arr_data(g, i);
            }
        } else if (t == GGUF_TYPE_STRING) {
            (void)std::strlen(gguf_get_val_str(g, i));
        } else {
            (void)gguf_get_val_data(g, i);
        }
    }
}

static void quiet(ggml_log_level, const char*, void*) {}

static void compare_with_ggml(const uint8_t* data, size_t size, const GGUFHeader* h, const std::string& why) {
    gguf_context* g = size ? gguf_init_from_buffer(data, size, {true, nullptr}) : nullptr;
    if (!h) {
        const bool deliberate = why.find("NUL") != std::string::npos || why.find("too large") != std::string::npos ||
                                why.find("too many elements") != std::string::npos;
        if (g && !deliberate) std::abort();
        gguf_free(g);
        return;
    }
    if (!g) {
        bool long_name = false;
        for (const GGUFTensor& t : h->tensors) long_name |= t.name.size() >= GGML_MAX_NAME;
        if (!long_name) std::abort();
        return;
    }
    if (gguf_get_n_kv(g) != gguf_get_n_kv(h->kv) || gguf_get_n_tensors(g) != int64_t(h->tensors.size()) ||
        gguf_get_data_offset(g) != h->data_offset || gguf_get_alignment(g) != h->alignment) {
        std::abort();
    }
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
        if (std::strcmp(gguf_get_key(g, i), gguf_get_key(h->kv, i)) != 0) std::abort();
        if (gguf_get_kv_type(g, i) != gguf_get_kv_type(h->kv, i)) std::abort();
    }
    for (size_t i = 0; i < h->tensors.size(); ++i) {
        const GGUFTensor& t = h->tensors[i];
        if (t.name != gguf_get_tensor_name(g, int64_t(i)) || t.offset != gguf_get_tensor_offset(g, int64_t(i)) ||
            t.type != gguf_get_tensor_type(g, int64_t(i)) || t.nbytes != gguf_get_tensor_size(g, int64_t(i)) ||
            std::memcmp(t.ne, gguf_get_tensor_ne(g, int64_t(i)), sizeof t.ne) != 0) {
            std::abort();
        }
    }
    gguf_free(g);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (ggml_log_set(quiet, nullptr), true);
    (void)init;
    GGUFHeader h;
    std::string why;
    if (!gf_read_header(data, size, &h, &why)) {
        if (h.kv || why.empty()) std::abort();
        compare_with_ggml(data, size, nullptr, why);
        return 0;
    }
    compare_with_ggml(data, size, &h, why);
    touch_kv(h.kv);
    if (h.data_offset > size) std::abort();
    ggml_init_params ip{(h.tensors.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    ggml_context* meta = ggml_init(ip);
    for (const GGUFTensor& t : h.tensors) {
        ggml_tensor* x = ggml_new_tensor(meta, t.type, GGML_MAX_DIMS, t.ne);
        if (ggml_nbytes(x) != t.nbytes) std::abort();
    }
    if (gf_check_bounds(h.tensors, h.data_offset, size, "fuzz")) {
        // Accepted: every tensor's bytes must be readable.
        uint8_t sink = 0;
        for (const GGUFTensor& t : h.tensors) {
            const uint8_t* p = data + h.data_offset + t.offset;
            for (size_t i = 0; i < t.nbytes; i += 4096) sink ^= p[i];
            if (t.nbytes) sink ^= p[t.nbytes - 1];
        }
        g_sink = sink;
    }
    ggml_free(meta);
    gguf_free(h.kv);
    return 0;
}
