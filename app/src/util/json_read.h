// Typed reading of the stores' JSON records, and the two text pieces the
// stores write that must never fail to read back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace larkostra::json_read {

// A peak list; a non-finite value, which JSON cannot spell, is written as 0.
void append_peaks(std::string &out, const std::vector<float> &peaks);
// A quoted, escaped JSON string; false (nothing appended) when `s` is not UTF-8.
bool append_string(std::string &out, std::string_view s);

// Typed field access for strict record reading; each fails on a wrong type.
bool get_u64(const nlohmann::json &v, uint64_t &out);
bool get_string(const nlohmann::json &v, std::string &out);
bool get_bool(const nlohmann::json &v, bool &out);
bool get_f32(const nlohmann::json &v, float &out);

}  // namespace larkostra::json_read
