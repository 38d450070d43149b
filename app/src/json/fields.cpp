#include "json/fields.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "json/write.h"

namespace larkostra::json_read {

namespace {

std::string_view key_text(yyjson_val* k) {
  return {unsafe_yyjson_get_str(k), unsafe_yyjson_get_len(k)};
}

// The direct keys of one object, each once.
bool object_keys_unique(yyjson_val* obj, std::vector<std::string_view>& scratch) {
  const size_t n = unsafe_yyjson_get_len(obj);
  yyjson_val *k, *val;
  size_t idx, max;
  if (n <= 16) {
    std::string_view keys[16];
    size_t i = 0;
    yyjson_obj_foreach(obj, idx, max, k, val) {
      std::string_view name = key_text(k);
      for (size_t j = 0; j < i; ++j)
        if (keys[j] == name) return false;
      keys[i++] = name;
    }
    return true;
  }
  scratch.clear();
  scratch.reserve(n);
  yyjson_obj_foreach(obj, idx, max, k, val) scratch.push_back(key_text(k));
  return detail::others_unique(scratch);
}

}  // namespace

bool keys_unique(yyjson_val* v) {
  // In the document's flat layout everything inside a value follows it, up
  // to where the value's next sibling begins: one pass over that stretch
  // meets every object inside, however deep, without recursion (a file of
  // nested brackets must not run the stack out).
  yyjson_val* const end = unsafe_yyjson_get_next(v);
  std::vector<std::string_view> scratch;
  for (yyjson_val* p = v; p < end; ++p)
    if (yyjson_is_obj(p) && !object_keys_unique(p, scratch)) return false;
  return true;
}

bool detail::others_unique(std::vector<std::string_view>& names) {
  if (names.size() < 2) return true;
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

void append_peaks(std::string& out, const std::vector<float>& peaks) {
  out.push_back('[');
  for (size_t i = 0; i < peaks.size(); ++i) {
    if (i) out.push_back(',');
    json_text::append_f32(out, std::isfinite(peaks[i]) ? peaks[i] : 0.0f);
  }
  out.push_back(']');
}

Doc parse(std::string_view text) {
  // Without YYJSON_READ_INSITU the input is only read.
  return Doc(yyjson_read_opts(const_cast<char*>(text.data()), text.size(), YYJSON_READ_NOFLAG,
                              nullptr, nullptr));
}

Doc parse(std::string_view text, std::string* error) {
  yyjson_read_err err;
  Doc doc(yyjson_read_opts(const_cast<char*>(text.data()), text.size(), YYJSON_READ_NOFLAG, nullptr,
                           &err));
  if (!doc && error) *error = std::string(err.msg) + " at offset " + std::to_string(err.pos);
  return doc;
}

Doc parse_in_place(std::string& buffer) {
  const size_t len = buffer.size();
  buffer.append(YYJSON_PADDING_SIZE, '\0');
  return Doc(yyjson_read_opts(buffer.data(), len, YYJSON_READ_INSITU, nullptr, nullptr));
}

bool get_u64(yyjson_val* v, uint64_t& out) {
  // Negative integers are "sint" and numbers with a fraction or exponent
  // "real" (so are integers too large for 64 bits).
  if (!yyjson_is_uint(v)) return false;
  out = unsafe_yyjson_get_uint(v);
  return true;
}

bool get_string(yyjson_val* v, std::string& out) {
  if (!yyjson_is_str(v)) return false;
  out.assign(unsafe_yyjson_get_str(v), unsafe_yyjson_get_len(v));
  return true;
}

bool get_bool(yyjson_val* v, bool& out) {
  if (!yyjson_is_bool(v)) return false;
  out = unsafe_yyjson_get_bool(v);
  return true;
}

bool get_f32(yyjson_val* v, float& out) {
  if (!yyjson_is_num(v)) return false;
  out = float(unsafe_yyjson_get_num(v));
  return true;
}

bool get_f32_array(yyjson_val* v, std::vector<float>& out) {
  if (!yyjson_is_arr(v)) return false;
  out.clear();
  out.reserve(unsafe_yyjson_get_len(v));
  yyjson_val* item;
  size_t idx, max;
  yyjson_arr_foreach(v, idx, max, item) {
    float f;
    if (!get_f32(item, f)) return false;
    out.push_back(f);
  }
  return true;
}

}  // namespace larkostra::json_read
