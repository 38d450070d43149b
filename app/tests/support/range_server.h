// A small HTTP/1.1 file server on 127.0.0.1 for download tests: it serves byte
// ranges ("Range: bytes=N-") and, per path, answers the next requests with the
// faults a test queues. It keeps every request head it reads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace larkostra::testing {

// Answers HTTP requests from an in-memory map of paths, with one thread accepting connections and
// one more for each connection, which serves a single request and closes. A test stores contents
// and queues faults; a handler records its request and picks up the next fault and the content
// under one mutex, then sends without holding it. Stalled handlers sleep on a shared condition
// variable until the generation counter moves or the server stops. The recorded heads and byte
// counts show the test what a client asked for and was sent.
struct Fault {
  enum Kind {
    status,         // answer `value` as the status, no body
    drop_after,     // the normal head, then `value` body bytes, then close
    stall_after,    // the normal head and `value` body bytes, then nothing until released
    stall_head,     // read the request, send nothing until released
    bad_range,      // a 206 whose Content-Range gives "*" as the total
    ignore_range,   // the whole file with 200, even for a ranged request
    extra_bytes,    // the file and `value` bytes more
    redirect,       // `value` redirects, then the file
    wrong_content,  // the file with its first byte changed
  };
  Kind kind;
  // Its meaning depends on `kind`; stall_head, bad_range, ignore_range and wrong_content don't
  // read it.
  std::uint64_t value = 0;
};

struct SeenRequest {
  std::string path;
  std::string head;
  std::optional<std::string> header(const std::string& name) const {
    // Header names compared without regard to case.
    std::string lower_head, lower_name;
    for (char c : head)
      lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char c : name)
      lower_name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a line, so "Range" is not found inside
    // "If-Range:".
    auto at = lower_head.find("\r\n" + lower_name + ":");
    if (at == std::string::npos) return std::nullopt;
    // `at` is on the CR, so the value starts after two line-break characters, the name and the
    // colon. Lowercasing keeps the length, so the offset also fits the original head.
    auto start = at + 3 + name.size();
    auto end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
};

class RangeServer {
 public:
  RangeServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves the port at 0, so the system picks a free one, which getsockname
    // then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 32);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // The accept thread is joined first, so no worker can be added afterwards. The workers are
  // swapped out before joining because handlers take `mu_` themselves: joining them under the lock
  // would deadlock.
  ~RangeServer() {
    stop_ = true;
    release();
    accept_thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void serve(const std::string& path, std::string content) {
    std::lock_guard lk(mu_);
    files_[path] = std::move(content);
  }
  // Each request for the path uses up the oldest fault, except a redirect, which stays in front
  // until its count is spent.
  void queue(const std::string& path, Fault f) {
    std::lock_guard lk(mu_);
    faults_[path].push_back(f);
  }
  // Ends every stalled answer (its connection is closed).
  void release() {
    std::lock_guard lk(mu_);
    // Lets go only the handlers that hold an older generation; a request that arrives later stalls
    // anew.
    ++generation_;
    cv_.notify_all();
  }
  // The served files stay. `release` takes the same non-recursive mutex, so it must run before the
  // lock here.
  void reset() {
    release();
    std::lock_guard lk(mu_);
    faults_.clear();
    seen_.clear();
    sent_.clear();
  }
  std::vector<SeenRequest> seen(const std::string& path = "") const {
    std::lock_guard lk(mu_);
    std::vector<SeenRequest> out;
    for (const auto& r : seen_)
      if (path.empty() || r.path == path) out.push_back(r);
    return out;
  }
  // Body bytes written for a path, over all requests.
  std::uint64_t sent(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = sent_.find(path);
    return it == sent_.end() ? 0 : it->second;
  }
  // Waits (bounded) until `n` requests for `path` have been read.
  bool wait_requests(const std::string& path, std::size_t n,
                     std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    // Paths are recorded without their query, so a fault of two redirects followed by the file
    // counts as three requests.
    return cv_.wait_for(lk, limit, [&] {
      std::size_t c = 0;
      for (const auto& r : seen_) c += r.path == path;
      return c >= n;
    });
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the loop notice `stop_`; a blocking accept would hold up the
      // destructor's join.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, c] {
        handle(c);
        ::close(c);
      });
    }
  }

  bool send_all(int c, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL makes a write to a client that has hung up return an error instead of raising
      // SIGPIPE. A send may take only part of the data, hence the loop.
      ssize_t w = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }

  // `gen` is the value read when the request was recorded, so a release that comes before this
  // wait still ends it.
  void wait_released(std::uint64_t gen) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return stop_ || generation_ != gen; });
  }

  void handle(int c) {
    std::string head;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (head.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && !stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) return;
      head.append(buf, static_cast<std::size_t>(r));
    }
    auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Without the query, a redirected "/a?hop=1" finds the same file and fault queue as "/a".
    std::string path = target.substr(0, target.find('?'));
    SeenRequest req{path, head};

    std::optional<Fault> fault;
    std::optional<std::string> content;
    std::uint64_t gen;
    {
      // Recording the request and reading the generation share one lock, so a test that sees the
      // request and then calls `release` is sure to free it.
      std::lock_guard lk(mu_);
      seen_.push_back(req);
      cv_.notify_all();
      auto f = faults_.find(path);
      if (f != faults_.end() && !f->second.empty()) {
        fault = f->second.front();
        // With a value of 2, the first request answers hop=2 and leaves 1, the second answers
        // hop=1 and removes the fault, and the third gets the file.
        if (fault->kind == Fault::redirect && fault->value > 1)
          --f->second.front().value;
        else
          f->second.pop_front();
      }
      auto it = files_.find(path);
      if (it != files_.end()) content = it->second;
      gen = generation_;
    }
    if (fault && fault->kind == Fault::stall_head) return wait_released(gen);
    if (fault && fault->kind == Fault::status)
      return (void)send_all(c, "HTTP/1.1 " + std::to_string(fault->value) +
                                   " Fault\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    if (fault && fault->kind == Fault::redirect)
      return (void)send_all(c, "HTTP/1.1 302 Found\r\nLocation: " + path +
                                   "?hop=" + std::to_string(fault->value) +
                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    if (!content)
      return (void)send_all(
          c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    std::string body = *content;
    // Taken before extra bytes are added: for a 100-byte file with 10 extra, a range from 40 says
    // "bytes 40-99/100" but carries 70 bytes.
    const std::uint64_t size = body.size();
    if (fault && fault->kind == Fault::wrong_content && !body.empty())
      body[0] = static_cast<char>(body[0] ^ 0x5a);
    if (fault && fault->kind == Fault::extra_bytes) body += std::string(fault->value, 'x');
    std::uint64_t from = 0;
    auto range = req.header("Range");
    bool ranged =
        range && range->rfind("bytes=", 0) == 0 && !(fault && fault->kind == Fault::ignore_range);
    // stoull stops at the dash, so "bytes=500-" gives 500; an end position is ignored.
    if (ranged) from = std::stoull(range->substr(6));
    std::string out;
    if (ranged) {
      std::string total = fault && fault->kind == Fault::bad_range ? "*" : std::to_string(size);
      out = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
            std::to_string(size - 1) + "/" + total + "\r\n";
      body = body.substr(std::min<std::uint64_t>(from, body.size()));
    } else {
      out = "HTTP/1.1 200 OK\r\n";
    }
    // Announces the full length even when a fault cuts the body short, so the client can tell that
    // bytes are missing.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!send_all(c, out)) return;
    std::uint64_t limit = body.size();
    // Counts bytes of this answer, not a position in the file: a range from 100 with a value of 50
    // sends bytes 100 to 149.
    if (fault && (fault->kind == Fault::drop_after || fault->kind == Fault::stall_after))
      limit = std::min<std::uint64_t>(fault->value, limit);
    // Small writes, so that a reader sees the body arrive over time.
    for (std::uint64_t off = 0; off < limit;) {
      std::uint64_t n = std::min<std::uint64_t>(16384, limit - off);
      if (!send_all(c, body.substr(off, n))) return;
      off += n;
      std::lock_guard lk(mu_);
      sent_[path] += n;
    }
    if (fault && fault->kind == Fault::stall_after) wait_released(gen);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  // Guards the generation, workers, files, faults, seen requests and sent counts; mutable so that
  // the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  std::vector<std::thread> workers_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::vector<SeenRequest> seen_;
  std::map<std::string, std::uint64_t> sent_;
};

}  // namespace larkostra::testing
