// JSON text as a tree, for every text the application reads as one (settings,
// preferences, the catalog, command bodies, the assistant server's lines, the
// engines' event lines). The text is read by the same strict parser as the
// stores' records (json/fields.h); the tree is nlohmann's.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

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
// byte-order mark, no NUL byte, no number beyond a double, nesting at most
// `max_depth` deep. Otherwise a description of what is wrong.
Result<JsonText, std::string> read_json_text(std::string_view text,
                                             std::size_t max_depth = kJsonMaxDepth);

// The same for the stores: a key given twice anywhere refuses the whole text.
Result<nlohmann::json, std::string> parse_json_strict(std::string_view text);

}  // namespace larkostra
