// Small JSON files of the application data folder and the built-in catalog:
// strict reading (a key given twice is refused, which nlohmann's DOM parser
// would silently resolve to the last one) and replacement through a part file.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>

namespace larkostra {

// Parses one JSON value followed by nothing but white space. A duplicate key
// anywhere, a syntax error or trailing data gives none, with a description of
// the problem in *error when given.
std::optional<nlohmann::json> parse_json_strict(std::string_view text, std::string* error = nullptr);

// Reads a whole file as bytes; none when it cannot be opened or read.
std::optional<std::string> read_file_text(const std::string& path);

// Replaces `target` with `text`: creates the parent folders, writes `part`
// (created or truncated) and renames it over `target`, so readers see either
// the old or the new whole file. No forced flush: these files are small
// settings where the last save wins.
std::error_code replace_file(const std::filesystem::path& target, const std::filesystem::path& part,
                             std::string_view text);

}  // namespace larkostra
