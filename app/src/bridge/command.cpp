/*
 * Turns the arguments of a call into typed values and keeps the table of commands. A body is
 * parsed into a payload, value_of looks up one key in it, and a read_value overload converts what
 * it finds or returns an error. Lookup problems are thrown as ArgError, with text that names both
 * the command and the key.
 */
#include "bridge/command.h"

#include "json/record.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace larkostra::bridge {

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail) {
  std::string t = "invalid args `";
  t += key;
  t += "` for command `";
  t += command;
  t += "`: ";
  t += detail;
  return t;
}

ReadResult read_value(const Json& v, std::string& out) {
  if (!v.is_string()) return err(record_read::invalid_type(v, "a string"));
  out = v.get<std::string>();
  return ok();
}

ReadResult read_value(const Json& v, bool& out) {
  if (!v.is_boolean()) return err(record_read::invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return ok();
}

namespace {
// A negative number or one above max is an invalid value; a fraction or a string is an invalid
// type. out may already hold a number that was too large, so it counts only on success.
ReadResult read_unsigned(const Json& v, std::uint64_t max, std::string_view name,
                         std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    if (out <= max) return ok();
    return err(record_read::invalid_value(v, name));
  }
  if (v.is_number_integer())  // negative
    return err(record_read::invalid_value(v, name));
  return err(record_read::invalid_type(v, name));
}
}  // namespace

ReadResult read_value(const Json& v, std::uint64_t& out) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

ReadResult read_value(const Json& v, std::uint32_t& out) {
  // Read at full width first, so 4294967296 is refused instead of being cut to 0.
  std::uint64_t wide = 0;
  if (auto r = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", wide); !r)
    return r;
  out = static_cast<std::uint32_t>(wide);
  return ok();
}

// Whole numbers are accepted as well, so 3 reads as 3.0.
ReadResult read_value(const Json& v, float& out) {
  if (!v.is_number()) return err(record_read::invalid_type(v, "f32"));
  out = static_cast<float>(v.get<double>());
  return ok();
}

ReadResult read_value(const Json& v, Json& out) {
  out = v;
  return ok();
}

std::optional<Payload> json_payload(std::string_view body) {
  // An empty body acts as an object with no keys, so a required argument is then reported as
  // missing in the usual way.
  if (body.empty()) return Payload::json(Json::object());
  auto parsed = read_json_text(body, 128);
  if (!parsed) return std::nullopt;
  return Payload::json(std::move(parsed->value), std::move(parsed->repeated));
}

// The result refers into the payload, or to a shared null when an optional key is absent, so a
// caller cannot tell an absent key from an explicit null. A body that is not an object counts as
// lacking every key. Repeated fields are checked only for the key asked for: a repeat inside
// another argument does not refuse this one.
const Json& Call::value_of(std::string_view key, bool required) const {
  static const Json absent;
  if (payload_.is_bytes()) {
    throw ArgError{invalid_args_text(command_, key,
                                     "command " + command_ + " expected a value for key " +
                                         std::string(key) +
                                         " but the IPC call used a bytes payload")};
  }
  const Json& body = *payload_.as_json();
  if (body.is_object()) {
    auto it = body.find(key);
    if (it != body.end()) {
      // A key given twice, the argument's own or one inside it, refuses the
      // argument: there is no telling which value was meant.
      for (const JsonPath& p : payload_.repeated)
        if (!p.empty() && p.front() == key)
          throw ArgError{invalid_args_text(command_, key, "duplicate field `" + p.back() + "`")};
      return *it;
    }
  }
  if (required)
    throw ArgError{invalid_args_text(
        command_, key, "command " + command_ + " missing required key " + std::string(key))};
  return absent;
}

void CommandTable::add(Command c) {
  // Checked before adding, because find stops at the first match and a second command of that name
  // could never be reached.
  if (find(c.name)) throw std::logic_error("command added twice: " + c.name);
  commands_.push_back(std::move(c));
}

// Only the body that fits the mode is filled; the other stays empty, so mode must be checked
// before either is called.
void CommandTable::add_sync(std::string name, SyncBody body) {
  add({std::move(name), Mode::sync, std::move(body), {}});
}

void CommandTable::add_task(std::string name, TaskBody body) {
  add({std::move(name), Mode::task, {}, std::move(body)});
}

const Command* CommandTable::find(std::string_view name) const {
  for (auto& c : commands_)
    if (c.name == name) return &c;
  return nullptr;
}

// Names come in the order the commands were added.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (auto& c : commands_) out.push_back(c.name);
  return out;
}

}  // namespace larkostra::bridge
