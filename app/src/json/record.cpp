/*
 * Fills a request record from a JSON value through a table of fields, each with a name and a
 * function that stores its value. read_record matches array elements by position and object
 * members by name. It stops at the first error, so fields read before that stay changed. The
 * describing functions below word the type errors.
 */
#include "json/record.h"

#include <cstdint>

namespace larkostra::record_read {

ReadResult read_record(const nlohmann::json& v, std::string_view struct_name,
                       std::initializer_list<Field> fields, bool defaults) {
  const std::string expected = "struct " + std::string(struct_name);
  if (v.is_array()) {
    std::size_t i = 0;
    for (const Field& f : fields) {
      // The array ended early. Two elements for three fields are both read, then refused with
      // "invalid length 2", unless `defaults` lets the third field keep its value.
      if (i == v.size()) {
        if (defaults) break;
        return err("invalid length " + std::to_string(v.size()) + ", expected " + expected +
                   " with " + std::to_string(fields.size()) + " elements");
      }
      if (auto r = f.read(v[i++]); !r) return r;
    }
    if (v.size() > fields.size())
      return err("invalid length " + std::to_string(v.size()) +
                 ", expected fewer elements in array");
    return ok();
  }
  if (!v.is_object()) return err(invalid_type(v, expected));
  // A parsed object holds each key once: the text's repeated keys are refused
  // before the value gets here.
  std::uint64_t seen = 0;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::size_t i = 0;
    for (const Field& f : fields) {
      if (it.key() == f.name) break;
      ++i;
    }
    if (i == fields.size()) continue;
    // One bit per table position, so a table can hold at most 64 fields: a shift by 64 or more is
    // undefined.
    seen |= std::uint64_t(1) << i;
    if (auto r = fields.begin()[i].read(it.value()); !r) return r;
  }
  std::size_t i = 0;
  // Runs after all members were read, so a bad value is reported ahead of a missing field. Among
  // missing ones the first in table order is named.
  for (const Field& f : fields) {
    if (f.required && !(seen & (std::uint64_t(1) << i)))
      return err(std::string("missing field `") + f.name + "`");
    ++i;
  }
  return ok();
}

std::string describe_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      // By default dump throws on invalid UTF-8; the replace handler keeps a bad string from
      // turning an error description into an exception.
      return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const nlohmann::json& got, std::string_view expected) {
  return "invalid type: " + describe_value(got) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& got, std::string_view expected) {
  return "invalid value: " + describe_value(got) + ", expected " + std::string(expected);
}

}  // namespace larkostra::record_read
