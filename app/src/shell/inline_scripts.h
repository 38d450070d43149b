#pragma once
// The inline scripts of an HTML document and their policy hash sources. Used by
// the build step that embeds the front end, and by its tests.
#include <string>
#include <string_view>
#include <vector>

namespace larkostra::shell {

// The text of every <script> element without a src attribute, in document order.
std::vector<std::string_view> inline_scripts(std::string_view html);

// "'sha256-<base64 of the SHA-256 of text>'"
std::string sha256_source(std::string_view text);

}  // namespace larkostra::shell
