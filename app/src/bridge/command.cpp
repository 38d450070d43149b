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

bool read_value(const Json& v, std::string& out, std::string& detail) {
  if (!v.is_string()) {
    detail = record_read::invalid_type(v, "a string");
    return false;
  }
  out = v.get<std::string>();
  return true;
}

bool read_value(const Json& v, bool& out, std::string& detail) {
  if (!v.is_boolean()) {
    detail = record_read::invalid_type(v, "a boolean");
    return false;
  }
  out = v.get<bool>();
  return true;
}

namespace {
bool read_unsigned(const Json& v, std::uint64_t max, std::string_view name, std::uint64_t& out,
                   std::string& detail) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    if (out <= max) return true;
    detail = record_read::invalid_value(v, name);
    return false;
  }
  if (v.is_number_integer()) {  // negative
    detail = record_read::invalid_value(v, name);
    return false;
  }
  detail = record_read::invalid_type(v, name);
  return false;
}
}  // namespace

bool read_value(const Json& v, std::uint64_t& out, std::string& detail) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", out, detail);
}

bool read_value(const Json& v, std::uint32_t& out, std::string& detail) {
  std::uint64_t wide = 0;
  if (!read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", wide, detail))
    return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool read_value(const Json& v, float& out, std::string& detail) {
  if (!v.is_number()) {
    detail = record_read::invalid_type(v, "f32");
    return false;
  }
  out = static_cast<float>(v.get<double>());
  return true;
}

bool read_value(const Json& v, Json& out, std::string&) {
  out = v;
  return true;
}

std::optional<Payload> json_payload(std::string_view body) {
  if (body.empty()) return Payload::json(Json::object());
  auto parsed = read_json_text(body, nullptr, 128);
  if (!parsed) return std::nullopt;
  return Payload::json(std::move(parsed->value), std::move(parsed->repeated));
}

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
  if (find(c.name)) throw std::logic_error("command added twice: " + c.name);
  commands_.push_back(std::move(c));
}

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

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (auto& c : commands_) out.push_back(c.name);
  return out;
}

}  // namespace larkostra::bridge
