// libFuzzer target: the GGUF container reader on arbitrary bytes. Besides memory
// errors it checks that an accepted header is one ggml can work with: every key
// answers its getters, and every tensor description ggml builds has the size the
// reader computed.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    GGUFHeader h;
    std::string why;
    if (!gf_read_header(data, size, &h, &why)) {
        if (h.kv || why.empty()) std::abort();
        return 0;
    }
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
