// Strict reading of the stores' JSON records through yyjson, and the peak
// list the stores write, which must never fail to read back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <yyjson.h>

namespace larkostra::json_read {

// A peak list; a non-finite value, which JSON cannot spell, is written as 0.
void append_peaks(std::string &out, const std::vector<float> &peaks);

struct DocFree {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
using Doc = std::unique_ptr<yyjson_doc, DocFree>;

// One JSON value and nothing after it but white space, as RFC 8259 has it
// (valid UTF-8, no comments, no NaN), in which no object anywhere holds a
// key twice; null otherwise.
Doc parse_strict(std::string_view text);
// The same, parsing in place: `buffer` is changed and must outlive the document.
Doc parse_strict_in_place(std::string &buffer);

// Typed access; each fails on a wrong type. An integer must be written
// without sign, fraction or exponent and fit 64 bits.
bool get_u64(yyjson_val *v, uint64_t &out);
bool get_string(yyjson_val *v, std::string &out);
bool get_bool(yyjson_val *v, bool &out);
// Any number, narrowed to a float.
bool get_f32(yyjson_val *v, float &out);
bool get_f32_array(yyjson_val *v, std::vector<float> &out);

}  // namespace larkostra::json_read
