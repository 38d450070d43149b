// Reading a request record from a JSON value through a table of its fields:
// an object whose members are read in key order (members the record does not
// have are skipped, then the first missing required field is named), or an
// array of the fields in order. The descriptions of what is wrong are the
// ones every argument reader gives.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "json/read.h"

namespace larkostra::record_read {

struct Field {
  const char* name;
  bool required;  // an object must hold it
  // Reads the value into the record; false with the detail set.
  std::function<bool(const nlohmann::json&, std::string&)> read;
};

// False with the reader's description in `detail` ("missing field `prompt`",
// "invalid type: string \"x\", expected struct MusicRequest", ...). With
// `defaults` every field keeps its value when its member is missing or an
// array ends before it; otherwise an array needs every field.
bool read_record(const nlohmann::json& v, std::string_view struct_name,
                 std::initializer_list<Field> fields, std::string& detail, bool defaults = false);

// Descriptions of a value of the wrong kind.
std::string describe_value(
    const nlohmann::json& v);  // "string \"abc\"", "integer `-1`", "null" ...
std::string invalid_type(const nlohmann::json& got, std::string_view expected);
std::string invalid_value(const nlohmann::json& got, std::string_view expected);

}  // namespace larkostra::record_read
