// Strict reading of the stores' JSON records through yyjson, and the peak
// list the stores write, which must never fail to read back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <yyjson.h>

namespace larkostra::json_read {

// A peak list; a non-finite value, which JSON cannot spell, is written as 0.
void append_peaks(std::string& out, const std::vector<float>& peaks);

struct DocFree {
  void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
};
using Doc = std::unique_ptr<yyjson_doc, DocFree>;

// One JSON value and nothing after it but white space, as RFC 8259 has it
// (valid UTF-8, no comments, no NaN); null otherwise. Repeated keys are not
// looked for here: read every object through read_fields, which refuses them
// while the object is read, or check a whole value with keys_unique.
Doc parse(std::string_view text);
// The same, with what is wrong and where in *error when it fails.
Doc parse(std::string_view text, std::string* error);
// The same, parsing in place: `buffer` is changed and must outlive the document.
Doc parse_in_place(std::string& buffer);

// No object anywhere in `v` holds a key twice.
bool keys_unique(yyjson_val* v);

namespace detail {
bool others_unique(std::vector<std::string_view>& names);
}

// Reads the object `obj` in one pass over its keys: `on_field(i, value)` for
// each key that is names[i] (it refuses the value by answering false); any
// other key is skipped. Refused as a whole: not an object, a key given twice,
// a repeated key anywhere inside a skipped value, or a missing key whose bit
// is in `required` (bit i for names[i]).
template <size_t N, class F>
bool read_fields(yyjson_val* obj, const std::array<std::string_view, N>& names, uint32_t required,
                 F&& on_field) {
  static_assert(N <= 32);
  if (!yyjson_is_obj(obj)) return false;
  uint32_t seen = 0;
  std::vector<std::string_view> others;
  yyjson_val *k, *v;
  size_t idx, max;
  yyjson_obj_foreach(obj, idx, max, k, v) {
    const std::string_view name(unsafe_yyjson_get_str(k), unsafe_yyjson_get_len(k));
    size_t i = 0;
    while (i < N && names[i] != name) ++i;
    if (i == N) {
      others.push_back(name);
      if (!keys_unique(v)) return false;
      continue;
    }
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    if (!on_field(i, v)) return false;
  }
  return (seen & required) == required && detail::others_unique(others);
}

// Typed access; each fails on a wrong type. An integer must be written
// without sign, fraction or exponent and fit 64 bits.
bool get_u64(yyjson_val* v, uint64_t& out);
bool get_string(yyjson_val* v, std::string& out);
bool get_bool(yyjson_val* v, bool& out);
// Any number, narrowed to a float.
bool get_f32(yyjson_val* v, float& out);
bool get_f32_array(yyjson_val* v, std::vector<float>& out);

}  // namespace larkostra::json_read
