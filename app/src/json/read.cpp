/*
 * Turns JSON text into an nlohmann tree in two stages: json_read::parse checks the syntax and
 * yields a flat document, then Builder walks it and copies each value. The walk adds a depth limit
 * and a list of repeated keys with their paths. read_json_text hands that list to its caller,
 * while parse_json_strict refuses the text when the list is not empty.
 */
#include "json/read.h"

#include "json/fields.h"

#include <cmath>
#include <vector>

namespace larkostra {
namespace {

using json = nlohmann::json;

// Builds the tree of a document that json_read::parse has read, noting every
// key given again (whose last value stays) and refusing what JSON cannot hold.
class Builder {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  std::vector<JsonPath> repeated;
  std::string error;

  // `depth` counts the containers around `v`, 0 for the top value. On failure `error` says why,
  // while `out` may be half filled and path_ keeps its entries, so a Builder serves one document.
  bool build(yyjson_val* v, json& out, std::size_t depth) {
    switch (yyjson_get_type(v)) {
      case YYJSON_TYPE_NULL:
        out = nullptr;
        return true;
      case YYJSON_TYPE_BOOL:
        out = yyjson_get_bool(v);
        return true;
      case YYJSON_TYPE_NUM:
        return number(v, out);
      case YYJSON_TYPE_STR:
        out = std::string(yyjson_get_str(v), yyjson_get_len(v));
        return true;
      case YYJSON_TYPE_ARR:
        return array(v, out, depth);
      case YYJSON_TYPE_OBJ:
        return object(v, out, depth);
      default:
        error = "invalid JSON";
        return false;
    }
  }

 private:
  std::size_t max_depth_;
  std::vector<std::string> path_;  // how the top value reaches the open container

  bool number(yyjson_val* v, json& out) {
    switch (yyjson_get_subtype(v)) {
      case YYJSON_SUBTYPE_UINT:
        out = yyjson_get_uint(v);
        return true;
      case YYJSON_SUBTYPE_SINT:
        out = yyjson_get_sint(v);
        return true;
      default:
        break;
    }
    const double d = yyjson_get_real(v);
    if (!std::isfinite(d)) {
      error = "number out of range";
      return false;
    }
    out = d;
    return true;
  }

  // Only containers are checked. With a limit of 2, [[1]] passes because its arrays open at depths
  // 0 and 1, while [[[]]] fails at the third, which opens at depth 2.
  bool open(std::size_t depth) {
    if (depth < max_depth_) return true;
    error = "nesting deeper than " + std::to_string(max_depth_);
    return false;
  }

  bool array(yyjson_val* v, json& out, std::size_t depth) {
    if (!open(depth)) return false;
    out = json::array();
    yyjson_arr_iter it = yyjson_arr_iter_with(v);
    std::size_t i = 0;
    while (yyjson_val* item = yyjson_arr_iter_next(&it)) {
      path_.push_back(std::to_string(i++));
      // The slot is added first and filled in place. The reference from back() stays valid because
      // nothing else is appended to this array until build returns.
      out.push_back(nullptr);
      if (!build(item, out.back(), depth + 1)) return false;
      path_.pop_back();
    }
    return true;
  }

  bool object(yyjson_val* v, json& out, std::size_t depth) {
    if (!open(depth)) return false;
    out = json::object();
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    while (yyjson_val* k = yyjson_obj_iter_next(&it)) {
      std::string key(yyjson_get_str(k), yyjson_get_len(k));
      // This must run before the assignment below, after which every key would be found. In
      // {"b":{"c":1,"c":2}} the second "c" is listed as the path "b", "c"; a key given three times
      // is listed twice.
      if (out.contains(key)) {
        JsonPath where = path_;
        where.push_back(key);
        repeated.push_back(std::move(where));
      }
      json value;
      path_.push_back(key);
      if (!build(yyjson_obj_iter_get_val(k), value, depth + 1)) return false;
      path_.pop_back();
      // Assigning through [] lets the last value win; emplace would keep the first.
      out[std::move(key)] = std::move(value);
    }
    return true;
  }
};

}  // namespace

Result<JsonText, std::string> read_json_text(std::string_view text, std::size_t max_depth) {
  auto fail = [](std::string why) -> Result<JsonText, std::string> { return err(std::move(why)); };
  // Neither is JSON (a NUL is not even allowed in a string); said here, so
  // that the description names them.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail("NUL byte at offset " + std::to_string(nul));
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("byte-order mark");
  std::string why;
  auto doc = json_read::parse(text, &why);
  if (!doc) return fail(std::move(why));
  // The document is flat: only building the tree recurses, at most
  // `max_depth` deep.
  Builder b(max_depth);
  JsonText out;
  if (!b.build(yyjson_doc_get_root(doc.get()), out.value, 0)) return fail(std::move(b.error));
  out.repeated = std::move(b.repeated);
  return out;
}

Result<json, std::string> parse_json_strict(std::string_view text) {
  auto parsed = read_json_text(text);
  if (!parsed) return err(std::move(parsed).error());
  // Only the first repeat is named, by the last element of its path, which is the key itself.
  if (!parsed->repeated.empty())
    return err("duplicate key \"" + parsed->repeated.front().back() + "\"");
  return std::move(parsed->value);
}

}  // namespace larkostra
