// Unicode-aware text helpers for titles and names (UTF-8 in, UTF-8 out).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkostra::text {

bool is_white_space(char32_t c);
// Splits at White_Space, drops empty pieces, joins with single spaces.
std::string collapse_whitespace(std::string_view s);
// The first n Unicode scalar values.
std::string take_chars(std::string_view s, size_t n);
size_t count_chars(std::string_view s);
std::string trim_whitespace(std::string_view s);

// Decodes one scalar at s[i], advancing i; a byte that starts no valid
// sequence decodes as U+FFFD and counts as one character (callers copy the
// original bytes, so none is lost).
char32_t next_char(std::string_view s, size_t& i);

bool valid_utf8(std::string_view s);
// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace larkostra::text
