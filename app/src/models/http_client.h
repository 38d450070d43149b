#pragma once
// The HTTP client of pack downloads, built once at start-up.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace larkostra {

struct HttpClient {
  std::string user_agent = "Larkostra/1.0.0";
  long connect_timeout_s = 15;
  // No data for this long ends a transfer; the transfer as a whole has no limit.
  long read_timeout_s = 30;
  long max_redirects = 10;

  // Applies the settings to a transfer. Proxies come from the standard environment
  // (https_proxy, http_proxy, no_proxy), TLS from the system's trusted certificates.
  void configure(CURL* handle) const;
};

// Null when the HTTP library cannot be set up.
std::shared_ptr<HttpClient> build_http_client();

}  // namespace larkostra
