#include "json_store.h"

#include "storage/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace larkostra {
namespace {

using json = nlohmann::json;

// Builds the DOM like nlohmann's own parser, but stops at a repeated key.
class StrictBuilder : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    json* slot = place(json::object());
    stack_.push_back(slot);
    return true;
  }
  bool key(string_t& k) override {
    json* obj = stack_.back();
    if (obj->contains(k)) {
      error = "duplicate key \"" + k + "\"";
      return false;
    }
    pending_key_ = &(*obj)[k];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    json* slot = place(json::array());
    stack_.push_back(slot);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  std::vector<json*> stack_;
  json* pending_key_ = nullptr;
  bool have_root_ = false;

  // Puts a value where the parser is: the root, the last key's slot or the
  // end of the enclosing array. Pointers stay valid: a container is only
  // appended to while it is the innermost open one.
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      have_root_ = true;
      return &root;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *pending_key_ = std::move(v);
    return pending_key_;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
};

}  // namespace

std::optional<json> parse_json_strict(std::string_view text, std::string* error) {
  StrictBuilder b;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    b.error = e.what();
    ok = false;
  }
  if (!ok) {
    if (error) *error = b.error.empty() ? "invalid JSON" : b.error;
    return std::nullopt;
  }
  return std::move(b.root);
}

std::optional<std::string> read_file_text(const std::string& path) {
  std::string out;
  if (storage::read_file(path, out)) return std::nullopt;
  return out;
}

std::error_code replace_file(const std::filesystem::path& target, const std::filesystem::path& part,
                             std::string_view text) {
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return ec;
  }
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {e, std::generic_category()};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return {errno, std::generic_category()};
  if (::rename(part.c_str(), target.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace larkostra
