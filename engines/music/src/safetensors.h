// The safetensors container of adapter files: an 8-byte little-endian header
// length, a JSON header naming each tensor's dtype, shape and byte range, then
// the tensor data. The header is read with a small scanner, not a JSON parser;
// the reader on bytes is kept apart from the file mapping so that it can be
// driven on memory (tests, fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One tensor of the header.
struct STEntry {
    std::string name;  // the header key, escapes left as written
    std::string dtype;
    int64_t shape[4] = {0, 0, 0, 0};  // entries beyond n_dims are 0
    int32_t n_dims = 0;
    uint64_t data_begin = 0, data_end = 0;  // relative to STFile::data_start
};

// One opened adapter file, mapped read-only for as long as it is open.
struct STFile {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t data_start = 0;       // 8 + header length
    std::vector<STEntry> entries;  // header order
    int32_t fd = -1;
};

enum class STStatus { ok, too_small, header_overflow, bad_header };

// Reads the header of a file held in [data, data + size). Besides the syntax it
// refuses a shape with a zero or negative extent or more than four of them, an
// element count or byte count that overflows, a byte range that is reversed or
// reaches past the file, a range whose length is not what a known dtype and
// the shape need, and a key given twice (in the header or in one entry). Never reads outside the bytes given. On
// bad_header `why` says what is wrong. `entries` is filled only on success.
STStatus st_read_header(const uint8_t* data, uint64_t size, uint64_t* data_start, std::vector<STEntry>* entries,
                        std::string* why);

// Opens and maps `path` and reads its header, with a "[Safetensors]" line on
// failure (the file is then closed) and on success.
bool st_open(STFile* f, const char* path);
// Unmaps and closes; safe on a closed record.
void st_close(STFile* f);

// Start of an entry's bytes.
const uint8_t* st_entry_data(const STFile& f, const STEntry& e);

// Extent `i` of an entry (rows first), 0 beyond the dimensions it has: a
// scalar or a vector read as a matrix has no columns rather than stale ones.
int64_t st_extent(const STEntry& e, int i);

// The position after the JSON value that starts at `pos` (after whitespace):
// a string, an object or array (nesting of its own bracket kind counted,
// strings skipped), or anything else up to the next ',', ']' or '}'. Never
// beyond `end`.
uint64_t st_skip(const char* h, uint64_t pos, uint64_t end);
