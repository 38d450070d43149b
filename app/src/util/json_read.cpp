#include "util/json_read.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "json_text.h"
#include "util/text.h"

namespace larkostra::json_read {

void append_peaks(std::string &out, const std::vector<float> &peaks) {
    out.push_back('[');
    for (size_t i = 0; i < peaks.size(); ++i) {
        if (i) out.push_back(',');
        json_text::append_f32(out, std::isfinite(peaks[i]) ? peaks[i] : 0.0f);
    }
    out.push_back(']');
}

bool append_string(std::string &out, std::string_view s) {
    if (!text::valid_utf8(s)) return false;
    static const char *hex = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
    return true;
}

bool get_u64(const nlohmann::json &v, uint64_t &out) {
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
        return true;
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < 0) return false;
        out = uint64_t(i);
        return true;
    }
    return false;
}

bool get_string(const nlohmann::json &v, std::string &out) {
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string &>();
    return true;
}

bool get_bool(const nlohmann::json &v, bool &out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

bool get_f32(const nlohmann::json &v, float &out) {
    if (!v.is_number()) return false;
    out = float(v.get<double>());
    return true;
}

}  // namespace larkostra::json_read
