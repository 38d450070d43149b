#pragma once
// The command bridge: the page calls a command by name with a JSON object (or raw
// bytes) and gets a JSON value, raw bytes or a rejection back, possibly later and
// in any order. The command table is data; each area adds its own commands.
#include "app.h"
#include "json/record.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace larkostra::bridge {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// What the page sent.
struct Payload {
  std::variant<Json, Bytes> body;
  // Keys the JSON body gave more than once; an argument that holds one is
  // refused.
  std::vector<JsonPath> repeated;

  static Payload json(Json j, std::vector<JsonPath> repeated = {}) {
    return {std::move(j), std::move(repeated)};
  }
  static Payload bytes(Bytes b) { return {std::move(b), {}}; }
  bool is_bytes() const { return body.index() == 1; }
  const Json* as_json() const { return std::get_if<Json>(&body); }
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&body); }
};

// A command's JSON body, read as every command reads it: one JSON value and
// nothing but white space around it, nesting at most 128 deep; an empty body
// is the empty object. None when the body is not such a value.
std::optional<Payload> json_payload(std::string_view body);

// A command's answer.
struct Reply {
  enum class Kind { json, bytes, rejection };
  Kind kind = Kind::json;
  std::string text = "null";  // the JSON result, or the rejection value (a plain string)
  Bytes bytes;

  // `json_text`: compact JSON written by the command in its record's key order.
  static Reply json(std::string json_text) { return {Kind::json, std::move(json_text), {}}; }
  static Reply null() { return json("null"); }
  static Reply raw(Bytes b) { return {Kind::bytes, {}, std::move(b)}; }
  static Reply raw(std::string_view b) { return raw(Bytes(b.begin(), b.end())); }
  // A bare error code ("notInstalled") or one of the bridge's own texts.
  static Reply reject(std::string value) { return {Kind::rejection, std::move(value), {}}; }

  bool operator==(const Reply&) const = default;
};

// A parameter that could not be obtained; the call is rejected with `text`.
struct ArgError {
  std::string text;
};

// "invalid args `key` for command `name`: detail"
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail);

using record_read::ReadResult;

// Readers of one page argument into `out`, or the description of what is wrong.
// Areas add overloads for their request records (found through their namespace).
ReadResult read_value(const Json& v, std::string& out);
ReadResult read_value(const Json& v, bool& out);
ReadResult read_value(const Json& v, std::uint64_t& out);
ReadResult read_value(const Json& v, std::uint32_t& out);
ReadResult read_value(const Json& v, float& out);
ReadResult read_value(const Json& v, Json& out);
// null reads as nothing
template <class T>
ReadResult read_value(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  T inner{};
  if (auto r = read_value(v, inner); !r) return r;
  out = std::move(inner);
  return ok();
}

// A field of a request record, read by the reader of its type.
template <class T>
record_read::Field field(const char* name, T& out, bool required = true) {
  return {name, required, [&out](const Json& v) { return read_value(v, out); }};
}

class Call {
 public:
  Call(App& app, std::string command, Payload payload)
      : app_(&app), command_(std::move(command)), payload_(std::move(payload)) {}

  App& app() const { return *app_; }
  const std::string& command() const { return command_; }
  const Payload& payload() const { return payload_; }

  // A managed state; `key` names it in the error text only.
  template <class T>
  std::shared_ptr<T> state(std::string_view key) const {
    auto s = app_->state<T>();
    if (!s) throw ArgError{invalid_args_text(command_, key, "state not managed")};
    return s;
  }

  // A required page argument.
  template <class T>
  T arg(std::string_view key) const {
    T out{};
    if (auto r = read_value(value_of(key, true), out); !r)
      throw ArgError{invalid_args_text(command_, key, r.error())};
    return out;
  }
  // A page argument that may be absent or null.
  template <class T>
  std::optional<T> optional_arg(std::string_view key) const {
    const Json& v = value_of(key, false);
    if (v.is_null()) return std::nullopt;
    return arg<T>(key);
  }

 private:
  // The value under `key`; null when absent and not required.
  const Json& value_of(std::string_view key, bool required) const;

  App* app_;
  std::string command_;
  Payload payload_;
};

enum class Mode { sync, task };
using SyncBody = std::function<Reply(Call&)>;
using TaskBody = std::function<asio::awaitable<Reply>(Call)>;

struct Command {
  std::string name;
  Mode mode = Mode::task;
  SyncBody sync;
  TaskBody task;
};

class CommandTable {
 public:
  // A name may be added once (a second add throws std::logic_error).
  void add_sync(std::string name, SyncBody body);
  void add_task(std::string name, TaskBody body);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  void add(Command c);
  std::vector<Command> commands_;
};

using Respond = std::function<void(Reply)>;

// Answers the call through `respond`, exactly once: at once for unknown names and
// synchronous commands (on this thread), from a runtime task for the others.
void dispatch(const CommandTable& table, App& app, std::string name, Payload payload,
              Respond respond);

}  // namespace larkostra::bridge
