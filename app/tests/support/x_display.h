#pragma once
// A virtual X display (Xvfb on a free display number, with openbox as its window
// manager when installed) and a run of the program in it with a test script.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace larkostra::testing {

// With `own_group`, the program leads a process group of its own, which its
// children join: the group's id is the program's.
inline pid_t spawn_program(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, int stdout_fd = -1,
                           bool own_group = false) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  // A variable given here replaces the inherited one rather than following it.
  auto given = [&](std::string_view entry) {
    auto name = entry.substr(0, entry.find('=') + 1);
    for (auto& e : env)
      if (std::string_view(e).substr(0, name.size()) == name) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!given(*e)) envs.emplace_back(*e);
  for (auto& e : env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits up to `limit` for `pid`; kills it when it is still running then.
// Answers its exit status, or -1 when it had to be killed.
inline int reap(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

class XDisplay {
 public:
  XDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    // Xvfb picks a free display number and writes it to the descriptor.
    xvfb_ = spawn_program({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                           "1920x1080x24", "-nolisten", "tcp"},
                          {});
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until && number.find('\n') == std::string::npos) {
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) return;
    name_ = ":" + number.substr(0, number.find('\n'));
    if (std::filesystem::exists("/usr/bin/openbox")) {
      wm_ = spawn_program({"openbox", "--sm-disable"}, {"DISPLAY=" + name_},
                          open("/dev/null", O_WRONLY));
      // A window mapped before it manages the screen is never managed: wait
      // until it has published its desktops (xdotool reads them), a hang guard
      // aside.
      const std::string ask = "DISPLAY=" + name_ + " xdotool get_num_desktops >/dev/null 2>&1";
      auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::system(ask.c_str()) != 0 && std::chrono::steady_clock::now() < ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~XDisplay() {
    if (wm_ > 0) {
      kill(wm_, SIGTERM);
      reap(wm_, std::chrono::seconds(3));
    }
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      reap(xvfb_, std::chrono::seconds(3));
    }
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool ok() const { return !name_.empty(); }
  bool has_window_manager() const { return wm_ > 0; }
  const std::string& name() const { return name_; }

 private:
  pid_t xvfb_ = -1, wm_ = -1;
  std::string name_;
};

struct WindowRun {
  int status = -2;
  std::string output;  // everything the program wrote on standard output
  std::string result;  // the JSON after "LARKOSTRA_TEST_RESULT "
};

// Runs `program` in `display` with `script_file` as its test script; `on_mark` is
// called with the text of each "LARKOSTRA_TEST_MARK" line while it runs, and
// `on_start` with the program's process id once it has started. The program
// leads its own process group, which the web view's processes join.
inline WindowRun run_window(const std::string& program, const XDisplay& display,
                            const std::filesystem::path& home,
                            const std::filesystem::path& script_file,
                            std::function<void(const std::string&)> on_mark = {},
                            std::chrono::seconds limit = std::chrono::seconds(60),
                            const std::vector<std::string>& extra_env = {},
                            std::function<void(pid_t)> on_start = {}) {
  WindowRun run;
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  std::vector<std::string> env = {"DISPLAY=" + display.name(),
                                  "HOME=" + home.string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                                  "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                                  "NO_AT_BRIDGE=1",
                                  "GSETTINGS_BACKEND=memory",
                                  "WAYLAND_DISPLAY=",
                                  "LARKOSTRA_TEST_SCRIPT=" + script_file.string()};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  pid_t pid = spawn_program({program}, env, out[1], true);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return run;
  }
  if (on_start) on_start(pid);
  const std::string result_tag = "LARKOSTRA_TEST_RESULT ", mark_tag = "LARKOSTRA_TEST_MARK ";
  auto until = std::chrono::steady_clock::now() + limit;
  std::size_t scanned = 0;
  pollfd p{out[0], POLLIN, 0};
  while (std::chrono::steady_clock::now() < until) {
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = run.output.find('\n', scanned)) != std::string::npos) {
      std::string line = run.output.substr(scanned, nl - scanned);
      scanned = nl + 1;
      if (line.rfind(mark_tag, 0) == 0 && on_mark) on_mark(line.substr(mark_tag.size()));
      if (line.rfind(result_tag, 0) == 0) {
        run.result = line.substr(result_tag.size());
        // The page's processes share the pipe: wait only a little for its end.
        until = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(10));
      }
    }
  }
  close(out[0]);
  auto left = until - std::chrono::steady_clock::now();
  run.status = reap(pid, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                  std::chrono::milliseconds(5000)));
  return run;
}

}  // namespace larkostra::testing
