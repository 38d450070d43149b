#pragma once
// Runs the assistant server over a pair of pipes against a fully set-up
// application in a scratch data folder, with the jobs a test gives it.
#include "eventually.h"
#include "fake_shell.h"
#include "mcp/mod.h"
#include "process.h"
#include "startup.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace larkostra::testing {

class McpSession {
 public:
  // `before_setup` may register states of its own first (setup keeps them).
  explicit McpSession(
      mcp::Jobs jobs = mcp::default_jobs(), unsigned threads = 2,
      std::function<void(App&, const std::filesystem::path&)> before_setup = nullptr,
      mcp::ProgressTiming timing = {})
      : shell_(std::make_shared<shell::FakeShell>()), rt_(threads), app_(shell_, rt_) {
    setenv("XDG_DATA_HOME", dir_.path.c_str(), 1);
    setenv("HOME", (dir_.path / "home").c_str(), 1);
    if (before_setup) before_setup(app_, dir_.path);
    if (auto done = setup(false, app_); !done) throw std::runtime_error("setup: " + done.error());
    if (pipe2(in_, O_CLOEXEC) != 0 || pipe2(out_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    jobs_ = std::make_shared<const mcp::Jobs>(std::move(jobs));
    auto writer = std::make_shared<mcp::ReplyWriter>(out_[1]);
    writer_ = writer;
    thread_ = std::thread([this, timing, writer = std::move(writer)]() mutable {
      mcp::serve(app_, in_[0], std::move(writer), jobs_, timing);
      served_ = true;
    });
  }
  ~McpSession() {
    close_input();
    if (thread_.joinable()) thread_.join();
    rt_.shutdown();
    ::close(in_[0]);
    ::close(out_[0]);
    ::close(out_[1]);
  }

  App& app() { return app_; }
  shell::FakeShell& shell() { return *shell_; }
  const std::filesystem::path& root() const { return dir_.path; }
  std::filesystem::path data_dir() const { return dir_.path / "com.larkostra.app"; }

  void send_raw(const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(in_[1], p, left);
      if (n <= 0) throw std::runtime_error("write to the server failed");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void send(const std::string& line) { send_raw(line + "\n"); }

  void close_input() {
    if (in_[1] >= 0) {
      ::close(in_[1]);
      in_[1] = -1;
    }
  }
  // Waits for the loop to end after the input was closed.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool served() const { return served_; }
  // Whether the reply writer is gone: the server and every call it started
  // have ended, so nothing more can be written.
  bool writer_gone() const { return writer_.expired(); }

  // The next reply line without its line feed; none when nothing comes in time.
  std::optional<std::string> reply(std::chrono::milliseconds limit = hang_guard) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Looked at once more when the time is up: a limit of 0 reads what is there.
      pollfd p{out_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
        if (left.count() <= 0) return std::nullopt;
        continue;
      }
      char buf[65536];
      ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Every reply written for the lines sent so far: a ping is sent behind them and
  // the replies before its answer are returned.
  std::vector<std::string> replies_until_synced() {
    send(R"({"id":"sync","method":"ping"})");
    std::vector<std::string> out;
    for (;;) {
      auto r = reply();
      if (!r) throw std::runtime_error("no answer to the sync ping");
      if (*r == R"({"id":"sync","jsonrpc":"2.0","result":{}})") return out;
      out.push_back(*r);
    }
  }

 private:
  TempDir dir_;
  std::shared_ptr<shell::FakeShell> shell_;
  runtime::Runtime rt_;
  App app_;
  std::shared_ptr<const mcp::Jobs> jobs_;
  std::weak_ptr<mcp::ReplyWriter> writer_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string pending_;
  std::thread thread_;
  std::atomic<bool> served_{false};
};

inline std::string call_line(const std::string& id, const std::string& tool,
                             const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}

// The reply of a call: its text, whether it is an error, and its id.
struct CallReply {
  std::string text;
  bool is_error = false;
  nlohmann::json id;
};

inline CallReply parse_reply(const std::string& line) {
  auto v = mcp::parse_request_line(line);
  if (!v || !v->value.contains("result")) throw std::runtime_error("not a call reply: " + line);
  const nlohmann::json& r = v->value["result"];
  return {r["content"][0]["text"].get<std::string>(), r["isError"].get<bool>(), v->value["id"]};
}

// One call with id 1, answered before anything else is sent.
inline CallReply call(McpSession& s, const std::string& tool, const std::string& args,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  s.send(call_line("1", tool, args));
  auto line = s.reply(limit);
  if (!line) throw std::runtime_error("no reply to " + tool);
  return parse_reply(*line);
}

}  // namespace larkostra::testing
