/*
 * Writes floats and strings as JSON text and reads JSON through nlohmann::json under stricter
 * rules. The writers append to the caller's string, so a record can be built piece by piece. The
 * reader watches parse events to catch repeated keys, and the getters then copy single fields out,
 * returning false and leaving the output unchanged on a mismatch.
 */
#include "util/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "util/text.h"

namespace json_text {

// Takes the shortest scientific form apart into sign, digits and exponent, then places the point
// itself. 1234.5 arrives as 1.2345e+03, giving digits "12345" and point 4, hence "1234.5".
void append_float(std::string &out, float v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, size_t(r.ptr - buf));
    if (!sci.empty() && sci[0] == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    // Value is 0.digits x 10^point.
    int len = int(digits.size());
    int point = exp + 1;
    // The sign is already written, so negative zero comes out as "-0.0".
    if (digits == "0") {
        out += "0.0";
    } else if (point >= len && point <= 13) {
        out += digits;
        // Whole numbers get their missing zeros back: 1500 has digits "15" and point 4, so two
        // zeros and ".0" follow.
        out.append(size_t(point - len), '0');
        out += ".0";
    } else if (point > 0 && point <= 13) {
        out += digits.substr(0, size_t(point));
        out.push_back('.');
        out += digits.substr(size_t(point));
    } else if (point > -6 && point <= 0) {
        out += "0.";
        // For 0.00015 the digits are "15" and point is -3, so three zeros go in front of them.
        out.append(size_t(-point), '0');
        out += digits;
    } else {
        // Very large and very small values keep an exponent, without a plus sign or leading zeros:
        // "1.5e20", "1e-7".
        out.push_back(digits[0]);
        if (len > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(point - 1);
    }
}

bool append_string(std::string &out, std::string_view s) {
    if (!text::valid_utf8(s)) return false;
    static const char *hex = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        // Made unsigned first; with a signed char, bytes of multi-byte characters would be
        // negative and pass for control characters below.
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

std::optional<nlohmann::json> parse_strict(std::string_view s) {
    // One key set per open object, innermost last, so {"a":{"a":1}} passes and {"a":1,"a":2} does
    // not. The check has to happen during parsing, since the finished object holds each key once.
    std::vector<std::set<std::string>> keys;
    bool repeated = false;
    auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json &parsed) {
        using E = nlohmann::json::parse_event_t;
        if (ev == E::object_start) {
            keys.emplace_back();
        } else if (ev == E::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (ev == E::key) {
            if (!keys.empty() && !keys.back().insert(parsed.get_ref<const std::string &>()).second)
                repeated = true;
        }
        return true;
    };
    // With exceptions switched off, a syntax error yields a discarded value, tested on the next
    // line.
    nlohmann::json v = nlohmann::json::parse(s.begin(), s.end(), cb, false);
    if (v.is_discarded() || repeated) return std::nullopt;
    return v;
}

bool get_u64(const nlohmann::json &v, uint64_t &out) {
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
        return true;
    }
    // The parser stores non-negative integers as unsigned; this branch accepts those a program
    // built from a signed integer.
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

}  // namespace json_text
