// Reading a command's request record from its JSON argument: an object with its
// keys in any order (unknown keys skipped), or an array of every field in order.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace larkostra::record_read {

struct Field {
  const char* name;
  bool required;
  // Reads the value into the record; false with the detail set.
  std::function<bool(const nlohmann::json&, std::string&)> read;
};

// False with the reader's description in `detail` ("missing field `prompt`",
// "invalid type: string \"x\", expected struct MusicRequest", ...).
bool read_record(const nlohmann::json& v, std::string_view struct_name,
                 std::initializer_list<Field> fields, std::string& detail);

}  // namespace larkostra::record_read
