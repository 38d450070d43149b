#pragma once
// The front end's files, compiled into the program brotli-compressed, and how a
// request path finds one of them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkostra::shell {

struct EmbeddedAsset {
  std::string_view path;     // absolute: "/index.html"
  const std::uint8_t* data;  // brotli stream
  std::size_t size;
  std::size_t decoded_size;
};

// The table the build made from the front end, and the SHA-256 sources
// ("'sha256-<base64>'") of the inline scripts of its index.html.
std::span<const EmbeddedAsset> embedded_assets();
std::span<const std::string_view> embedded_script_hashes();

// The entry a request path is answered with: the path less one trailing "/"
// (empty means "index.html"), then with ".html", then with "/index.html"
// appended, and at last "/index.html" itself. Null only when even that is missing.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// By file extension; unknown kinds are plain bytes.
std::string_view content_type_for(std::string_view path);

bool is_html(std::string_view path);

// The decoded bytes, or nothing when the stream is damaged or not the recorded size.
std::optional<std::vector<std::uint8_t>> decode_asset(const EmbeddedAsset& asset);

}  // namespace larkostra::shell
