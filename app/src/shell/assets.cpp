/*
 * Turns a request path into an entry of the embedded file table, names its content type and
 * unpacks its brotli data. The lookup compares whole paths one entry after another, and callers
 * decode the entry it returns.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace larkostra::shell {

namespace {
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

const EmbeddedAsset* lookup(std::span<const EmbeddedAsset> table, std::string_view path) {
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const EmbeddedAsset& a) { return a.path == path; });
  return it == table.end() ? nullptr : &*it;
}
}  // namespace

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  std::string p(path);
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) p = "/index.html";
  if (p.front() != '/') p.insert(p.begin(), '/');
  // With "/help/" the slash is dropped and the tries are "/help", "/help.html" and
  // "/help/index.html"; the first match wins.
  for (const std::string& candidate : {p, p + ".html", p + "/index.html"})
    if (auto* a = lookup(table, candidate)) return a;
  return lookup(table, "/index.html");
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (auto& [ext, type] : types)
    if (ends_with(path, ext)) return type;
  return "application/octet-stream";
}

bool is_html(std::string_view path) {
  return ends_with(path, ".html");
}

std::optional<std::vector<std::uint8_t>> decode_asset(const EmbeddedAsset& asset) {
  std::vector<std::uint8_t> out(asset.decoded_size);
  std::size_t size = out.size();
  // An empty file still has a (tiny) brotli stream; the decoder wants a buffer.
  std::uint8_t none = 0;
  // On entry size is the buffer's capacity, on return the bytes written. A stream longer than
  // decoded_size does not fit and fails; a shorter one succeeds with a smaller size, which the
  // comparison below catches.
  auto rc =
      BrotliDecoderDecompress(asset.size, asset.data, &size, out.empty() ? &none : out.data());
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.decoded_size) return std::nullopt;
  return out;
}

}  // namespace larkostra::shell
