/*
 * Finds script elements without a src attribute by plain text search rather than a full HTML
 * parse, and turns a text into a quoted SHA-256 source. The views returned point into the caller's
 * HTML, so that text must outlive them.
 */
#include "shell/inline_scripts.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace larkostra::shell {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether the attribute text of a tag names `name` as an attribute.
bool has_attribute(std::string_view attrs, std::string_view name) {
  // A match counts only as a whole name: in "data-src=x" the "src" follows a hyphen, so the search
  // moves on.
  std::string a = lower(attrs);
  for (std::size_t at = a.find(name); at != std::string::npos; at = a.find(name, at + 1)) {
    bool starts = at == 0 || std::isspace(static_cast<unsigned char>(a[at - 1]));
    std::size_t end = at + name.size();
    bool ends = end == a.size() || a[end] == '=' ||
                std::isspace(static_cast<unsigned char>(a[end])) || a[end] == '/';
    if (starts && ends) return true;
  }
  return false;
}
}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  // Lowercasing byte by byte keeps the length, so offsets found here also index the original text,
  // whose case the hash depends on.
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t name_end = pos + 7;
    // A longer tag name such as "<scripts" is passed over.
    if (name_end < low.size() && !std::isspace(static_cast<unsigned char>(low[name_end])) &&
        low[name_end] != '>') {
      pos = name_end;
      continue;
    }
    std::size_t tag_end = low.find('>', name_end);
    if (tag_end == std::string::npos) break;
    std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    if (!has_attribute(html.substr(name_end, tag_end - name_end), "src"))
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // 32 digest bytes give 4 * 11 = 44 characters, plus one for the terminating NUL that
  // EVP_EncodeBlock writes.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

}  // namespace larkostra::shell
