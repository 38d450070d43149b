/*
 * Sets up libcurl once per process and applies one set of limits and TLS checks to each transfer
 * handle.
 */
#include "models/http_client.h"

#include <mutex>

namespace larkostra {

void HttpClient::configure(CURL* h) const {
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  // Less than 1 byte per second for read_timeout_s seconds, 30 by default, aborts the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, read_timeout_s);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
}

std::shared_ptr<HttpClient> build_http_client() {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  // The result stays in a static, so after a failed setup each later call returns null without a
  // retry.
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return nullptr;
  CURL* probe = curl_easy_init();
  if (!probe) return nullptr;
  curl_easy_cleanup(probe);
  return std::make_shared<HttpClient>();
}

}  // namespace larkostra
