// Rewrites a request's text into the plain form the speech models read well.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol.h"

std::string prepare_text(std::string_view text, std::string_view language, Family family);

bool is_english(std::string_view language);

// One line reduced to its words, abbreviations spelled out in English, and a
// closing full stop after a final letter or digit; nothing for a blank line.
std::optional<std::string> expand_abbreviations(std::string_view line, bool english);

// "$1,250.99" style amounts written out; any other word comes back unchanged.
std::string read_currency(std::string_view word);

bool starts_alphanumeric(std::string_view s);

// True when any character of the text is alphanumeric.
bool has_alphanumeric(std::string_view s);
