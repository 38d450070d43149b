/*
 * Runs the client from `build_http_client` against a one-thread server on the loopback address and
 * checks its user agent and redirect limit. `get` makes one blocking transfer on a fresh curl
 * handle that the client has configured. Both answers used here close the connection, so a
 * followed redirect reaches the server as a new accept, and n counts those from 0.
 */
#include "models/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace larkostra;

namespace {

// A local server answering every request with `answer(n)` for the n-th request,
// keeping the request heads it saw.
struct LocalServer {
  int fd = -1;
  int port = 0;
  std::vector<std::string> heads;
  std::thread thread;

  template <class Answer>
  LocalServer(int requests, Answer answer) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    // The port was left 0, so the kernel picked a free one at bind; it is read back here for the
    // URLs.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd, 16);
    thread = std::thread([this, requests, answer] {
      for (int n = 0; n < requests; ++n) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t r = read(c, buf, sizeof buf);
          if (r <= 0) break;
          head.append(buf, static_cast<std::size_t>(r));
        }
        // Stored before the answer goes out, so a client that has its last answer finds the heads
        // complete.
        heads.push_back(head);
        std::string out = answer(n, port);
        (void)!write(c, out.data(), out.size());
        close(c);
      }
    });
  }
  // The shutdown wakes a thread still waiting in accept, which then returns; without it the join
  // would hang when fewer requests came than were asked for.
  ~LocalServer() {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    thread.join();
  }
};

CURLcode get(const HttpClient& client, const std::string& url) {
  CURL* h = curl_easy_init();
  client.configure(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return rc;
}

std::string redirect(int n, int port) {
  return "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port) + "/r" +
         std::to_string(n + 1) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

TEST(HttpClient, SendsItsUserAgentAndFollowsUpToTenRedirects) {
  auto client = build_http_client();
  ASSERT_TRUE(client);
  // Requests 0 to 9 get the ten redirects and request 10, the eleventh, gets the 200.
  LocalServer s(11, [](int n, int port) {
    if (n < 10) return redirect(n, port);
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  EXPECT_EQ(get(*client, "http://127.0.0.1:" + std::to_string(s.port) + "/"), CURLE_OK);
  ASSERT_EQ(s.heads.size(), 11u);
  EXPECT_NE(s.heads[0].find("\r\nUser-Agent: Larkostra/1.0.0\r\n"), std::string::npos)
      << s.heads[0];
}

TEST(HttpClient, AnEleventhRedirectIsAnError) {
  auto client = build_http_client();
  ASSERT_TRUE(client);
  LocalServer s(11, redirect);
  EXPECT_EQ(get(*client, "http://127.0.0.1:" + std::to_string(s.port) + "/"),
            CURLE_TOO_MANY_REDIRECTS);
}
