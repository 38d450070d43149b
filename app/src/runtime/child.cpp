#include "runtime/child.h"

#include "runtime/blocking.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace larkostra::runtime {

namespace {

// Pids of children not yet reaped. A pid leaves only under the lock and just as it
// is reaped, so kill_all_children never signals a recycled pid.
std::mutex live_mu;
std::set<pid_t> live;
// Set on the way out: a child started after the last kill would outlive us.
bool closing = false;

void reap(pid_t pid) {
  siginfo_t info{};
  // Wait without reaping first, then reap under the lock.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lk(live_mu);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  live.erase(pid);
}

void kill_live(pid_t pid) {
  std::lock_guard lk(live_mu);
  if (live.count(pid)) ::kill(pid, SIGKILL);
}

// A close-on-exec pipe whose ends are above the standard descriptors, so the
// child's dup2 onto 0 and 1 always makes a fresh (inheritable) descriptor.
bool make_pipe(int fds[2], std::error_code& ec) {
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      ec = std::error_code(errno, std::generic_category());
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    close(fds[i]);
    fds[i] = moved;
  }
  return true;
}

// One child to start, prepared in full before the clone: the child itself only
// makes system calls.
struct Launch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  const char* folder = nullptr;  // null: the application's working folder
  int in_fd = -1;
  int out_fd = -1;
  pid_t parent = -1;
  int error = 0;  // set by the child when it cannot run the program
  pid_t pid = -1;
  bool done = false;
};

[[noreturn]] void child_failed(Launch& l, int error) {
  l.error = error;
  _exit(127);
}

// The child, between clone and exec. It runs on a stack of its own but in the
// parent's memory while the spawning thread waits (CLONE_VM | CLONE_VFORK), so
// it may only make async-signal-safe calls: no allocation, no locks.
int child_main(void* arg) {
  Launch& l = *static_cast<Launch*>(arg);
  // Every signal is blocked here (as on the spawning thread). The application's
  // handlers must never run in the child: reset them, and SIGPIPE, which the
  // application ignores, to the default. Other ignored signals stay ignored.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_DFL || (old.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
    sigaction(sig, &dfl, nullptr);
  }
  // An engine must not outlive the application, however it ends: SIGKILL when
  // the spawning thread, which lasts as long as the process, goes. A parent
  // already gone before this line sends nothing, which a changed parent shows.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(l, errno);
  if (getppid() != l.parent) _exit(127);
  if (dup2(l.in_fd, 0) < 0 || dup2(l.out_fd, 1) < 0) child_failed(l, errno);
  int null = open("/dev/null", O_WRONLY);
  if (null < 0) child_failed(l, errno);
  if (null != 2) {
    if (dup2(null, 2) < 0) child_failed(l, errno);
    close(null);
  }
  if (l.folder && chdir(l.folder) != 0) child_failed(l, errno);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(l.program, l.argv, environ);
  child_failed(l, errno);
}

// Children are started from one thread that never ends: the kernel sends the
// parent-death signal when the thread that started a child ends, not the
// process, and the runtime's and the pool's threads may end before it.
class Spawner {
 public:
  // 0 once the child runs the program, else the system's error.
  int run(Launch& l) {
    std::unique_lock lk(mu_);
    if (!started_) {
      if (int rc = start(); rc != 0) return rc;
      started_ = true;
    }
    queue_.push_back(&l);
    wake_.notify_one();
    finished_.wait(lk, [&] { return l.done; });
    return l.error;
  }

 private:
  static constexpr std::size_t kStack = 256 * 1024;

  int start() {
    void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return errno;
    // A guard page below the child's stack.
    mprotect(stack, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE);
    // The thread, and with it every child, starts with every signal blocked:
    // no handler of the application runs there, nor in a child before exec.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = 0;
    try {
      std::thread([this, top = static_cast<char*>(stack) + kStack] { loop(top); }).detach();
    } catch (const std::system_error& e) {
      rc = e.code().value() ? e.code().value() : EAGAIN;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) munmap(stack, kStack);
    return rc;
  }

  [[noreturn]] void loop(char* stack_top) {
    for (;;) {
      Launch* l = nullptr;
      {
        std::unique_lock lk(mu_);
        wake_.wait(lk, [&] { return !queue_.empty(); });
        l = queue_.front();
        queue_.pop_front();
      }
      launch(*l, stack_top);
      {
        std::lock_guard lk(mu_);
        l->done = true;
      }
      finished_.notify_all();
    }
  }

  static void launch(Launch& l, char* stack_top) {
    // Under the lock: kill_children_for_exit either sees the child or stops it
    // from starting.
    std::lock_guard lk(live_mu);
    if (closing) {
      l.error = ECANCELED;
      return;
    }
    l.parent = getpid();
    pid_t pid = clone(child_main, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &l);
    if (pid < 0) {
      l.error = errno;
      return;
    }
    if (l.error != 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    l.pid = pid;
    live.insert(pid);
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Launch*> queue_;
  bool started_ = false;
};

Spawner& spawner() {
  // Never destroyed: its thread runs until the process ends.
  static auto* s = new Spawner;
  return *s;
}

}  // namespace

Result<Child, std::error_code> spawn_child(const asio::any_io_executor& ex,
                                           const SpawnOptions& opts) {
  std::error_code ec;
  int in[2], out[2];
  if (!make_pipe(in, ec)) return err(ec);
  if (!make_pipe(out, ec)) {
    close(in[0]);
    close(in[1]);
    return err(ec);
  }

  std::string program = opts.program.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = opts.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string folder = opts.working_folder.string();

  Launch l;
  l.program = program.c_str();
  l.argv = argv.data();
  l.folder = folder.empty() ? nullptr : folder.c_str();
  l.in_fd = in[0];
  l.out_fd = out[1];
  int rc = spawner().run(l);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return err(std::error_code(rc, std::generic_category()));
  }
  return Child(l.pid, asio::posix::stream_descriptor(ex, in[1]),
               asio::posix::stream_descriptor(ex, out[0]));
}

void kill_all_children() {
  std::lock_guard lk(live_mu);
  for (pid_t pid : live) ::kill(pid, SIGKILL);
}

void kill_children_for_exit() {
  std::lock_guard lk(live_mu);
  closing = true;
  for (pid_t pid : live) ::kill(pid, SIGKILL);
}

Child::Child(pid_t pid, asio::posix::stream_descriptor in, asio::posix::stream_descriptor out)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)) {}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      pending_(std::move(o.pending_)),
      out_ended_(o.out_ended_) {
  o.in_.reset();
  o.out_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    o.in_.reset();
    o.out_.reset();
    pending_ = std::move(o.pending_);
    out_ended_ = o.out_ended_;
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  in_.reset();
  out_.reset();
  kill_and_reap();
}

asio::awaitable<Result<Unit, std::error_code>> Child::write_all(std::string_view data) {
  if (!in_) co_return err(std::make_error_code(std::errc::broken_pipe));
  auto [ec, n] = co_await asio::async_write(*in_, asio::buffer(data.data(), data.size()),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return err(ec);
  co_return ok();
}

void Child::close_input() {
  in_.reset();
}

asio::awaitable<std::optional<std::string>> Child::read_line() {
  if (out_ && !out_ended_) {
    auto [ec, n] =
        co_await asio::async_read_until(*out_, asio::dynamic_buffer(pending_), '\n',
                                        asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) {
      std::string line = pending_.substr(0, n - 1);
      pending_.erase(0, n);
      co_return line;
    }
    if (ec == std::errc::operation_canceled) throw std::system_error(ec);
    out_ended_ = true;
  }
  if (pending_.empty()) co_return std::nullopt;
  co_return std::exchange(pending_, {});
}

bool Child::exited() const {
  if (pid_ < 0) return true;
  siginfo_t info{};
  info.si_pid = 0;
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

void Child::kill_and_reap() {
  pid_t pid = std::exchange(pid_, -1);
  if (pid < 0) return;
  kill_live(pid);
  reap(pid);
}

asio::awaitable<void> Child::kill_and_wait() {
  pid_t pid = std::exchange(pid_, -1);
  if (pid < 0) co_return;
  kill_live(pid);
  co_await run_blocking([pid] { reap(pid); });
}

}  // namespace larkostra::runtime
