#pragma once
// The application's JSON writer: compact text, records written by hand in their
// key order with floats in their shortest exact form, and whole trees.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace larkostra::json_text {

// A 32-bit float in the shortest form that reads back as the same float, always
// with a fraction or exponent ("1.0", "0.25", "1e-7"); null when not finite.
std::string f32(float v);
void append_f32(std::string& out, float v);
void append_u64(std::string& out, std::uint64_t v);

// A double in the shortest digits that read back as the same double, laid out
// as plain decimals for exponents from -5 to 16 ("100000.0", "0.0001") and in
// exponent form outside them ("1e-7", "1.5e300"); null when not finite.
void append_f64(std::string& out, double v);

// The JSON string literal of `s` with standard escaping. Refuses (false,
// nothing appended) text that is not valid UTF-8: what is stored must read
// back as written.
[[nodiscard]] bool append_string(std::string& out, std::string_view s);

// For text that is shown, never stored: invalid UTF-8 becomes U+FFFD first.
std::string quoted(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

// Any JSON value, compact, objects with their keys in ascending byte order
// (nlohmann's object is a std::map), floats as append_f64 writes them, text
// made valid UTF-8 first.
std::string compact(const nlohmann::json& v);

}  // namespace larkostra::json_text
