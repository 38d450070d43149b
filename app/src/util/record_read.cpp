/*
 * Checks the shape of a JSON request and hands each value to its field's own reader, stopping at
 * the first failure. Fields read before that have already been delivered, so a record is complete
 * only when the result is true.
 */
#include "util/record_read.h"

#include <vector>

#include "bridge/command.h"

namespace larkostra::record_read {

bool read_record(const nlohmann::json& v, std::string_view struct_name,
                 std::initializer_list<Field> fields, std::string& detail) {
  const std::string expected = "struct " + std::string(struct_name);
  if (v.is_array()) {
    if (v.size() != fields.size()) {
      detail = "invalid length " + std::to_string(v.size()) + ", expected " + expected + " with " +
               std::to_string(fields.size()) + " elements";
      return false;
    }
    size_t i = 0;
    // Array items match fields by position, and `required` is not consulted here.
    for (const Field& f : fields)
      if (!f.read(v[i++], detail)) return false;
    return true;
  }
  if (!v.is_object()) {
    detail = bridge::invalid_type(v, expected);
    return false;
  }
  for (const Field& f : fields) {
    auto it = v.find(f.name);
    if (it == v.end()) {
      if (!f.required) continue;
      detail = std::string("missing field `") + f.name + "`";
      return false;
    }
    // An optional field that is present, even as null, still goes through its reader.
    if (!f.read(*it, detail)) return false;
  }
  return true;
}

}  // namespace larkostra::record_read
