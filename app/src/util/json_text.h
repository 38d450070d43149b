// Compact JSON text pieces the stores write by hand (shortest 32-bit floats,
// checked strings) and a strict reader that refuses repeated keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json_text {

// The shortest decimal that reads back as the same float; integral values
// keep a ".0". The value must be finite.
void append_float(std::string &out, float v);
// A quoted, escaped JSON string; false (nothing appended) when `s` is not UTF-8.
bool append_string(std::string &out, std::string_view s);

// The whole text as one JSON value: no trailing data, no repeated key in any object.
std::optional<nlohmann::json> parse_strict(std::string_view s);

// Typed field access for strict record reading; each fails on a wrong type.
bool get_u64(const nlohmann::json &v, uint64_t &out);
bool get_string(const nlohmann::json &v, std::string &out);
bool get_bool(const nlohmann::json &v, bool &out);
bool get_f32(const nlohmann::json &v, float &out);

}  // namespace json_text
