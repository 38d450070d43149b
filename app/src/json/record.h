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
#include "util/result.h"

namespace larkostra::record_read {

// A value read into its place, or the reader's description of what is wrong.
using ReadResult = Result<Unit, std::string>;

struct Field {
  const char* name;
  bool required;  // an object must hold it
  // Reads the value into the record.
  std::function<ReadResult(const nlohmann::json&)> read;
};

// The reader's description of what is wrong otherwise ("missing field `prompt`",
// "invalid type: string \"x\", expected struct MusicRequest", ...). With
// `defaults` every field keeps its value when its member is missing or an
// array ends before it; otherwise an array needs every field.
ReadResult read_record(const nlohmann::json& v, std::string_view struct_name,
                       std::initializer_list<Field> fields, bool defaults = false);

// Descriptions of a value of the wrong kind.
std::string describe_value(
    const nlohmann::json& v);  // "string \"abc\"", "integer `-1`", "null" ...
std::string invalid_type(const nlohmann::json& got, std::string_view expected);
std::string invalid_value(const nlohmann::json& got, std::string_view expected);

}  // namespace larkostra::record_read
