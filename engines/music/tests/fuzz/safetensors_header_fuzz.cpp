// libFuzzer target: the safetensors header reader on arbitrary bytes. Besides
// memory errors it checks what an accepted header promises the merge: at most
// four positive extents whose product fits, every byte range inside the file,
// for the dtypes the reader sizes exactly the bytes the shape needs, and each
// name once. A refusal must say why and hand out nothing. The value skipper is
// run from every position of the header and must stay inside it.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "safetensors.h"

volatile uint8_t g_sink;

static uint64_t known_size(const std::string& d) {
    if (d == "F64" || d == "I64" || d == "U64") return 8;
    if (d == "F32" || d == "I32" || d == "U32") return 4;
    if (d == "F16" || d == "BF16" || d == "I16" || d == "U16") return 2;
    if (d == "I8" || d == "U8" || d == "BOOL" || d == "F8_E4M3" || d == "F8_E5M2") return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t start = 0;
    std::vector<STEntry> entries;
    std::string why;
    const STStatus st = st_read_header(data, size, &start, &entries, &why);
    if (size >= 8) {
        uint64_t hlen = 0;
        for (int i = 7; i >= 0; --i) hlen = (hlen << 8) | data[i];
        if (hlen <= size - 8) {
            const char* h = reinterpret_cast<const char*>(data + 8);
            for (uint64_t p = 0; p <= hlen; ++p)
                if (st_skip(h, p, hlen) > hlen) std::abort();
        }
    }
    if (st != STStatus::ok) {
        if (!entries.empty()) std::abort();
        if (st == STStatus::bad_header && why.empty()) std::abort();
        return 0;
    }
    if (start < 8 || start > size) std::abort();
    uint8_t sink = 0;
    std::set<std::string> names;
    for (const STEntry& e : entries) {
        if (!names.insert(e.name).second) std::abort();
        if (e.n_dims < 0 || e.n_dims > 4) std::abort();
        for (int i = 0; i < 4; ++i)
            if (i < e.n_dims ? e.shape[i] <= 0 : e.shape[i] != 0) std::abort();
        uint64_t n = 1;
        for (int i = 0; i < e.n_dims; ++i)
            if (__builtin_mul_overflow(n, uint64_t(e.shape[i]), &n)) std::abort();
        if (e.data_begin > e.data_end || e.data_end > size - start) std::abort();
        const uint64_t es = known_size(e.dtype);
        if (es && n * es != e.data_end - e.data_begin) std::abort();
        const uint8_t* p = data + start + e.data_begin;
        const uint64_t len = e.data_end - e.data_begin;
        for (uint64_t i = 0; i < len; i += 4096) sink ^= p[i];
        if (len) sink ^= p[len - 1];
    }
    g_sink = sink;
    return 0;
}
