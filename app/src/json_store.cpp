#include "json_store.h"

#include "storage/files.h"

#include <cmath>
#include <vector>

namespace larkostra {
namespace {

using json = nlohmann::json;

// Builds the tree like nlohmann's own parser, noting every key given again
// (whose last value stays) and refusing what JSON cannot hold.
class Builder : public nlohmann::json_sax<json> {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  json root;
  std::vector<JsonPath> repeated;
  std::string error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t& raw) override {
    if (!std::isfinite(v)) {
      error = "number out of range: " + raw;
      return false;
    }
    return put(json(v));
  }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override {
    error = "binary value";
    return false;
  }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    json* obj = stack_.back().node;
    if (obj->contains(k)) {
      JsonPath where;
      for (std::size_t i = 1; i < stack_.size(); ++i) where.push_back(stack_[i].name);
      where.push_back(k);
      repeated.push_back(std::move(where));
    }
    pending_key_ = &(*obj)[k];
    pending_name_ = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  struct Level {
    json* node;
    std::string name;  // how its parent reaches it
  };
  std::size_t max_depth_;
  std::vector<Level> stack_;
  json* pending_key_ = nullptr;
  std::string pending_name_;

  // Puts a value where the parser is: the root, the last key's slot or the
  // end of the enclosing array. Pointers stay valid: a container is only
  // appended to while it is the innermost open one.
  json* place(json v, std::string* name = nullptr) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json* top = stack_.back().node;
    if (top->is_array()) {
      if (name) *name = std::to_string(top->size());
      top->push_back(std::move(v));
      return &top->back();
    }
    if (name) *name = pending_name_;
    *pending_key_ = std::move(v);
    return pending_key_;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json container) {
    if (stack_.size() >= max_depth_) {
      error = "nesting deeper than " + std::to_string(max_depth_);
      return false;
    }
    std::string name;
    json* slot = place(std::move(container), &name);
    stack_.push_back({slot, std::move(name)});
    return true;
  }
};

}  // namespace

std::optional<JsonText> read_json_text(std::string_view text, std::string* error,
                                       std::size_t max_depth) {
  auto fail = [&](std::string why) -> std::optional<JsonText> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  // nlohmann's parser skips a leading byte-order mark and takes a NUL for the
  // end of the text; neither is JSON (a NUL is not even allowed in a string).
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail("NUL byte at offset " + std::to_string(nul));
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("byte-order mark");
  Builder b(max_depth);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    b.error = e.what();
    ok = false;
  }
  if (!ok) return fail(b.error.empty() ? "invalid JSON" : b.error);
  return JsonText{std::move(b.root), std::move(b.repeated)};
}

std::optional<json> parse_json_strict(std::string_view text, std::string* error) {
  auto parsed = read_json_text(text, error);
  if (!parsed) return std::nullopt;
  if (!parsed->repeated.empty()) {
    if (error) *error = "duplicate key \"" + parsed->repeated.front().back() + "\"";
    return std::nullopt;
  }
  return std::move(parsed->value);
}

std::optional<std::string> read_file_text(const std::string& path, std::size_t max_bytes) {
  std::string out;
  if (storage::read_file(path, out, max_bytes)) return std::nullopt;
  return out;
}

std::error_code replace_file(const std::filesystem::path& target, const std::filesystem::path& part,
                             std::string_view text) {
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return ec;
  }
  if (auto e = storage::write_file(part.string(), std::string(text))) return e;
  return storage::rename_file(part.string(), target.string());
}

}  // namespace larkostra
