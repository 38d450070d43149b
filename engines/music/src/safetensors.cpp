/*
 * Opens a tensor file by mapping it read-only and turning its header into a list of entries. The
 * file holds an 8-byte little-endian length, a JSON header of that length and then the tensor
 * data. Scanner reads the JSON directly from the mapped bytes, and check_entry then holds each
 * entry against the file's size before st_read_header hands anything to its caller. The map and
 * the descriptor belong to the STFile from st_open until st_close, and pointers to tensor data are
 * good only in between.
 */
#include "safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Position after the string whose opening quote is at `pos`; backslashes skip
// the next character. `end` when it is not closed.
uint64_t after_string(const char* h, uint64_t pos, uint64_t end) {
    ++pos;
    while (pos < end && h[pos] != '"') pos += h[pos] == '\\' ? 2 : 1;
    // A backslash as the last byte moves pos one past end, so this tests for less than end and
    // returns end itself.
    return pos < end ? pos + 1 : end;
}

// Bytes per element of the dtypes the format defines with a whole-byte size.
uint64_t dtype_size(const std::string& d) {
    static const struct {
        const char* name;
        uint64_t size;
    } sizes[] = {{"F64", 8}, {"F32", 4}, {"F16", 2}, {"BF16", 2}, {"I64", 8},  {"I32", 4},     {"I16", 2},    {"I8", 1},
                 {"U64", 8}, {"U32", 4}, {"U16", 2}, {"U8", 1},   {"BOOL", 1}, {"F8_E4M3", 1}, {"F8_E5M2", 1}};
    for (const auto& s : sizes)
        if (d == s.name) return s.size;
    // Zero means an unlisted dtype, for which check_entry skips the comparison of byte counts.
    return 0;
}

std::string quoted(const std::string& s) {
    constexpr size_t kMax = 120;  // names go into log lines
    return "'" + (s.size() > kMax ? s.substr(0, kMax) + "..." : s) + "'";
}

// Reads the header text, which has no terminating zero, so each access first compares pos with
// end. On success a method leaves pos just after what it read; on failure the scan is abandoned
// and pos has no further meaning.
struct Scanner {
    const char* h;
    uint64_t end;
    uint64_t pos = 0;
    std::string why;

    // Keeps the first reason, the one closest to the fault, when callers further up fail as well.
    // The constant false lets a method report and return in one statement.
    bool fail(std::string w) {
        if (why.empty()) why = std::move(w);
        return false;
    }
    void ws() {
        while (pos < end && is_ws(h[pos])) ++pos;
    }
    bool at(char c) const { return pos < end && h[pos] == c; }
    // Takes the raw bytes between the quotes: a backslash escape is stepped over, not decoded, so
    // names and keys are compared as they are spelled in the file.
    bool str(std::string* out, const char* what) {
        if (!at('"')) return fail(std::string(what) + " is not a string");
        uint64_t p = pos + 1;
        while (p < end && h[p] != '"') p += h[p] == '\\' ? 2 : 1;
        // As p can land on end + 1 after a trailing backslash, the test is for at least end, not
        // for equality.
        if (p >= end) return fail(std::string(what) + " is not closed");
        out->assign(h + pos + 1, p - pos - 1);
        pos = p + 1;
        return true;
    }
    // Leaves pos on the first character of the value, which the callers test without skipping
    // space again.
    bool colon(const std::string& key) {
        ws();
        if (!at(':')) return fail("no ':' after the key " + quoted(key));
        ++pos;
        ws();
        return true;
    }
    // Needs at least one digit and writes *v only on success. The checked arithmetic accepts
    // 18446744073709551615 and refuses the next number up instead of wrapping to 0.
    bool digits(uint64_t* v) {
        if (!(pos < end && h[pos] >= '0' && h[pos] <= '9')) return false;
        uint64_t x = 0;
        while (pos < end && h[pos] >= '0' && h[pos] <= '9') {
            if (__builtin_mul_overflow(x, 10u, &x) || __builtin_add_overflow(x, uint64_t(h[pos] - '0'), &x))
                return false;
            ++pos;
        }
        *v = x;
        return true;
    }
    bool signed_int(int64_t* v) {
        const bool neg = at('-');
        if (neg) ++pos;
        uint64_t m = 0;
        // Holding the magnitude to INT64_MAX means the negation below cannot overflow; the most
        // negative 64-bit value is refused with it.
        if (!digits(&m) || m > uint64_t(INT64_MAX)) return false;
        *v = neg ? -int64_t(m) : int64_t(m);
        return true;
    }

    // Negative extents are read here and refused later by check_entry. An empty array leaves
    // n_dims at 0, a scalar, which counts as one element.
    bool shape(STEntry* e) {
        const std::string what = "the shape of " + quoted(e->name);
        if (!at('[')) return fail(what + " is not an array");
        ++pos;
        for (;;) {
            ws();
            if (pos >= end) return fail(what + " is not closed");
            if (at(']')) {
                ++pos;
                return true;
            }
            if (at(',')) {
                ++pos;
                continue;
            }
            int64_t v = 0;
            // A fraction ends up here too: 2.5 first yields 2, and the next round finds '.' where
            // a digit should be.
            if (!signed_int(&v)) return fail(what + " holds something other than integers");
            // Tested before the store, so the index used below stays between 0 and 3.
            if (e->n_dims == 4) return fail(what + " has more than four dimensions");
            e->shape[e->n_dims++] = v;
        }
    }

    // Accepts exactly two unsigned numbers with a comma between them. Whether they are in order
    // and inside the file is left to check_entry.
    bool offsets(STEntry* e) {
        const std::string what = "the data_offsets of " + quoted(e->name);
        uint64_t v[2] = {0, 0};
        if (!at('[')) return fail(what + " are not an array");
        ++pos;
        for (int i = 0; i < 2; ++i) {
            ws();
            if (i == 1) {
                if (!at(',')) return fail(what + " are not two numbers");
                ++pos;
                ws();
            }
            if (!digits(&v[i])) return fail(what + " are not two unsigned integers");
        }
        ws();
        if (!at(']')) return fail(what + " are not two numbers");
        ++pos;
        e->data_begin = v[0];
        e->data_end = v[1];
        return true;
    }

    // The tensor entry whose '{' is at pos.
    bool entry(std::vector<STEntry>* out, const std::string& name) {
        // Filled locally and appended only at the end, so a failed entry never reaches the list.
        STEntry e;
        e.name = name;
        bool has_dtype = false, has_shape = false, has_offsets = false;
        // A repeated key would leave the entry half one value, half the other
        // (a second, shorter shape kept the first one's extents).
        std::set<std::string> keys;
        ++pos;
        for (;;) {
            ws();
            if (pos >= end) return fail("the entry " + quoted(name) + " is not closed");
            if (at('}')) {
                ++pos;
                break;
            }
            if (at(',')) {
                ++pos;
                continue;
            }
            std::string key;
            if (!str(&key, "a key") || !colon(key)) return false;
            if (!keys.insert(key).second)
                return fail("the key " + quoted(key) + " appears twice in the entry " + quoted(name));
            if (key == "dtype") {
                // The temporary string behind c_str() lives until the whole call has finished, so
                // str can still use it in its message.
                if (!str(&e.dtype, ("the dtype of " + quoted(name)).c_str())) return false;
                has_dtype = true;
            } else if (key == "shape") {
                if (!shape(&e)) return false;
                has_shape = true;
            } else if (key == "data_offsets") {
                if (!offsets(&e)) return false;
                has_offsets = true;
            } else {
                // Other keys are allowed and their values passed over, whatever their kind.
                pos = st_skip(h, pos, end);
            }
        }
        // Names the first item missing, in the order dtype, shape, data_offsets.
        if (!has_dtype || !has_shape || !has_offsets)
            return fail("the entry " + quoted(name) + " lacks " +
                        (!has_dtype   ? "a dtype"
                         : !has_shape ? "a shape"
                                      : "data_offsets"));
        out->push_back(std::move(e));
        return true;
    }
};

// Extents, element count and byte range of one entry against a file of `size`
// bytes whose data begin at `data_start`.
bool check_entry(const STEntry& e, uint64_t data_start, uint64_t size, std::string* why) {
    // Starting at 1 gives a shape without dimensions its single element.
    uint64_t n = 1;
    for (int i = 0; i < e.n_dims; ++i) {
        if (e.shape[i] <= 0) {
            *why = "the shape of " + quoted(e.name) + " has a zero or negative extent";
            return false;
        }
        // Besides refusing a wrapped product, this keeps the count within the signed 64-bit range.
        if (__builtin_mul_overflow(n, uint64_t(e.shape[i]), &n) || n > uint64_t(INT64_MAX)) {
            *why = "the element count of " + quoted(e.name) + " overflows";
            return false;
        }
    }
    if (e.data_begin > e.data_end) {
        *why = "the byte range of " + quoted(e.name) + " ends before it begins";
        return false;
    }
    // The offsets count from data_start, so the limit is the length of the data part. The
    // subtraction cannot wrap, because the header was already found to fit in the file.
    if (e.data_end > size - data_start) {
        *why = "the bytes of " + quoted(e.name) + " lie outside the file";
        return false;
    }
    const uint64_t es = dtype_size(e.dtype);
    if (es) {
        uint64_t need = 0;
        if (__builtin_mul_overflow(n, es, &need)) {
            *why = "the byte count of " + quoted(e.name) + " overflows";
            return false;
        }
        // An F32 tensor of shape [2, 3] needs 6 * 4 = 24 bytes, so offsets 0 and 24 pass while 0
        // and 20 are refused.
        if (need != e.data_end - e.data_begin) {
            char buf[96];
            std::snprintf(buf, sizeof buf, " holds %" PRIu64 " bytes, its dtype and shape need %" PRIu64,
                          e.data_end - e.data_begin, need);
            *why = quoted(e.name) + buf;
            return false;
        }
    }
    return true;
}

}  // namespace

// Steps over one JSON value of any kind without checking its inside, and returns end when a
// string, object or array is not closed.
uint64_t st_skip(const char* h, uint64_t pos, uint64_t end) {
    while (pos < end && is_ws(h[pos])) ++pos;
    if (pos >= end) return end;
    const char open = h[pos];
    if (open == '"') return after_string(h, pos, end);
    if (open == '{' || open == '[') {
        const char close = open == '{' ? '}' : ']';
        // Counts only the kind of bracket that opened the value. The first character raises the
        // depth to 1, so a closing bracket never meets a depth of 0.
        uint64_t depth = 0;
        while (pos < end) {
            const char c = h[pos];
            // Strings are passed over whole, so a bracket inside one, as in {"a":"}"}, does not
            // end the value.
            if (c == '"') {
                pos = after_string(h, pos, end);
                continue;
            }
            if (c == open) {
                ++depth;
            } else if (c == close && --depth == 0) {
                return pos + 1;
            }
            ++pos;
        }
        return end;
    }
    while (pos < end && h[pos] != ',' && h[pos] != ']' && h[pos] != '}') ++pos;
    // Numbers, true, false and null end before the delimiter, which stays for the caller to read.
    return pos;
}

// *data_start and *entries are written only when the result is ok, and *why only for bad_header.
STStatus st_read_header(const uint8_t* data, uint64_t size, uint64_t* data_start, std::vector<STEntry>* entries,
                        std::string* why) {
    if (size < 8) return STStatus::too_small;
    uint64_t hlen = 0;
    // Takes the bytes from the highest down, which reads the little-endian length the same way on
    // any host: a first byte of 16 followed by seven zeros gives 16.
    for (int i = 7; i >= 0; --i) hlen = (hlen << 8) | data[i];
    // Written as a subtraction because 8 + hlen could wrap for a huge length, while size - 8
    // cannot after the test above.
    if (hlen > size - 8) return STStatus::header_overflow;

    // Positions in the scanner count from the start of the JSON, 8 bytes into the file.
    Scanner s{reinterpret_cast<const char*>(data + 8), hlen, 0, {}};
    std::vector<STEntry> out;
    std::set<std::string> keys;  // a name given twice leaves open which tensor it means
    bool ok = true;
    s.ws();
    if (!s.at('{')) {
        ok = s.fail("the header is not a JSON object");
    } else {
        ++s.pos;
        for (;;) {
            s.ws();
            if (s.pos >= s.end) {
                ok = s.fail("the header ends before its closing '}'");
                break;
            }
            // Nothing after the closing brace is read, so spaces that pad the header do no harm.
            if (s.at('}')) break;
            if (s.at(',')) {
                ++s.pos;
                continue;
            }
            std::string key;
            if (!s.str(&key, "a key") || !s.colon(key)) {
                ok = false;
                break;
            }
            if (!keys.insert(key).second) {
                ok = s.fail("the key " + quoted(key) + " appears twice in the header");
                break;
            }
            // Free-form notes rather than a tensor, so the value is skipped and makes no entry.
            if (key == "__metadata__") {
                s.pos = st_skip(s.h, s.pos, s.end);
            } else if (s.at('{')) {
                if (!s.entry(&out, key)) {
                    ok = false;
                    break;
                }
            } else {
                ok = s.fail("the value of " + quoted(key) + " is not an object");
                break;
            }
        }
    }
    if (ok) {
        // All entries must pass; a single bad one refuses the whole file.
        for (const STEntry& e : out) {
            if (!check_entry(e, 8 + hlen, size, &s.why)) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        *why = s.why;
        return STStatus::bad_header;
    }
    *data_start = 8 + hlen;
    *entries = std::move(out);
    return STStatus::ok;
}

// Overwrites *f without closing it, so the caller must first close a file it still holds. On
// failure everything taken here is released again.
bool st_open(STFile* f, const char* path) {
    *f = STFile{};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "[Safetensors] Cannot open %s\n", path);
        return false;
    }
    struct stat st {};
    void* map = MAP_FAILED;
    // mmap refuses a length of zero, so an empty file is reported as a failed map. One of 1 to 7
    // bytes does map and is then reported as too small.
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        std::fprintf(stderr, "[Safetensors] Mmap failed %s\n", path);
        return false;
    }
    // From here on the STFile owns the map and the descriptor, so a refusal below can leave the
    // cleanup to st_close.
    f->data = static_cast<const uint8_t*>(map);
    f->size = uint64_t(st.st_size);
    f->fd = fd;
    std::string why;
    switch (st_read_header(f->data, f->size, &f->data_start, &f->entries, &why)) {
        case STStatus::ok:
            std::fprintf(stderr, "[Safetensors] %s: %zu tensors\n", path, f->entries.size());
            return true;
        case STStatus::too_small:
            std::fprintf(stderr, "[Safetensors] File too small %s\n", path);
            break;
        case STStatus::header_overflow:
            std::fprintf(stderr, "[Safetensors] Header overflows file %s\n", path);
            break;
        case STStatus::bad_header:
            std::fprintf(stderr, "[Safetensors] ERROR: %s: %s\n", path, why.c_str());
            std::fprintf(stderr, "[Safetensors] Failed to parse header %s\n", path);
            break;
    }
    // Reached by the three refusals only, since the ok case returns inside the switch.
    st_close(f);
    return false;
}

// Pointers obtained from st_entry_data dangle after this, and the entries go with the reset below.
void st_close(STFile* f) {
    if (f->data) ::munmap(const_cast<uint8_t*>(f->data), size_t(f->size));
    if (f->fd >= 0) ::close(f->fd);
    *f = STFile{};
}

// The entry must come from this same file, whose bounds it was checked against. With data_start at
// 128 and data_begin at 64 the tensor begins at byte 192.
const uint8_t* st_entry_data(const STFile& f, const STEntry& e) {
    return f.data + f.data_start + e.data_begin;
}

// Extents of an accepted entry are at least 1, so a result of 0 always means that the dimension
// does not exist.
int64_t st_extent(const STEntry& e, int i) {
    return i >= 0 && i < e.n_dims && i < 4 ? e.shape[i] : 0;
}
