// The application's JSON text reader, for every JSON text it reads through
// nlohmann's tree (settings, preferences, the catalog, command bodies, the
// assistant server's lines, the engines' event lines), and replacement of the
// small settings files through a part file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

namespace larkostra {

// Arrays and objects nest at most this deep unless a reader says otherwise.
inline constexpr std::size_t kJsonMaxDepth = 512;

// A key given more than once in one object: the keys that lead from the top
// to that object (an array position as its decimal digits), then the key.
using JsonPath = std::vector<std::string>;

struct JsonText {
  nlohmann::json value;  // a repeated key holds its last value
  // Every key given again, in the order met. Keys repeated inside a value
  // that a later repeat of its own key replaced stay listed: they come before
  // the entry of that later repeat.
  std::vector<JsonPath> repeated;
};

// One JSON value (RFC 8259) and nothing around it but white space: no
// byte-order mark, no NUL byte (nlohmann's parser would stop at one and take
// what follows for the end), no number beyond a double, nesting at most
// `max_depth` deep. None otherwise, with a description in *error when given.
std::optional<JsonText> read_json_text(std::string_view text, std::string* error = nullptr,
                                       std::size_t max_depth = kJsonMaxDepth);

// The same for the stores: a key given twice anywhere refuses the whole text.
std::optional<nlohmann::json> parse_json_strict(std::string_view text,
                                                std::string* error = nullptr);

// Reads a whole regular file of at most `max_bytes` as bytes; none when it is
// missing, cannot be read, is anything but a regular file, or is larger.
std::optional<std::string> read_file_text(const std::string& path, std::size_t max_bytes);

// Replaces `target` with `text`: creates the parent folders, writes a fresh
// `part` (whatever stood there removed first) and renames it over `target`,
// so readers see either the old or the new whole file. No forced flush: these
// files are small settings where the last save wins.
std::error_code replace_file(const std::filesystem::path& target, const std::filesystem::path& part,
                             std::string_view text);

}  // namespace larkostra
