/*
 * Builds the page's Content-Security-Policy header value and its start script. Each hash gets a
 * leading space, so an empty list leaves default-src at 'self' alone.
 */
#include "shell/config.h"

namespace larkostra::shell {

std::string security_policy(std::span<const std::string_view> script_hashes) {
  std::string p = "default-src 'self'";
  for (auto h : script_hashes) {
    p += ' ';
    p += h;
  }
  p += "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
       "media-src 'self' blob:; connect-src 'self' ipc: ";
  p += page_origin;
  return p;
}

std::string document_start_script() {
  return "window.__LARKOSTRA_SHELL__ = Object.freeze({platform: \"linux\"});";
}

}  // namespace larkostra::shell
