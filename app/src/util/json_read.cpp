/*
 * Parses JSON text with yyjson, looks for repeated keys, and copies typed values out of the tree.
 * The two parse functions do not look for repeated keys; keys_unique does that in its own
 * recursive walk over a parsed value. The getters return false on a wrong type, and the scalar
 * ones then leave their output as it was. The peak list is the one thing written here.
 */
#include "util/json_read.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "json_text.h"

namespace larkostra::json_read {

namespace {

std::string_view key_text(yyjson_val *k) { return {unsafe_yyjson_get_str(k), unsafe_yyjson_get_len(k)}; }

// A container's children take one slot each (a key and its value two) unless
// one of them is a container itself; then there is nothing below to check.
bool has_nested_containers(yyjson_val *v, size_t slots_per_child) {
    // The next-sibling pointer lies behind the whole subtree, so the difference counts every slot
    // below `v`. [1,2] has 2 slots for 2 children; [1,[2]] has 3, so it must be walked. An empty
    // child container takes a single slot and goes unnoticed, which is harmless because it holds
    // no keys.
    size_t slots = size_t(unsafe_yyjson_get_next(v) - v) - 1;
    return slots != unsafe_yyjson_get_len(v) * slots_per_child;
}

}  // namespace

bool keys_unique(yyjson_val *v) {
    if (yyjson_is_arr(v)) {
        if (!has_nested_containers(v, 1)) return true;
        yyjson_val *item;
        yyjson_arr_iter it = yyjson_arr_iter_with(v);
        while ((item = yyjson_arr_iter_next(&it)))
            if (!keys_unique(item)) return false;
        return true;
    }
    if (!yyjson_is_obj(v)) return true;
    const size_t n = unsafe_yyjson_get_len(v);
    // Keys and values alternate in the document's flat layout.
    if (n <= 16) {
        // Up to 16 keys are compared pairwise, at most 120 comparisons, without touching the heap.
        // The views point at the document's decoded strings, so a key spelled with an escape
        // equals the same key spelled plainly.
        std::string_view keys[16];
        size_t i = 0;
        yyjson_val *k, *val;
        size_t idx, max;
        yyjson_obj_foreach(v, idx, max, k, val) {
            std::string_view name = key_text(k);
            for (size_t j = 0; j < i; ++j)
                if (keys[j] == name) return false;
            keys[i++] = name;
        }
    } else {
        std::vector<std::string_view> keys;
        keys.reserve(n);
        yyjson_val *k, *val;
        size_t idx, max;
        yyjson_obj_foreach(v, idx, max, k, val) keys.push_back(key_text(k));
        // Sorting brings equal keys together, so one pass over neighbours finds any repeat.
        std::sort(keys.begin(), keys.end());
        if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
    }
    if (!has_nested_containers(v, 2)) return true;
    yyjson_val *k, *val;
    size_t idx, max;
    yyjson_obj_foreach(v, idx, max, k, val) {
        if (!keys_unique(val)) return false;
    }
    return true;
}

// Sorts the caller's list in place, so its order is lost.
bool detail::others_unique(std::vector<std::string_view> &names) {
    if (names.size() < 2) return true;
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

void append_peaks(std::string &out, const std::vector<float> &peaks) {
    out.push_back('[');
    for (size_t i = 0; i < peaks.size(); ++i) {
        if (i) out.push_back(',');
        json_text::append_f32(out, std::isfinite(peaks[i]) ? peaks[i] : 0.0f);
    }
    out.push_back(']');
}

Doc parse(std::string_view text) {
    // Without YYJSON_READ_INSITU the input is only read.
    return Doc(yyjson_read_opts(const_cast<char *>(text.data()), text.size(), YYJSON_READ_NOFLAG,
                                nullptr, nullptr));
}

Doc parse_in_place(std::string &buffer) {
    // The length is taken before the padding is added: yyjson needs the extra zero bytes behind
    // the text for in-place parsing, but they are not part of the JSON.
    const size_t len = buffer.size();
    buffer.append(YYJSON_PADDING_SIZE, '\0');
    return Doc(yyjson_read_opts(buffer.data(), len, YYJSON_READ_INSITU, nullptr, nullptr));
}

bool get_u64(yyjson_val *v, uint64_t &out) {
    // Negative integers are "sint" and numbers with a fraction or exponent
    // "real" (so are integers too large for 64 bits).
    if (!yyjson_is_uint(v)) return false;
    out = unsafe_yyjson_get_uint(v);
    return true;
}

bool get_string(yyjson_val *v, std::string &out) {
    if (!yyjson_is_str(v)) return false;
    // Copying by length keeps a NUL that was escaped inside the string.
    out.assign(unsafe_yyjson_get_str(v), unsafe_yyjson_get_len(v));
    return true;
}

bool get_bool(yyjson_val *v, bool &out) {
    if (!yyjson_is_bool(v)) return false;
    out = unsafe_yyjson_get_bool(v);
    return true;
}

bool get_f32(yyjson_val *v, float &out) {
    if (!yyjson_is_num(v)) return false;
    out = float(unsafe_yyjson_get_num(v));
    return true;
}

// On failure `out` keeps what was read before the bad item: [1,"x"] returns false and leaves one
// element.
bool get_f32_array(yyjson_val *v, std::vector<float> &out) {
    if (!yyjson_is_arr(v)) return false;
    out.clear();
    out.reserve(unsafe_yyjson_get_len(v));
    yyjson_val *item;
    size_t idx, max;
    yyjson_arr_foreach(v, idx, max, item) {
        float f;
        if (!get_f32(item, f)) return false;
        out.push_back(f);
    }
    return true;
}

}  // namespace larkostra::json_read
